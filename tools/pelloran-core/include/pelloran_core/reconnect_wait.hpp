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
    shutdown, // a stop was requested first (or every sender of the signal is gone)
};

// Waits until `timer` expires or a stop is requested, whichever comes first, and says which.
// Takes no note of the signal's changes.
boost::asio::awaitable<ReconnectWake> reconnect_wait_select(boost::asio::steady_timer& timer,
                                                            ShutdownReceiver& shutdown);

// The same with a fresh timer of `pause` on the calling coroutine's executor.
boost::asio::awaitable<ReconnectWake>
reconnect_wait_select(ShutdownReceiver& shutdown,
                      std::chrono::steady_clock::duration pause = reconnect_pause);

} // namespace pelloran_core
