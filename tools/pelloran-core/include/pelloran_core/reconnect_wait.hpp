#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pelloran_core/shutdown_signal.hpp"

namespace pelloran_core {

// Every consumer pauses this long after a failed session; the pause never grows.
inline constexpr std::chrono::seconds reconnect_pause{5};

enum class ReconnectWake {
    elapsed,  // the pause ran out
    shutdown, // the shutdown signal was written (or closed) first
};

// Waits until `timer` expires or the shutdown signal changes, whichever comes first, and says
// which. A shutdown win takes note of the change. The caller decides from
// `shutdown.stop_requested()` whether to stop.
boost::asio::awaitable<ReconnectWake> reconnect_wait_select(boost::asio::steady_timer& timer,
                                                            ShutdownReceiver& shutdown);

// The same with a fresh timer of `pause` on the calling coroutine's executor.
boost::asio::awaitable<ReconnectWake>
reconnect_wait_select(ShutdownReceiver& shutdown,
                      std::chrono::steady_clock::duration pause = reconnect_pause);

} // namespace pelloran_core
