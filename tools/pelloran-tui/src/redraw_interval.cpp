/*
 * Keeps a schedule of redraw times one period apart. A caller either polls for a due tick, which
 * also consumes it, or waits on the armed timer and then reports the tick as taken. Both ways
 * advance the same next time.
 */
#include "pelloran_tui/redraw_interval.hpp"

namespace pelloran_tui {

namespace {
constexpr std::chrono::hours max_period{24 * 365 * 100};
} // namespace

std::chrono::steady_clock::duration redraw_period(std::uint64_t milliseconds)
{
    if (milliseconds == 0) {
        return std::chrono::milliseconds(1);
    }
    const auto max_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(max_period).count());
    if (milliseconds > max_ms) {
        return max_period;
    }
    // Whole seconds and the remainder, as the schedule is specified.
    return std::chrono::seconds(milliseconds / 1000) +
           std::chrono::nanoseconds((milliseconds % 1000) * 1000000);
}

RedrawInterval::RedrawInterval(const boost::asio::any_io_executor& executor,
                               std::chrono::steady_clock::duration period)
    : timer_(executor), period_(period), next_(std::chrono::steady_clock::now())
{
}

bool RedrawInterval::take_due_tick()
{
    if (std::chrono::steady_clock::now() < next_) {
        return false;
    }
    tick_taken();
    return true;
}

boost::asio::steady_timer& RedrawInterval::arm()
{
    timer_.expires_at(next_);
    return timer_;
}

void RedrawInterval::tick_taken()
{
    // Counts from the scheduled time, not from now, so delays do not shift the schedule: with a
    // 100 ms period, a loop 250 ms late gets three ticks at once.
    next_ += period_;
}

} // namespace pelloran_tui
