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

// How the loop goes on once a failed session has been reported.
enum class AfterFailure {
    pause,         // hand over `Disconnected`, then pause
    retry_at_once, // hand over `Disconnected`, then start the next session without the pause
    stopped,       // a stop was requested while reporting: end here, with no `Disconnected`
};

// Reports a failed session the way the WebSocket and QUIC feeds do: one ERROR line, the
// failure prefix before the session's error with its causes.
struct LogSessionFailure {
    std::string_view target;
    std::string_view prefix;

    boost::asio::awaitable<AfterFailure> operator()(const quorvalin_common::Error& error) const
    {
        quorvalin_common::log::error(target, "{}{}", prefix, logged_error_text(error));
        co_return AfterFailure::pause;
    }
};

// The reconnect loop that wraps every feed session: `session()` runs one session and yields
// success when it ended on a stop. After a failed session the loop has `report` say so (a feed
// may hand over more than the log line there), hands over `Disconnected` and pauses, ending at
// once when a stop is requested meanwhile. The session itself never knows about reconnecting.
template <class Session, class Report>
boost::asio::awaitable<void>
run_reconnect_loop(Session session, FeedSender& feed_tx, ShutdownReceiver& shutdown,
                   std::chrono::steady_clock::duration pause, ReconnectLoopTexts texts, Report report)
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
        auto reporting = report(result.error());
        const AfterFailure next = co_await std::move(reporting);
        if (next == AfterFailure::stopped) {
            co_return;
        }
        FeedEvent disconnected = FeedEvent::Disconnected{};
        if (co_await feed_tx.send(std::move(disconnected), shutdown) == SendOutcome::stopped) {
            co_return;
        }
        if (next == AfterFailure::retry_at_once) {
            continue;
        }
        const ReconnectWake wake = co_await reconnect_wait_select(shutdown, pause);
        if (wake == ReconnectWake::elapsed) {
            quorvalin_common::log::info(texts.target, "{}", texts.reconnecting);
        } else if (shutdown.stop_requested()) {
            co_return;
        }
    }
}

// The same, each failure reported by its ERROR line alone.
template <class Session>
boost::asio::awaitable<void>
run_reconnect_loop(Session session, FeedSender& feed_tx, ShutdownReceiver& shutdown,
                   std::chrono::steady_clock::duration pause, ReconnectLoopTexts texts)
{
    LogSessionFailure report{texts.target, texts.failure_prefix};
    auto loop = run_reconnect_loop(std::move(session), feed_tx, shutdown, pause, texts, std::move(report));
    co_await std::move(loop);
}

} // namespace pelloran_core
