#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "pelloran_core/consumer_task.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/quic_transport_defaults.hpp"
#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

inline constexpr std::string_view quic_consumer_log_target = "pelloran_core::quic_consumer";

// The application-protocol id the server must agree to.
inline constexpr std::string_view quic_alert_alpn = "quorvalin-alerts";
// The answer to a server's Ping message, on the control stream.
inline constexpr std::string_view quic_pong_line = "{\"action\":\"pong\"}\n";
// Longest message a stream may announce; a longer one is refused before anything is allocated.
inline constexpr std::uint32_t quic_max_message_length = 1'000'000;
// Longest authentication reply before its line feed.
inline constexpr std::size_t quic_max_reply_length = 4096;

// Where a QUIC URL points: the server's socket address and the name its certificate must carry.
struct QuicTarget {
    boost::asio::ip::udp::endpoint address;
    std::string server_name;
};

// "quic://" and a literal socket address (192.0.2.7:4433, [2001:db8::1]:4433), or a host and a
// port split at the last colon; a host name is resolved and its first address taken. The lookup
// runs off the calling thread, and cancelling this wait gives it up at once. Errors are the
// texts the session reports; URL parts in them are masked.
boost::asio::awaitable<quorvalin_common::Result<QuicTarget>> parse_quic_url(std::string url);

// {"action":"auth","api_key":"..."} and a line feed, the key JSON-escaped (an absent key is
// empty).
std::string quic_auth_line(const std::optional<std::string>& api_key);

// Limits of the consumer's own; the defaults are the program's, tests shorten them. A server
// that keeps its connection up (its QUIC stack answers our keep-alive pings) but leaves a step
// of the session unanswered must not hold the session for ever, so every wait on the server is
// bounded but one: the wait for the next message, since a quiet feed is normal and the
// keep-alive ping already finds a server that has gone.
struct QuicConsumerOptions {
    std::chrono::steady_clock::duration reconnect_pause = pelloran_core::reconnect_pause;
    // The connect: from the first packet to a confirmed handshake.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
    // For a line to go out on the control stream (the authentication line, a pong), and for the
    // whole reply to the authentication line.
    std::chrono::steady_clock::duration control_stream_limit = std::chrono::seconds(30);
    // A message stream that delivers nothing for this long is given up like a failed read; a
    // stream id the server skips holds back the ones after it no longer than this (the
    // connection's stream gap limit).
    std::chrono::steady_clock::duration stalled_stream_limit = quic_transport_defaults::stream_gap_limit;
    // A server that stays silent this long (keep-alive pings unanswered) has gone: the
    // connection's idle timeout.
    std::chrono::milliseconds idle_timeout = quic_transport_defaults::idle_timeout;
};

// Takes the alert feed from a QUIC server: authenticates on a control stream, reads one
// length-prefixed server message per server stream, hands rows, news and status to the main
// loop, answers pings, and starts a new session 5 seconds after every failure, until the
// shutdown signal is set.
class QuicConsumer {
public:
    QuicConsumer(std::string url, std::optional<std::string> api_key, QuicConsumerOptions options = {})
        : url_(std::move(url)), api_key_(std::move(api_key)), options_(options)
    {
    }

    const std::string& url() const noexcept { return url_; }
    const std::optional<std::string>& api_key() const noexcept { return api_key_; }

    // The reconnect loop. Returns only once the shutdown signal has been seen; never fails.
    boost::asio::awaitable<void> run(FeedSender feed_tx, ShutdownReceiver shutdown_rx) const;

    // One session from set-up to its end. Success only when it ended on the shutdown signal.
    boost::asio::awaitable<quorvalin_common::Result<void>>
    connect_and_receive(FeedSender& feed_tx, ShutdownReceiver& shutdown_rx) const;

private:
    std::string url_;
    std::optional<std::string> api_key_;
    QuicConsumerOptions options_;
};

// The body of the consumer task that the start-up spawns.
inline constexpr auto* quic_consumer_task = &consumer_task<QuicConsumer>;

} // namespace pelloran_core
