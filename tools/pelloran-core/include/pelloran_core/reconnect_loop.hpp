#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "quorvalin_common/error.hpp"
#include "quorvalin_common/log.hpp"

namespace pelloran_core {

// What a consumer's reconnect loop writes to the log.
struct ReconnectLoopTexts {
    std::string_view target;         // the consumer's log target
    std::string_view stopping;       // a stop seen before a session starts
    std::string_view failure_prefix; // put before a failed session's message
    std::string_view reconnecting;   // the pause ran out
};

// A failed session's error as its log line shows it: the message, then its causes, outermost
// first, as the error report words them: "(Caused by: cause)", or numbered from 0 when there are
// several, "(Caused by: 0: outer cause; 1: inner cause)".
inline std::string logged_error_text(const quorvalin_common::Error& error)
{
    const auto causes = error.causes();
    if (causes.empty()) {
        return error.message();
    }
    std::string text = error.message() + " (Caused by: ";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (i > 0) {
            text += "; ";
        }
        if (causes.size() > 1) {
            text += fmt::format("{}: ", i);
        }
        text += causes[i];
    }
    text += ')';
    return text;
}

// The reconnect loop that wraps every feed session: `session()` runs one session and yields
// success when it ended on a stop. After a failed session the loop logs it with its causes,
// hands over `Disconnected` and pauses, ending at once when a stop is requested meanwhile. The
// session itself never knows about reconnecting.
template <class Session>
boost::asio::awaitable<void> run_reconnect_loop(Session session, FeedSender& feed_tx,
                                                ShutdownReceiver& shutdown,
                                                std::chrono::steady_clock::duration pause,
                                                ReconnectLoopTexts texts)
{
    for (;;) {
        if (shutdown.stop_requested()) {
            quorvalin_common::log::info(texts.target, "{}", texts.stopping);
            co_return;
        }
        auto result = co_await session();
        if (result) {
            co_return;
        }
        quorvalin_common::log::error(texts.target, "{}{}", texts.failure_prefix,
                                     logged_error_text(result.error()));
        FeedEvent disconnected = FeedEvent::Disconnected{};
        if (co_await feed_tx.send(std::move(disconnected), shutdown) == SendOutcome::stopped) {
            co_return;
        }
        const ReconnectWake wake = co_await reconnect_wait_select(shutdown, pause);
        if (wake == ReconnectWake::elapsed) {
            quorvalin_common::log::info(texts.target, "{}", texts.reconnecting);
        } else if (shutdown.stop_requested()) {
            co_return;
        }
    }
}

} // namespace pelloran_core
