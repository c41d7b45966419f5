#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelloran_tui {

// The redraw period of `update_interval_ms`. A period must be above zero, so 0 runs at 1 ms;
// values beyond a century are held at a century, so no deadline can overflow the clock.
std::chrono::steady_clock::duration redraw_period(std::uint64_t milliseconds);

// A fixed-rate schedule: the first tick is due at once, each later one a period after the one
// before. Ticks missed while a pass took longer come one right after the other until the
// schedule has caught up; none is skipped or postponed.
class RedrawInterval {
public:
    RedrawInterval(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period);

    // True when the next tick is due now (taking it).
    bool take_due_tick();
    // The timer to wait on, armed for the next tick. A wait that completed without error means
    // the tick is due: call `tick_taken`.
    boost::asio::steady_timer& arm();
    void tick_taken();

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

} // namespace pelloran_tui
