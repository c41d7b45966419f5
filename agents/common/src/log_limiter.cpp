/*
 * Limits how many feed lines reach the log, with one token bucket per pair of target and kind, and
 * words notes about what was held back. admit decides on a line and counts the refused ones, while
 * before_line and flush turn those counts into notes that the caller receives through the vector.
 * The caller also supplies the clock. Once the log file reaches the size cap, admit refuses for
 * good.
 */
#include "quorvalin_common/log_limiter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvalin_common::log {

namespace {

std::string size_text(std::uint64_t bytes)
{
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * 1024;
    // Only an exact multiple gets the larger unit, so nothing is rounded: 1048576 gives "1 MiB",
    // 1536 gives "1536 bytes". Zero divides evenly too and is kept out to read "0 bytes".
    if (bytes != 0 && bytes % mib == 0) {
        return fmt::format("{} MiB", bytes / mib);
    }
    if (bytes != 0 && bytes % kib == 0) {
        return fmt::format("{} KiB", bytes / kib);
    }
    return fmt::format("{} bytes", bytes);
}

} // namespace

std::string left_out_text(std::uint64_t count, std::int64_t seconds)
{
    return fmt::format("… {} similar messages not logged in the last {} s", count, seconds);
}

FeedLineLimiter::FeedLineLimiter(FeedLimits limits) : limits_(limits) {}

FeedLineLimiter::Bucket& FeedLineLimiter::bucket_for(std::string_view target, std::string_view kind,
                                                     spdlog::level::level_enum level, Clock::time_point now)
{
    for (Bucket& b : buckets_) {
        if (b.kind == kind && b.target == target) {
            return b;
        }
    }
    // A new bucket starts full, so the first lines of a kind pass as a burst. Its level stays that
    // of the line that created it and is used for its notes.
    buckets_.push_back(Bucket{std::string(target), std::string(kind), level, limits_.burst, now});
    return buckets_.back();
}

void FeedLineLimiter::collect(Clock::time_point now, bool all, std::vector<LimiterNote>& notes)
{
    for (Bucket& b : buckets_) {
        if (b.left_out == 0) {
            continue;
        }
        // The cast drops fractions, so 0.9 s counts as 0 and the count keeps growing until a full
        // second has passed, unless all is set.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - b.left_out_since);
        if (!all && waited < std::chrono::seconds(1)) {
            continue;
        }
        if (!capped_) {
            notes.push_back(
                LimiterNote{b.level, left_out_text(b.left_out, std::max<std::int64_t>(waited.count(), 1))});
        }
        // The count is cleared even when the cap has silenced the note.
        b.left_out = 0;
    }
}

void FeedLineLimiter::before_line(Clock::time_point now, std::vector<LimiterNote>& notes)
{
    collect(now, false, notes);
}

bool FeedLineLimiter::admit(std::string_view target, std::string_view kind, spdlog::level::level_enum level,
                            Clock::time_point now, std::uint64_t file_size, std::vector<LimiterNote>& notes)
{
    if (capped_) {
        return false;
    }
    if (file_size >= limits_.size_cap) {
        // Once, and for the rest of the run: a file that big has room for nothing more of this.
        capped_ = true;
        notes.push_back(LimiterNote{
            spdlog::level::warn,
            fmt::format("Log file reached {}: messages about the feed's content are no longer logged "
                        "until the next start",
                        size_text(limits_.size_cap))});
        return false;
    }
    collect(now, false, notes);
    Bucket& b = bucket_for(target, kind, level, now);
    const double elapsed = std::chrono::duration<double>(now - b.refilled).count();
    // A clock that stands still or steps back adds nothing. With 0.5 tokens per second, 3 s add
    // 1.5, never beyond the burst.
    if (elapsed > 0) {
        b.tokens = std::min(limits_.burst, b.tokens + elapsed * limits_.per_second);
        b.refilled = now;
    }
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    // Only the first refusal after a note starts the waiting time.
    if (b.left_out == 0) {
        b.left_out_since = now;
    }
    ++b.left_out;
    return false;
}

void FeedLineLimiter::flush(Clock::time_point now, std::vector<LimiterNote>& notes)
{
    collect(now, true, notes);
}

} // namespace quorvalin_common::log
