#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "quorvalin_common/log.hpp"

namespace pelloran_core {

// What a consumer's reconnect loop writes to the log.
struct ReconnectLoopTexts {
    std::string_view target;         // the consumer's log target
    std::string_view stopping;       // a stop seen before a session starts
    std::string_view failure_prefix; // put before a failed session's message
    std::string_view reconnecting;   // the pause ran out
};

// The reconnect loop that wraps every feed session: `session()` runs one session and yields
// success when it ended on a stop. After a failed session the loop logs it, hands over
// `Disconnected` and pauses, ending at once when a stop is requested meanwhile. The session
// itself never knows about reconnecting.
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
                                     result.error().message());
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
