#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quorvalin_common::log {

// How much feed content the log takes. A server can send any number of messages that cannot be
// read, or pings, each worth a line; left alone that fills the disk of a program that runs all
// day.
struct FeedLimits {
    // Lines of one kind that pass at once, then how many pass each second.
    double burst = 200;
    double per_second = 20;
    // Once the file has grown to this size, feed content is no longer written at all.
    std::uint64_t size_cap = std::uint64_t{64} << 20;
};

// A line the limiter asks the writer to add: a count of lines left out, or the note that the
// size cap has been reached.
struct LimiterNote {
    spdlog::level::level_enum level;
    std::string text;
};

// Decides, line by line, what of the feed content reaches the log file: a token bucket per kind
// of line and target (a burst passes whole, then a steady rate), one summary a second per kind of what was
// left out, and the size cap. Lines about anything else are never held back; they only carry
// out the summaries that have become due. Time is given by the caller, so the decisions can be
// checked with any clock. Not thread-safe: its owner serialises the calls.
class FeedLineLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit FeedLineLimiter(FeedLimits limits = {});

    // Before a line that is no feed content: the summaries due at `now`.
    void before_line(Clock::time_point now, std::vector<LimiterNote>& notes);

    // A feed line of `kind` from the component `target` at `now`, for a file of `file_size`
    // bytes: appends what to write before it and answers whether the line itself is written.
    bool admit(std::string_view target, std::string_view kind, spdlog::level::level_enum level,
               Clock::time_point now, std::uint64_t file_size, std::vector<LimiterNote>& notes);

    // At the end of the run: every summary still pending, however recent.
    void flush(Clock::time_point now, std::vector<LimiterNote>& notes);

private:
    struct Bucket {
        std::string target;
        std::string kind;
        spdlog::level::level_enum level;
        double tokens;
        Clock::time_point refilled;
        std::uint64_t left_out = 0;
        Clock::time_point left_out_since{};
    };

    Bucket& bucket_for(std::string_view target, std::string_view kind, spdlog::level::level_enum level,
                       Clock::time_point now);
    void collect(Clock::time_point now, bool all, std::vector<LimiterNote>& notes);

    FeedLimits limits_;
    std::vector<Bucket> buckets_; // one per target and kind; the kinds are the call sites' format texts
    bool capped_ = false;
};

// The summary line for `count` lines of one kind left out over `seconds`.
std::string left_out_text(std::uint64_t count, std::int64_t seconds);

} // namespace quorvalin_common::log
