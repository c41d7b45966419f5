/*
 * Waits out a pause before a reconnect but ends early on shutdown, and tells the caller which of
 * the two happened. The overload taking a duration makes its own timer and hands it to the other
 * one.
 */
#include "pelloran_core/reconnect_wait.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelloran_core {

namespace asio = boost::asio;

asio::awaitable<ReconnectWake> reconnect_wait_select(asio::steady_timer& timer, ShutdownReceiver& shutdown)
{
    using namespace asio::experimental::awaitable_operators;
    // A stop that was already requested wins here even if the timer has expired too.
    if (shutdown.stop_requested()) {
        co_return ReconnectWake::shutdown;
    }
    // Neither side is preferred: whichever completes first wins.
    auto result = co_await (timer.async_wait(asio::use_awaitable) || shutdown.wait_stop());
    // The index follows the operand order above: 0 is the timer, 1 the stop. Swapping the operands
    // would swap the meaning.
    co_return result.index() == 0 ? ReconnectWake::elapsed : ReconnectWake::shutdown;
}

asio::awaitable<ReconnectWake> reconnect_wait_select(ShutdownReceiver& shutdown,
                                                     std::chrono::steady_clock::duration pause)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_return co_await reconnect_wait_select(timer, shutdown);
}

} // namespace pelloran_core
