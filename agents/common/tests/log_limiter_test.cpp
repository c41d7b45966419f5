#include "quorvalin_common/log_limiter.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "quorvalin_common/log.hpp"

namespace quorvalin_common::log {
namespace {

using Clock = FeedLineLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view parse_kind = "Failed to parse WebSocket message: {} - {}";
constexpr std::string_view ping_kind = "Received WS ping, sending WS pong";
constexpr std::string_view ws_target = "pelloran_core::ws_consumer";
constexpr std::string_view quic_target = "pelloran_core::quic_consumer";

struct Offered {
    int written = 0;
    std::vector<std::string> notes;
};

// Offers `count` lines of `kind` from `target`, one every `step`, starting at `from`.
Offered offer_from(FeedLineLimiter& limiter, std::string_view target, std::string_view kind, int count,
                   Clock::time_point from, Clock::duration step, std::uint64_t file_size = 0)
{
    Offered run;
    std::vector<LimiterNote> notes;
    for (int i = 0; i < count; ++i) {
        notes.clear();
        if (limiter.admit(target, kind, spdlog::level::warn, from + step * i, file_size, notes)) {
            ++run.written;
        }
        for (auto& n : notes) {
            run.notes.push_back(n.text);
        }
    }
    return run;
}

Offered offer(FeedLineLimiter& limiter, std::string_view kind, int count, Clock::time_point from,
              Clock::duration step, std::uint64_t file_size = 0)
{
    return offer_from(limiter, ws_target, kind, count, from, step, file_size);
}

TEST(FeedLineLimiter, BurstPassesWholeThenTwentyASecondWithOneSummaryASecond)
{
    FeedLineLimiter limiter;
    const Clock::time_point t0{};
    // 1000 lines a second for 3 s: the burst of 200, then 20 a second.
    const Offered run = offer(limiter, parse_kind, 3000, t0, milliseconds(1));
    EXPECT_GE(run.written, 200 + 2 * 20);
    EXPECT_LE(run.written, 200 + 3 * 20 + 1);
    // A summary once a second at most, each counting what was left out since the last.
    ASSERT_GE(run.notes.size(), 2u);
    EXPECT_LE(run.notes.size(), 3u);
    for (const auto& n : run.notes) {
        EXPECT_TRUE(n.starts_with("… ") && n.ends_with(" similar messages not logged in the last 1 s")) << n;
    }
    // What is still pending comes out at the end; nothing is lost from the count.
    std::vector<LimiterNote> rest;
    limiter.flush(t0 + seconds(3), rest);
    std::uint64_t left_out = 0;
    for (const auto& n : run.notes) {
        left_out += std::stoull(n.substr(std::string_view("… ").size()));
    }
    for (const auto& n : rest) {
        left_out += std::stoull(n.text.substr(std::string_view("… ").size()));
        EXPECT_EQ(n.level, spdlog::level::warn);
    }
    EXPECT_EQ(left_out + static_cast<std::uint64_t>(run.written), 3000u);
}

TEST(FeedLineLimiter, QuietFeedsAndOtherKindsAreNotHeldBack)
{
    FeedLineLimiter limiter;
    const Clock::time_point t0{};
    // Twenty a second for a minute never touches the burst.
    EXPECT_EQ(offer(limiter, parse_kind, 1200, t0, milliseconds(50)).written, 1200);
    // A flood of one kind leaves another kind alone.
    FeedLineLimiter flooded;
    EXPECT_EQ(offer(flooded, parse_kind, 500, t0, std::chrono::microseconds(10)).written, 200);
    EXPECT_EQ(offer(flooded, ping_kind, 150, t0, std::chrono::microseconds(10)).written, 150);
    // The same kind from another component has a bucket of its own.
    EXPECT_EQ(offer_from(flooded, quic_target, parse_kind, 150, t0, std::chrono::microseconds(10)).written,
              150);
    // After a pause the bucket is full again: the next burst passes whole, after the summary.
    const Offered later = offer(flooded, parse_kind, 200, t0 + seconds(60), std::chrono::microseconds(10));
    EXPECT_EQ(later.written, 200);
    ASSERT_EQ(later.notes.size(), 1u);
    EXPECT_EQ(later.notes[0], "… 300 similar messages not logged in the last 59 s");
}

TEST(FeedLineLimiter, SummaryIsCarriedOutByAnyLaterLine)
{
    FeedLineLimiter limiter;
    const Clock::time_point t0{};
    offer(limiter, parse_kind, 250, t0, std::chrono::microseconds(10));
    std::vector<LimiterNote> notes;
    limiter.before_line(t0 + milliseconds(500), notes);
    EXPECT_TRUE(notes.empty()) << "a summary before a second has passed";
    limiter.before_line(t0 + milliseconds(1500), notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].text, "… 50 similar messages not logged in the last 1 s");
    notes.clear();
    limiter.before_line(t0 + seconds(5), notes);
    EXPECT_TRUE(notes.empty()) << "the same lines counted twice";
}

TEST(FeedLineLimiter, SizeCapStopsFeedContentForGoodWithOneNote)
{
    FeedLineLimiter limiter(FeedLimits{200, 20, 4096});
    const Clock::time_point t0{};
    EXPECT_EQ(offer(limiter, parse_kind, 10, t0, seconds(1), 4095).written, 10);
    const Offered capped = offer(limiter, parse_kind, 10, t0 + seconds(20), seconds(1), 4096);
    EXPECT_EQ(capped.written, 0);
    ASSERT_EQ(capped.notes.size(), 1u);
    EXPECT_EQ(capped.notes[0], "Log file reached 4 KiB: messages about the feed's content are no longer "
                               "logged until the next start");
    // A smaller file later (rotated by hand) does not bring it back in this run; other kinds stop too.
    const Offered after = offer(limiter, ping_kind, 10, t0 + seconds(40), seconds(1), 0);
    EXPECT_EQ(after.written, 0);
    EXPECT_TRUE(after.notes.empty());
    FeedLineLimiter big;
    std::vector<LimiterNote> notes;
    EXPECT_FALSE(big.admit(ws_target, parse_kind, spdlog::level::warn, t0, std::uint64_t{64} << 20, notes));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].text.starts_with("Log file reached 64 MiB: ")) << notes[0].text;
}

// What a sink receives from the two kinds of call.
class KindSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        std::string target;
        std::string kind;
        std::string message;
    };
    std::vector<Line> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                         std::string(feed_kind(msg.source)),
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

TEST(FeedLog, LinesCarryTheirTargetAndFeedLinesTheirKindToTheSink)
{
    auto sink = std::make_shared<KindSink>();
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("kinds", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
    feed_warn(ws_target, "Failed to parse WebSocket message: {} - {}", "bad", "x\ny");
    warn(quic_target, "Failed to parse WebSocket message: {} - {}", "bad", "x");
    feed_info(ws_target, "Received WS ping, sending WS pong");
    debug(ws_target, "below the logger's level");
    spdlog::set_default_logger(previous);
    ASSERT_EQ(sink->lines.size(), 3u);
    EXPECT_EQ(sink->lines[0].kind, parse_kind);
    EXPECT_EQ(sink->lines[0].message, "Failed to parse WebSocket message: bad - x\\x0ay");
    EXPECT_EQ(sink->lines[1].kind, "");
    EXPECT_EQ(sink->lines[2].kind, ping_kind);
    // Every line names its component, feed content or not.
    EXPECT_EQ(sink->lines[0].target, ws_target);
    EXPECT_EQ(sink->lines[1].target, quic_target);
    EXPECT_EQ(sink->lines[2].target, ws_target);
}

} // namespace
} // namespace quorvalin_common::log
