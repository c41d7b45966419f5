/*
 * Turns one SIGINT into a shutdown request: the coroutine sleeps until the signal arrives, calls
 * the terminal's interrupt hook, then signals stop through the sender it was given.
 */
#include "pelloran_tui/ctrl_c_task.hpp"

#include <csignal>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelloran_tui/terminal.hpp"
#include "quorvalin_common/log.hpp"

namespace pelloran_tui {

boost::asio::awaitable<void> ctrl_c_task(pelloran_core::ShutdownSender shutdown_tx)
{
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::system::error_code error;
    // Optional, so the set can be destroyed while the coroutine is still running.
    std::optional<boost::asio::signal_set> interrupts;
    interrupts.emplace(executor);
    interrupts->add(SIGINT, error);
    if (error) {
        quorvalin_common::log::error("pelloran_tui", "Failed to listen for Ctrl+C: {}", error.message());
        co_return;
    }
    // With as_tuple a cancelled wait comes back as an error value instead of an exception.
    auto [wait_error, signal] =
        co_await interrupts->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)signal;
    if (wait_error) {
        co_return; // the runtime is going away
    }
    interrupts.reset(); // stop listening
    terminal::restore_on_interrupt();
    quorvalin_common::log::info("pelloran_tui", "Shutdown signal received");
    shutdown_tx.request_stop();
}

} // namespace pelloran_tui
