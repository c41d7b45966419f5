#pragma once

// The session's machinery, for the translation units that instantiate it (ws_session_*.cpp and
// ws_connect_*.cpp) and no other.

#include "ws_session.hpp"

#include <openssl/ssl.h>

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

// "No data from the server for 60 s", in the unit that shows the limit exactly.
inline std::string duration_text(std::chrono::steady_clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// The transport under the WebSocket stream. The client ends every closing handshake, the
// server's and its own, with a "teardown": it waits for the server to end the TCP connection,
// with no limit of its own, inside the read or the close that saw the handshake through. Here
// the read or the close completes as soon as the close frames are exchanged, so the session
// ends at once with what it saw; the wait is owed, and `linger` pays it afterwards, bounded.
template <class Base>
class DeferredTeardown : public Base {
public:
    using base_type = Base;
    using Base::Base;

    bool teardown_owed = false;
};

// Found by the WebSocket stream for its transport in place of the waiting teardown of `Base`.
template <class Base, class Handler>
void async_teardown(beast::role_type, DeferredTeardown<Base>& transport, Handler&& handler)
{
    transport.teardown_owed = true;
    asio::post(transport.get_executor(), asio::append(std::forward<Handler>(handler), beast::error_code{}));
}

template <bool Tls>
struct Connection;

template <>
struct Connection<false> {
    using Transport = DeferredTeardown<beast::tcp_stream>;
    using Stream = websocket::stream<Transport>;
    explicit Connection(const asio::any_io_executor& ex) : ws(ex) {}
    Stream ws;
    beast::flat_buffer buffer;
};

template <>
struct Connection<true> {
    using Transport = DeferredTeardown<beast::ssl_stream<beast::tcp_stream>>;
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

// Lookup, TCP, TLS and the opening handshake, each failure named after its step. Once the
// server has accepted the connection it has `answer_limit` for the TLS handshake and as long
// for the upgrade, so that a server that accepts and then hangs is given up like a silent one.
template <bool Tls>
asio::awaitable<Result<void>> open_connection(Connection<Tls>& c, tcp::resolver& resolver, const Endpoint& ep,
                                              websocket::response_type& response,
                                              std::chrono::steady_clock::duration answer_limit)
{
    using asio::as_tuple;
    using asio::use_awaitable;
    auto [resolve_error, addresses] =
        co_await resolver.async_resolve(ep.host, ep.port, as_tuple(use_awaitable));
    if (resolve_error) {
        co_return fail(fmt::format("Failed to resolve {}: {}", ep.host, resolve_error.message()));
    }
    if (addresses.empty()) {
        co_return fail(fmt::format("Failed to resolve {}: no address", ep.host));
    }
    // Every address in the order the resolver gave them; the last failure is reported.
    auto [connect_error, endpoint] =
        co_await beast::get_lowest_layer(c.ws).async_connect(addresses, as_tuple(use_awaitable));
    if (connect_error) {
        co_return fail(
            fmt::format("Failed to connect to {}:{}: {}", ep.host, ep.port, connect_error.message()));
    }
    (void)endpoint;

    if constexpr (Tls) {
        auto& tls = c.ws.next_layer();
        boost::system::error_code not_ip;
        asio::ip::make_address(ep.host, not_ip);
        if (not_ip) {
            // Server name indication carries host names only, never address literals.
            SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(ep.host.c_str()));
        }
        tls.set_verify_callback(ssl::host_name_verification(ep.host));
        beast::get_lowest_layer(c.ws).expires_after(answer_limit);
        auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
        beast::get_lowest_layer(c.ws).expires_never();
        if (tls_error) {
            co_return fail(fmt::format("TLS error: {}", tls_error.message()));
        }
    }

    c.ws.read_message_max(max_feed_message_bytes);
    // The standard upgrade headers only.
    c.ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    c.ws.set_option(websocket::stream_base::timeout{answer_limit, websocket::stream_base::none(), false});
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
extern template asio::awaitable<Result<void>> open_connection<false>(Connection<false>&, tcp::resolver&,
                                                                     const Endpoint&,
                                                                     websocket::response_type&,
                                                                     std::chrono::steady_clock::duration);
extern template asio::awaitable<Result<void>> open_connection<true>(Connection<true>&, tcp::resolver&,
                                                                    const Endpoint&,
                                                                    websocket::response_type&,
                                                                    std::chrono::steady_clock::duration);

// What one read on the connection gave. The message itself stays in the connection's buffer.
struct ReadOutcome {
    boost::system::error_code error;
    bool text = false;
};

struct Wake {
    enum Kind { read, stop } kind = read;
    ReadOutcome read_outcome;
};

// One session over an established stream type: connect, configure, hand over Connected, then
// read until the connection ends or the shutdown signal is set.
template <bool Tls>
class Session {
public:
    Session(const Endpoint& ep, const WsTimeLimits& limits, FeedSender& feed_tx, ShutdownReceiver& shutdown)
        : ep_(ep), limits_(limits), feed_tx_(feed_tx), shutdown_(shutdown)
    {
    }
    ~Session()
    {
        stop_watch_.emit(asio::cancellation_type::terminal);
        if (conn_ && conn_->ws.next_layer().teardown_owed) {
            asio::co_spawn(conn_->ws.get_executor(), linger(conn_, limits_.close_wait), asio::detached);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    asio::awaitable<Result<void>> run()
    {
        using namespace asio::experimental::awaitable_operators;
        const auto ex = co_await asio::this_coro::executor;
        conn_ = std::make_shared<Connection<Tls>>(ex);
        tcp::resolver resolver(ex);
        websocket::response_type response;

        // The connect, TLS and upgrade end as soon as a stop is requested, so a server that
        // accepts and then never answers cannot keep the program from ending.
        auto conn = conn_;
        auto watch_stop = [&resolver, conn, this]() -> asio::awaitable<void> {
            co_await shutdown_.wait_stop();
            resolver.cancel();
            boost::system::error_code ignored;
            lowest_socket(*conn).close(ignored);
        };
        auto opened =
            co_await (open_connection(*conn_, resolver, ep_, response, silence_limit()) || watch_stop());
        if (opened.index() == 1) {
            co_return Result<void>{};
        }
        if (auto& result = std::get<0>(opened); !result) {
            co_return fail(std::move(result).error());
        }

        const bool keepalive = configure_ws_socket(lowest_socket(*conn_));
        conn_->ws.set_option(session_timeouts());
        log::info(target, "WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
                  std::string_view(response.reason()), keepalive ? "enabled" : "unavailable");

        // The client answers protocol pings itself, with the same payload, while a read is
        // pending; these callbacks only say so in the log.
        conn_->ws.control_callback([](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                log::feed_info(target, "Received WS ping, sending WS pong");
            } else if (kind == websocket::frame_type::pong) {
                log::debug(target, "Received WebSocket pong");
            }
        });

        FeedEvent connected = FeedEvent::Connected{};
        if (!co_await hand_over(std::move(connected))) {
            co_return co_await close_on_stop();
        }
        co_return co_await read_loop();
    }

private:
    // A silent server is sent a protocol ping, and given as long again to show any sign of life
    // (the client counts every byte, pongs and the server's own pings included), before the
    // session fails. A close of ours waits at most `close_wait` for the server's answer.
    websocket::stream_base::timeout session_timeouts() const
    {
        return websocket::stream_base::timeout{limits_.close_wait, silence_limit(), true};
    }

    std::chrono::steady_clock::duration silence_limit() const { return 2 * limits_.silence_before_ping; }

    // False when a stop came while waiting for room in the channel.
    asio::awaitable<bool> hand_over(FeedEvent event)
    {
        if (feed_tx_.try_send(event) != TrySend::full) {
            co_return true;
        }
        // Waiting for room is the main loop's back-pressure, not the server's silence: nothing is
        // read meanwhile, pongs included, so the silence watch rests until the next read.
        conn_->ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                             websocket::stream_base::none(), false});
        const bool sent = co_await feed_tx_.send(std::move(event), shutdown_) != SendOutcome::stopped;
        conn_->ws.set_option(session_timeouts());
        co_return sent;
    }

    // The read loop waits on one channel that gets both the outcome of the pending read and a
    // word from the shutdown watcher. The read itself is never cancelled to serve a stop: a
    // cancelled read leaves the connection unusable for the close frame. The connection is
    // shared with the pending read, so a read that outlives the session stays valid.
    void start_read()
    {
        auto conn = conn_;
        conn->ws.async_read(conn->buffer,
                            [conn, tx = wakes_.first](boost::system::error_code error, std::size_t) mutable {
                                Wake wake{Wake::read, ReadOutcome{error, conn->ws.got_text()}};
                                tx.try_send(wake);
                            });
    }

    void watch_stop()
    {
        shutdown_.async_wait_stop(asio::bind_cancellation_slot(
            stop_watch_.slot(),
            asio::bind_executor(conn_->ws.get_executor(),
                                [tx = wakes_.first](boost::system::error_code error) mutable {
                                    if (!error) {
                                        Wake wake{Wake::stop, {}};
                                        tx.try_send(wake);
                                    }
                                })));
    }

    asio::awaitable<Result<void>> read_loop()
    {
        watch_stop();
        start_read();
        for (;;) {
            const std::optional<Wake> wake = co_await wakes_.second.receive();
            // The signal is looked at first on every wake-up: an item that is already waiting
            // is not taken once a stop has been requested.
            if (shutdown_.stop_requested()) {
                co_return co_await close_on_stop();
            }
            if (!wake || wake->kind != Wake::read) {
                continue;
            }
            std::optional<Result<void>> ended = co_await handle(wake->read_outcome);
            if (ended) {
                co_return std::move(*ended);
            }
            conn_->buffer.consume(conn_->buffer.size());
            start_read();
        }
    }

    // Handles one item; a value when the connection ends (success: a stop during a hand-over).
    asio::awaitable<std::optional<Result<void>>> handle(const ReadOutcome& outcome)
    {
        if (outcome.error == websocket::error::closed) {
            log::info(target, "Alert WS: received Close frame from server: {}",
                      close_frame_text(conn_->ws.reason()));
            co_return Result<void>(fail("Connection closed by server"));
        }
        if (outcome.error == asio::error::eof || outcome.error == ssl::error::stream_truncated ||
            outcome.error == beast::http::error::end_of_stream) {
            co_return Result<void>(fail("WebSocket stream ended"));
        }
        if (outcome.error == beast::error::timeout) {
            co_return Result<void>(
                fail(fmt::format("no data from the server for {}", duration_text(silence_limit()))));
        }
        if (outcome.error) {
            co_return Result<void>(fail(fmt::format("WebSocket receive error: {}", outcome.error.message())));
        }
        if (!outcome.text) {
            log::debug(target, "Received binary message (ignored)");
            co_return std::nullopt;
        }
        const auto data = conn_->buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        if (!co_await handle_text(text)) {
            co_return co_await close_on_stop();
        }
        co_return std::nullopt;
    }

    // False when a stop came during a hand-over.
    asio::awaitable<bool> handle_text(std::string_view text)
    {
        auto message = parse_server_message(text);
        if (!message) {
            log::feed_warn(target, "Failed to parse WebSocket message: {} - {}", message.error().text(),
                           text);
            co_return true;
        }
        // The event is a named object by the time it is handed over (temporaries inside co_await
        // expressions are where compilers still stumble).
        std::optional<FeedEvent> event = to_feed_event(std::move(message).value(), ws_message_log);
        if (event) {
            co_return co_await hand_over(std::move(*event));
        }
        log::feed_info(target, "Received app-level ping, sending text pong");
        conn_->ws.text(true);
        auto [ignored, size] =
            co_await conn_->ws.async_write(asio::buffer(ws_app_pong_text.data(), ws_app_pong_text.size()),
                                           asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        (void)size;
        co_return true;
    }

    // The stop: one close frame without status or reason, then the connection goes.
    asio::awaitable<Result<void>> close_on_stop()
    {
        log::info(target, "Shutdown signal received, closing WebSocket");
        if (!conn_->ws.is_open()) {
            // A closing handshake is already under way, the server's or a failed connection's:
            // there is nothing left to send, and its last wait runs on its own.
            co_return Result<void>{};
        }
        // The close waits for the server's answer at most `close_wait`; this deadline also
        // covers the close's wait for a send of the client's own that a server which has
        // stopped reading holds up.
        auto conn = conn_;
        asio::steady_timer deadline(conn->ws.get_executor(), limits_.close_wait);
        deadline.async_wait([conn](boost::system::error_code error) {
            if (!error) {
                drop(*conn);
            }
        });
        auto [ignored] =
            co_await conn_->ws.async_close(websocket::close_code::none, asio::as_tuple(asio::use_awaitable));
        (void)ignored;
        co_return Result<void>{};
    }

    const Endpoint& ep_;
    const WsTimeLimits& limits_;
    FeedSender& feed_tx_;
    ShutdownReceiver& shutdown_;
    std::shared_ptr<Connection<Tls>> conn_;
    // A read outcome and a stop word at most: room for both, so neither ever waits.
    std::pair<ChannelSender<Wake>, ChannelReceiver<Wake>> wakes_ = make_channel<Wake>(2);
    asio::cancellation_signal stop_watch_;
};

} // namespace pelloran_core::ws_session
