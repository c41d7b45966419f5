#pragma once

// The session's machinery, for the translation units that instantiate it (ws_session_*.cpp and
// ws_connect_*.cpp) and no other.

#include "ws_host_lookup.hpp"
#include "ws_session.hpp"
#include "ws_silence_watch.hpp"
#include "ws_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "pelloran_core/channel.hpp"
#include "pelloran_core/life_token.hpp"
#include "pelloran_core/server_message.hpp"
#include "pelloran_core/server_message_event.hpp"
#include "quorvalin_common/log.hpp"

namespace pelloran_core::ws_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace log = quorvalin_common::log;
using tcp = asio::ip::tcp;
using quorvalin_common::fail;
using quorvalin_common::Result;

inline constexpr std::string_view target = ws_consumer_log_target;

inline constexpr ServerMessageLog ws_message_log{target, "Received NewsContext for ",
                                                 "Received status: connected="};

inline std::string close_frame_text(const websocket::close_reason& reason)
{
    if (reason.code == websocket::close_code::none) {
        return "None";
    }
    return fmt::format("CloseFrame {{ code: {}, reason: \"{}\" }}", reason.code,
                       std::string_view(reason.reason.data(), reason.reason.size()));
}

template <bool Tls>
struct Connection;

template <>
struct Connection<false> {
    using Transport = BufferedTransport<beast::tcp_stream>;
    using Stream = websocket::stream<Transport>;
    explicit Connection(const asio::any_io_executor& ex) : ws(ex) {}
    Stream ws;
    beast::flat_buffer buffer;
};

template <>
struct Connection<true> {
    using Transport = BufferedTransport<beast::ssl_stream<beast::tcp_stream>>;
    using Stream = websocket::stream<Transport>;
    explicit Connection(const asio::any_io_executor& ex) : tls(make_context()), ws(ex, tls) {}

    // TLS 1.2 or 1.3, chain and name checked against the system's trusted roots (which
    // SSL_CERT_FILE and SSL_CERT_DIR may replace), no client certificate, no ALPN.
    static ssl::context make_context()
    {
        ssl::context ctx(ssl::context::tls_client);
        ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        boost::system::error_code ignored;
        ctx.set_default_verify_paths(ignored);
        ctx.set_verify_mode(ssl::verify_peer);
        return ctx;
    }

    ssl::context tls;
    Stream ws;
    beast::flat_buffer buffer;
};

template <bool Tls>
auto& lowest_socket(Connection<Tls>& c)
{
    return beast::get_lowest_layer(c.ws).socket();
}

// Ends the TCP connection at once; every operation still pending on it completes.
template <bool Tls>
void drop(Connection<Tls>& c)
{
    boost::system::error_code ignored;
    lowest_socket(c).close(ignored);
}

// The owed end of a closing handshake: the server is given `limit` to end the TCP connection
// itself (for TLS after its close_notify), as the protocol asks of a client; then the socket
// goes regardless. Runs on its own after the session, holding the connection.
template <bool Tls>
asio::awaitable<void> linger(std::shared_ptr<Connection<Tls>> conn, std::chrono::steady_clock::duration limit)
{
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    deadline.async_wait([conn](boost::system::error_code error) {
        if (!error) {
            drop(*conn);
        }
    });
    using Base = typename Connection<Tls>::Transport::base_type;
    auto& transport = static_cast<Base&>(conn->ws.next_layer());
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(beast::error_code)>(
        [&transport](auto handler) {
            using beast::websocket::async_teardown;
            async_teardown(beast::role_type::client, transport, std::move(handler));
        },
        token);
    deadline.cancel();
    drop(*conn);
}

// The steps of a connect, in their order.
enum class ConnectStep { lookup, tcp_handshake, tls_handshake, upgrade };

// A connect that did not finish in time, named after the step it was in and the server.
inline std::string connect_timeout_text(ConnectStep step, const Endpoint& ep,
                                        std::chrono::steady_clock::duration limit)
{
    const std::string within = duration_text(limit);
    switch (step) {
    case ConnectStep::lookup:
        return fmt::format("Failed to resolve {}: no answer within {}", ep.host, within);
    case ConnectStep::tcp_handshake:
        return fmt::format("Failed to connect to {}:{}: no answer within {}", ep.host, ep.port, within);
    case ConnectStep::tls_handshake:
        return fmt::format("TLS error: no answer from {}:{} within {}", ep.host, ep.port, within);
    case ConnectStep::upgrade: break;
    }
    return fmt::format("WebSocket handshake failed: no answer from {}:{} within {}", ep.host, ep.port,
                       within);
}

// The certificate check's own verdict after a failed TLS handshake ("certificate has expired",
// "hostname mismatch", ...): the handshake's error alone reads the same for all of them.
inline std::string tls_error_text(SSL* ssl, const boost::system::error_code& error)
{
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict == X509_V_OK) {
        return fmt::format("TLS error: {}", error.message());
    }
    return fmt::format("TLS error: {}: {}", error.message(), X509_verify_cert_error_string(verdict));
}

// Lookup, TCP, TLS and the opening handshake, each failure named after its step; `step` says
// which step is under way, for a caller that gives the connect up.
template <bool Tls>
asio::awaitable<Result<void>> open_connection(Connection<Tls>& c, HostLookup& lookup, const Endpoint& ep,
                                              websocket::response_type& response, ConnectStep& step)
{
    using asio::as_tuple;
    using asio::use_awaitable;
    step = ConnectStep::lookup;
    auto looking_up = lookup.resolve(ep.host, ep.port);
    auto [resolve_error, addresses] = co_await std::move(looking_up);
    if (resolve_error) {
        co_return fail(fmt::format("Failed to resolve {}: {}", ep.host, resolve_error.message()));
    }
    if (addresses.empty()) {
        co_return fail(fmt::format("Failed to resolve {}: no address", ep.host));
    }
    // Every address in the order the resolver gave them; the last failure is reported.
    step = ConnectStep::tcp_handshake;
    auto [connect_error, endpoint] =
        co_await beast::get_lowest_layer(c.ws).async_connect(addresses, as_tuple(use_awaitable));
    if (connect_error) {
        co_return fail(
            fmt::format("Failed to connect to {}:{}: {}", ep.host, ep.port, connect_error.message()));
    }
    (void)endpoint;

    if constexpr (Tls) {
        step = ConnectStep::tls_handshake;
        auto& tls = c.ws.next_layer();
        boost::system::error_code not_ip;
        asio::ip::make_address(ep.host, not_ip);
        // The name (or the address) is checked by the chain's verification itself, so that a
        // mismatch has a verdict of its own.
        X509_VERIFY_PARAM* check = SSL_get0_param(tls.native_handle());
        if (not_ip) {
            // Server name indication carries host names only, never address literals.
            SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(ep.host.c_str()));
            X509_VERIFY_PARAM_set1_host(check, ep.host.c_str(), ep.host.size());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(check, ep.host.c_str());
        }
        auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
        if (tls_error) {
            co_return fail(tls_error_text(tls.native_handle(), tls_error));
        }
    }

    c.ws.read_message_max(max_feed_message_bytes);
    // The standard upgrade headers only.
    c.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    // The connect's own deadline bounds the upgrade.
    c.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    step = ConnectStep::upgrade;
    auto [handshake_error] =
        co_await c.ws.async_handshake(response, ep.host_header, ep.request_target, as_tuple(use_awaitable));
    if (handshake_error == websocket::error::upgrade_declined) {
        co_return fail(
            fmt::format("HTTP error: {} {}", response.result_int(), std::string_view(response.reason())));
    }
    if (handshake_error) {
        co_return fail(fmt::format("WebSocket handshake failed: {}", handshake_error.message()));
    }
    co_return Result<void>{};
}

// The connect is built in translation units of its own (ws_connect_plain.cpp, ws_connect_tls.cpp):
// it is half of what the session costs to compile.
extern template asio::awaitable<Result<void>> open_connection<false>(Connection<false>&, HostLookup&,
                                                                     const Endpoint&,
                                                                     websocket::response_type&, ConnectStep&);
extern template asio::awaitable<Result<void>> open_connection<true>(Connection<true>&, HostLookup&,
                                                                    const Endpoint&,
                                                                    websocket::response_type&, ConnectStep&);

// One session over an established stream type: connect, configure, hand over Connected, then
// read until the connection ends or the shutdown signal is set.
template <bool Tls>
class Session {
public:
    Session(const asio::any_io_executor& ex, const Endpoint& ep, const WsConsumerOptions& options,
            FeedSender& feed_tx, ShutdownReceiver& shutdown)
        : ep_(ep), options_(options), feed_tx_(feed_tx), shutdown_(shutdown),
          silence_(options.silence_before_ping), silence_timer_(ex), close_deadline_(ex),
          close_done_(ex, asio::steady_timer::time_point::max())
    {
    }
    ~Session()
    {
        stop_watch_.emit(asio::cancellation_type::terminal);
        if (!conn_) {
            return;
        }
        // After a stop the close frame has gone out and nothing more is owed to the server.
        if (conn_->ws.next_layer().teardown_owed && !closing_) {
            asio::co_spawn(conn_->ws.get_executor(), linger(conn_, options_.close_wait), asio::detached);
        } else {
            // A ping of the silence watch may still be under way: it ends now, and lets go of
            // the connection.
            drop(*conn_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<Result<void>> run()
    {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        conn_ = std::make_shared<Connection<Tls>>(ex);
        Connection<Tls>& conn = *conn_;
        HostLookup lookup(ex);
        websocket::response_type response;

        // The whole connect (lookup, TCP, TLS, upgrade) ends as soon as a stop is requested, and
        // is given up after the connect limit, so that neither a resolver nor a server that never
        // answers can hold the program's end or the next attempt.
        enum class GivenUp { no, stop, deadline };
        GivenUp given_up = GivenUp::no;
        ConnectStep step = ConnectStep::lookup;
        asio::steady_timer deadline(ex, options_.connect_limit);
        auto watch_connect = [&]() -> asio::awaitable<void> {
            auto waited = co_await (shutdown_.wait_stop() || deadline.async_wait(asio::use_awaitable));
            given_up = waited.index() == 0 ? GivenUp::stop : GivenUp::deadline;
            lookup.cancel();
            drop(conn);
        };
        auto opening = open_connection(conn, lookup, ep_, response, step) || watch_connect();
        auto opened = co_await std::move(opening);
        if (given_up == GivenUp::stop) {
            co_return Result<void>{};
        }
        if (given_up == GivenUp::deadline) {
            co_return fail(connect_timeout_text(step, ep_, options_.connect_limit));
        }
        if (auto& result = std::get<0>(opened); !result) {
            co_return fail(std::move(result).error());
        }

        conn.ws.next_layer().frames_follow();
        const bool keepalive = configure_ws_socket(lowest_socket(conn));
        // Whatever the stream writes on its own inside a read that needs no wait (the close of a
        // failed connection) is never allowed to block the session's thread.
        boost::system::error_code ignored;
        lowest_socket(conn).non_blocking(true, ignored);
        // Only a close of ours is timed by the stream (at most `close_wait` for the server's
        // answer); the session watches for silence itself.
        conn.ws.set_option(
            websocket::stream_base::timeout{options_.close_wait, websocket::stream_base::none(), false});
        conn.ws.text(true);
        log::info(target, "WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
                  std::string_view(response.reason()), keepalive ? "enabled" : "unavailable");

        // The client answers protocol pings itself, with the same payload, while a read is
        // pending; these callbacks only say so in the log.
        conn.ws.control_callback([](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                log::feed_info(target, "Received WS ping, sending WS pong");
            } else if (kind == websocket::frame_type::pong) {
                log::debug(target, "Received WebSocket pong");
            }
        });

        watch_stop();
        wait_for_server();
        FeedEvent connected = FeedEvent::Connected{};
        if (feed_tx_.try_send(connected) == TrySend::full && !co_await wait_for_room(connected)) {
            co_return co_await close_on_stop();
        }
        co_return co_await receive();
    }

private:
    // The read loop: each item is read, handled and handed over before the next one is read.
    // Whatever has already arrived is read without a trip through the event loop.
    asio::awaitable<Result<void>> receive()
    {
        auto& ws = conn_->ws;
        auto& buffer = conn_->buffer;
        for (;;) {
            // The signal is looked at before every item, and again once a wait for one ends: an
            // item that is already waiting is not taken once a stop has been requested.
            if (shutdown_.stop_requested()) {
                co_return co_await close_on_stop();
            }
            if (gave_up_) {
                co_return fail(std::move(*gave_up_));
            }
            boost::system::error_code error;
            buffer.clear();
            if (ws.next_layer().message_ready(ws.read_message_max())) {
                ws.read(buffer, error);
            } else {
                auto [read_error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                (void)size;
                if (shutdown_.stop_requested()) {
                    co_return co_await close_on_stop();
                }
                error = read_error;
            }
            if (error) {
                co_return ended_by(error);
            }
            if (!ws.got_text()) {
                log::debug(target, "Received binary message (ignored)");
                continue;
            }
            const auto data = buffer.cdata();
            const std::string_view text(static_cast<const char*>(data.data()), data.size());
            auto message = parse_server_message(text);
            if (!message) {
                log::feed_warn(target, "Failed to parse WebSocket message: {} - {}", message.error().text(),
                               text);
                continue;
            }
            std::optional<FeedEvent> event = to_feed_event(std::move(message).value(), ws_message_log);
            if (!event) {
                log::feed_info(target, "Received app-level ping, sending text pong");
                co_await send_text_pong();
                continue;
            }
            // A closed channel drops the event: the main loop is gone.
            if (feed_tx_.try_send(*event) == TrySend::full && !co_await wait_for_room(*event)) {
                co_return co_await close_on_stop();
            }
        }
    }

    // The error that ended the connection, as the session reports it.
    Result<void> ended_by(const boost::system::error_code& error)
    {
        if (gave_up_) {
            return fail(std::move(*gave_up_));
        }
        if (error == websocket::error::closed) {
            log::info(target, "Alert WS: received Close frame from server: {}",
                      close_frame_text(conn_->ws.reason()));
            return fail("Connection closed by server");
        }
        if (error == asio::error::eof || error == ssl::error::stream_truncated ||
            error == beast::http::error::end_of_stream) {
            return fail("WebSocket stream ended");
        }
        return fail(fmt::format("WebSocket receive error: {}", error.message()));
    }

    // Hands `event` over once the main loop has made room in the channel (moving from it). False
    // when a stop came first.
    asio::awaitable<bool> wait_for_room(FeedEvent& event)
    {
        silence_.wait_for_main_loop();
        auto sending = feed_tx_.send(std::move(event), shutdown_);
        const bool sent = co_await std::move(sending) != SendOutcome::stopped;
        wait_for_server();
        co_return sent;
    }

    // The answer to an application-level ping; a failed write is left for the next read to show.
    asio::awaitable<void> send_text_pong()
    {
        silence_.wait_for_pong(std::chrono::steady_clock::now());
        auto [ignored, size] =
            co_await conn_->ws.async_write(asio::buffer(ws_app_pong_text.data(), ws_app_pong_text.size()),
                                           asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        (void)size;
        wait_for_server();
    }

    void wait_for_server()
    {
        if (const auto first_check = silence_.wait_for_server(std::chrono::steady_clock::now())) {
            check_silence_at(*first_check);
        }
    }

    void check_silence_at(std::chrono::steady_clock::time_point when)
    {
        silence_timer_.expires_at(when);
        silence_timer_.async_wait(life_.guard([this](boost::system::error_code error) {
            if (!error) {
                check_silence();
            }
        }));
    }

    void check_silence()
    {
        const auto verdict = silence_.check(std::chrono::steady_clock::now(),
                                            conn_->ws.next_layer().last_received(), ping_pending_);
        switch (verdict.step) {
        case SilenceWatch<>::Step::rest: return;
        case SilenceWatch<>::Step::give_up:
            gave_up_ = silence_.why();
            drop(*conn_);
            return;
        case SilenceWatch<>::Step::ping:
            ping_pending_ = true;
            // The ping keeps the connection until it is written or fails, which may be after the
            // session has ended.
            conn_->ws.async_ping(
                {}, asio::consign(life_.guard([this](boost::system::error_code) { ping_pending_ = false; }),
                                  conn_));
            break;
        case SilenceWatch<>::Step::look_again: break;
        }
        check_silence_at(verdict.next);
    }

    // The stop watcher: a stop starts the close, whatever the session is waiting for. A read
    // still pending then ends as the close is answered (or given up): it is never cancelled, for
    // a cancelled read leaves the stream unusable for the close frame.
    void watch_stop()
    {
        shutdown_.async_wait_stop(asio::bind_cancellation_slot(
            stop_watch_.slot(), asio::bind_executor(conn_->ws.get_executor(),
                                                    life_.guard([this](boost::system::error_code error) {
                                                        if (!error) {
                                                            start_close();
                                                        }
                                                    }))));
    }

    // The stop: one close frame without status or reason, then the connection goes, as soon as
    // the frame is written: the server's answer is not waited for. A write that cannot complete
    // (a server that has stopped reading, a full send buffer) is given up after `close_write`.
    void start_close()
    {
        if (closing_) {
            return;
        }
        closing_ = true;
        silence_.close();
        silence_timer_.cancel();
        log::info(target, "Shutdown signal received, closing WebSocket");
        if (!conn_->ws.is_open()) {
            // A closing handshake is already under way, the server's or a failed connection's:
            // there is nothing left to send, and its last wait runs on its own.
            closed_ = true;
            return;
        }
        close_deadline_.expires_after(options_.close_write);
        close_deadline_.async_wait(life_.guard([this](boost::system::error_code error) {
            if (!error) {
                drop(*conn_);
            }
        }));
        // Dropped from outside the write that reports it, which the stream still has to finish.
        conn_->ws.next_layer().on_close_written(
            [ex = conn_->ws.get_executor(), drop_now = life_.guard([this] { drop(*conn_); })] {
                auto dropping = drop_now;
                asio::post(ex, std::move(dropping));
            });
        conn_->ws.async_close(websocket::close_code::none, life_.guard([this](boost::system::error_code) {
            closed_ = true;
            close_done_.cancel();
        }));
    }

    asio::awaitable<Result<void>> close_on_stop()
    {
        start_close();
        if (!closed_) {
            auto [ignored] = co_await close_done_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ignored;
        }
        close_deadline_.cancel();
        co_return Result<void>{};
    }

    const Endpoint& ep_;
    const WsConsumerOptions& options_;
    FeedSender& feed_tx_;
    ShutdownReceiver& shutdown_;
    // The session's, and for a moment more a pending ping's or the closing handshake's last wait.
    std::shared_ptr<Connection<Tls>> conn_;
    asio::cancellation_signal stop_watch_;

    SilenceWatch<> silence_;
    asio::steady_timer silence_timer_;
    bool ping_pending_ = false;
    std::optional<std::string> gave_up_;

    bool closing_ = false;
    bool closed_ = false;
    asio::steady_timer close_deadline_;
    asio::steady_timer close_done_;
    // A completion of the session's own (its watchers, timers and close) may be queued when the
    // session ends; it then does nothing. Every one of them runs on the session's strand, as the
    // session does.
    LifeToken life_;
};

} // namespace pelloran_core::ws_session
