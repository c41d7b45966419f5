#pragma once

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/shutdown_signal.hpp"

namespace pelloran_tui {

// Turns one console interrupt (SIGINT) into the shutdown signal. Handles one interrupt only;
// after it a further interrupt restores the terminal and ends the process as the default
// action would, so a second Ctrl+C can always get the user out, and never leaves raw mode on.
boost::asio::awaitable<void> ctrl_c_task(pelloran_core::ShutdownSender shutdown_tx);

} // namespace pelloran_tui
