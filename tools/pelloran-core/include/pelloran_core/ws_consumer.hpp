#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pelloran_core/consumer_task.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/feed_message_limit.hpp"
#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

inline constexpr std::string_view ws_consumer_log_target = "pelloran_core::ws_consumer";

// The answer to a server's application-level ping.
inline constexpr std::string_view ws_app_pong_text = R"({"type":"Pong"})";

// The waits of the WebSocket consumer. The defaults are the program's; tests shorten them.
struct WsConsumerOptions {
    std::chrono::steady_clock::duration reconnect_pause = pelloran_core::reconnect_pause;
    // Nothing at all from the server for this long sends a protocol ping; nothing for as long
    // again ends the session as failed, however quiet the feed may legitimately be. A text pong
    // that cannot be written for twice this long (the server reads nothing) ends it too.
    std::chrono::steady_clock::duration silence_before_ping = std::chrono::seconds(30);
    // The longest wait for the server's side of a closing handshake it began, and for the
    // server to end the TCP connection after it.
    std::chrono::steady_clock::duration close_wait = std::chrono::seconds(2);
    // The whole connect: lookup, TCP, TLS and the upgrade, as the other feeds bound theirs.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    // On a stop, the longest wait for the close frame to be written (a server that reads
    // nothing, a full send buffer); the server's answer is not waited for.
    std::chrono::steady_clock::duration close_write = std::chrono::milliseconds(500);
};

// Takes the alert feed from a WebSocket server (ws or wss): rows, news summaries and status go
// to the main loop, both kinds of ping are answered, and every failure is followed by a new
// connection 5 seconds later, until the shutdown signal is set.
class WsConsumer {
public:
    // `url` is the complete URL, the API key already in its query; it is used unchanged for
    // every connection and shown only masked.
    explicit WsConsumer(std::string url, WsConsumerOptions options = {})
        : url_(std::move(url)), options_(options)
    {
    }

    const std::string& url() const noexcept { return url_; }
    const WsConsumerOptions& options() const noexcept { return options_; }

    // The reconnect loop. Returns only when the consumer stops on the shutdown signal (or when
    // every sender of the signal is gone); never fails.
    boost::asio::awaitable<void> run(FeedSender feed_tx, ShutdownReceiver shutdown_rx) const;

    // One connection from connect to its end. Success only when it stopped on the shutdown
    // signal; otherwise the error that ended it, which `run` logs.
    boost::asio::awaitable<quorvalin_common::Result<void>>
    connect_and_receive(FeedSender& feed_tx, ShutdownReceiver& shutdown_rx) const;

private:
    std::string url_;
    WsConsumerOptions options_;
};

// The body of the consumer task that the start-up spawns.
inline constexpr auto* ws_consumer_task = &consumer_task<WsConsumer>;

// No-delay on (a failure is ignored), keep-alive on with 30 s idle and a 10 s probe interval.
// True when keep-alive was applied.
bool configure_ws_socket(boost::asio::ip::tcp::socket& socket);

} // namespace pelloran_core
