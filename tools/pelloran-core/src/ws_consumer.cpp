/*
 * Keeps a WebSocket feed running. `run` starts the reconnect loop on a strand of its own; each
 * round of the loop calls connect_and_receive, which turns the URL into an Endpoint and awaits a
 * plain or a TLS session on it. The session calls configure_ws_socket once its connection is up.
 */
#include "pelloran_core/ws_consumer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "pelloran_core/reconnect_loop.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/masked_url.hpp"
#include "quorvalin_common/url_port.hpp"
#include "ws_session.hpp"

namespace pelloran_core {

namespace asio = boost::asio;
namespace log = quorvalin_common::log;
using tcp = asio::ip::tcp;
using quorvalin_common::fail;
using quorvalin_common::Result;
using ws_session::Endpoint;

namespace {

constexpr std::string_view target = ws_consumer_log_target;

Result<Endpoint> parse_ws_url(const std::string& url)
{
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return fail(fmt::format("URL error: {}", parsed.error().message()));
    }
    const boost::urls::url_view& u = *parsed;
    Endpoint e;
    // Compared as written, so a scheme in capitals is refused as unsupported.
    if (u.scheme() == "ws") {
        e.tls = false;
    } else if (u.scheme() == "wss") {
        e.tls = true;
    } else {
        return fail(fmt::format("URL error: unsupported URL scheme \"{}\"", std::string_view(u.scheme())));
    }
    if (!u.has_authority() || u.encoded_host().empty()) {
        return fail("URL error: no host in URL");
    }
    // The port as written, not as the URL parser took it: that stops at the first non-digit
    // ("4300x" gave 4300, "notaport" none, so 80) and keeps digits past 65535, which the
    // resolver wraps round.
    const std::optional<std::string_view> port_text = quorvalin_common::authority_port(url);
    // Remembered apart from the port itself: a port written in the URL goes into the Host header
    // even if it is the scheme's default, while a default filled in here stays out.
    const bool explicit_port = port_text.has_value();
    if (explicit_port) {
        const quorvalin_common::PortReading port = quorvalin_common::read_port(*port_text);
        if (port.fault != quorvalin_common::PortFault::none) {
            return fail(
                fmt::format("URL error: invalid port ({})", quorvalin_common::port_fault_text(port.fault)));
        }
        e.port = std::to_string(port.port);
    } else {
        e.port = e.tls ? "443" : "80";
    }
    // Two forms of one host: without brackets for the lookup and the certificate check, and as the
    // URL encodes it for the Host header.
    e.host = u.host_address();
    e.host_header = std::string(u.encoded_host());
    // front() needs a non-empty string, which the check for an empty host above ensures.
    if (u.host_type() == boost::urls::host_type::ipv6 && e.host_header.front() != '[') {
        e.host_header = "[" + e.host_header + "]";
    }
    if (explicit_port) {
        e.host_header += ":" + e.port;
    }
    // An empty path becomes "/", so a URL with only the query a=1 asks for "/?a=1". A fragment is
    // not sent.
    e.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) {
        e.request_target += '?';
        e.request_target += u.encoded_query();
    }
    return e;
}

constexpr ReconnectLoopTexts ws_loop_texts{target, "Shutdown requested, stopping WebSocket consumer",
                                           "WebSocket error: ", "Reconnecting to WebSocket..."};

asio::awaitable<void> reconnect_loop(const WsConsumer& consumer, FeedSender& feed_tx,
                                     ShutdownReceiver& shutdown)
{
    // Captures references to this coroutine's parameters; they hold because the coroutine stays
    // suspended until the loop has ended.
    auto session = [&] { return consumer.connect_and_receive(feed_tx, shutdown); };
    co_await run_reconnect_loop(session, feed_tx, shutdown, consumer.options().reconnect_pause,
                                ws_loop_texts);
}

} // namespace

// The answer is about keepalive only: probes start after 30 idle seconds and repeat every 10. A
// failure to set no_delay is ignored. The chain stops at the first failing call, so false can also
// mean that keepalive is on but not with both of these timings.
bool configure_ws_socket(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle_seconds = 30;
    const int interval_seconds = 10;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds) == 0 &&
           setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds) == 0;
}

asio::awaitable<Result<void>> WsConsumer::connect_and_receive(FeedSender& feed_tx,
                                                              ShutdownReceiver& shutdown_rx) const
{
    log::info(target, "Connecting to WebSocket: {}", quorvalin_common::masked_url(url_));
    auto endpoint = parse_ws_url(url_);
    if (!endpoint) {
        co_return fail(std::move(endpoint).error());
    }
    // The sessions take the endpoint by reference. It lives in this coroutine's frame, so they
    // have to be awaited here and not returned to the caller unawaited.
    if (endpoint->tls) {
        co_return co_await ws_session::run_tls(*endpoint, options_, feed_tx, shutdown_rx);
    }
    co_return co_await ws_session::run_plain(*endpoint, options_, feed_tx, shutdown_rx);
}

asio::awaitable<void> WsConsumer::run(FeedSender feed_tx, ShutdownReceiver shutdown_rx) const
{
    // Everything of one consumer runs on one strand: the session's watchers close or cancel
    // the socket and the resolver, which must never race the operations on them.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The loop gets references to this object and to the two parameters, which were taken by value
    // and so belong to this frame. Awaiting the loop keeps the frame alive until it ends; the
    // consumer itself must outlive it too.
    co_await asio::co_spawn(strand, reconnect_loop(*this, feed_tx, shutdown_rx), asio::use_awaitable);
}

} // namespace pelloran_core
