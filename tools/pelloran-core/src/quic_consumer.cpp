#include "pelloran_core/quic_consumer.hpp"

#include "pelloran_core/reconnect_loop.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "detached_answer.hpp"
#include "pelloran_core/quic_connection.hpp"
#include "pelloran_core/server_message.hpp"
#include "pelloran_core/server_message_event.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/masked_url.hpp"
#include "quorvalin_common/url_port.hpp"
#include "quorvalin_common/utf8.hpp"

namespace pelloran_core {

namespace asio = boost::asio;
namespace log = quorvalin_common::log;
namespace utf8 = quorvalin_common::utf8;
using asio::ip::udp;
using quorvalin_common::Error;
using quorvalin_common::fail;
using quorvalin_common::Result;

namespace {

constexpr std::string_view log_target = quic_consumer_log_target;
constexpr std::string_view scheme = "quic://";
constexpr std::string_view success_marker = "\"ok\"";
constexpr std::string_view stop_reason = "shutdown";
constexpr ServerMessageLog quic_message_log{log_target, "QUIC alert: received NewsContext for ",
                                            "QUIC alert: status connected="};

// The URL as errors may show it: a password written into it is masked, and the parts that
// errors quote are cut from this text the same way as from the real one.
struct ShownUrl {
    std::string rest;
    std::string host;
    std::string port;

    explicit ShownUrl(std::string_view url)
    {
        std::string masked = quorvalin_common::masked_url(url);
        rest = masked.rfind(scheme, 0) == 0 ? masked.substr(scheme.size()) : masked;
        const auto colon = rest.rfind(':');
        host = colon == std::string::npos ? rest : rest.substr(0, colon);
        port = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
    }
};

// A port as a QUIC URL writes it: an unsigned 16-bit decimal number with an optional leading
// "+", and not 0, which no server can be reached on. On refusal, the reason as the URL's error
// words it.
struct PortReading {
    std::optional<unsigned short> port;
    std::string_view refusal;
};

PortReading read_port(std::string_view text)
{
    if (text.empty()) {
        return {std::nullopt, "cannot parse integer from empty string"};
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const quorvalin_common::PortReading reading = quorvalin_common::read_port(digits);
    switch (reading.fault) {
    case quorvalin_common::PortFault::none: return {reading.port, {}};
    case quorvalin_common::PortFault::too_large:
        return {std::nullopt, "number too large to fit in target type"};
    case quorvalin_common::PortFault::zero:
        return {std::nullopt, quorvalin_common::port_fault_text(quorvalin_common::PortFault::zero)};
    case quorvalin_common::PortFault::empty: // a lone "+"
    case quorvalin_common::PortFault::not_a_number: break;
    }
    return {std::nullopt, "invalid digit found in string"};
}

// A socket address's port is digits only, with no sign.
std::optional<unsigned short> socket_address_port(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        return std::nullopt;
    }
    return read_port(text).port;
}

std::optional<udp::endpoint> literal_socket_address(std::string_view rest)
{
    boost::system::error_code ec;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto address = asio::ip::make_address_v6(std::string(rest.substr(1, close - 1)), ec);
        const auto port = socket_address_port(rest.substr(close + 2));
        if (ec || !port) {
            return std::nullopt;
        }
        return udp::endpoint(address, *port);
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto address = asio::ip::make_address_v4(std::string(rest.substr(0, colon)), ec);
    const auto port = socket_address_port(rest.substr(colon + 1));
    if (ec || !port) {
        return std::nullopt;
    }
    return udp::endpoint(address, *port);
}

// How many bytes from `i` on are ASCII. A feed's messages mostly are, through and through, and
// eight of them are checked at once: byte by byte the check cost as much as a fifth of reading
// the message.
std::size_t ascii_run(std::string_view text, std::size_t i)
{
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    const std::size_t start = i;
    while (text.size() - i >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & high_bits) != 0) {
            break;
        }
        i += sizeof word;
    }
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
    }
    return i - start;
}

// Where the first invalid UTF-8 sequence starts, and how long it is.
std::optional<std::string> utf8_error(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            i += ascii_run(text, i);
            continue;
        }
        const utf8::Scan at = utf8::scan(text, i);
        if (at.cut) {
            return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        }
        if (at.length == 0 || at.good < at.length) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                               at.length == 0 ? 1 : at.good, i);
        }
        i += at.length;
    }
    return std::nullopt;
}

std::string json_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += fmt::format("\\u{:04x}", c);
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::uint32_t big_endian(const std::array<std::uint8_t, 4>& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::span<std::uint8_t> bytes_of(std::string& s)
{
    return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

// What the system resolver answered for one host: its first address, or its error text.
struct Lookup {
    std::string error;
    std::optional<udp::endpoint> first;
};

Lookup blocking_lookup(const std::string& host, unsigned short port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        return {gai_strerror(rc), std::nullopt};
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            udp::endpoint endpoint;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            return {{}, endpoint};
        }
    }
    return {};
}

// The resolver's call blocks and cannot be interrupted, so it runs on a thread of its own that
// nobody waits for: a stop that cancels this wait ends it at once, and the thread ends whenever
// the resolver answers, its answer dropped. (A lookup on the runtime's own resolver thread would
// hold up the runtime's end instead.)
asio::awaitable<Lookup> look_up(std::string host, unsigned short port)
{
    const auto executor = co_await asio::this_coro::executor;
    DetachedAnswer<Lookup> lookup(executor);
    if (const std::error_code failed = lookup.open()) {
        co_return Lookup{fmt::format("cannot wait for the resolver: {}", failed.message()), std::nullopt};
    }
    try {
        lookup.start([host = std::move(host), port] { return blocking_lookup(host, port); });
    } catch (const std::system_error& e) {
        co_return Lookup{e.what(), std::nullopt};
    }
    auto waiting = lookup.wait();
    auto waited = co_await std::move(waiting);
    if (!waited.answer) {
        co_return Lookup{"the lookup ended without an answer", std::nullopt};
    }
    co_return std::move(*waited.answer);
}

// What the main loop gave back, two batches at most: the events it is done with, whose rows
// the session reads its next messages into. Two, because the next batch comes back while the
// session is still using the last one; a third is released by the channel as before.
class GivenBack {
public:
    // An event of one of the batches that holds a row; null when none is left.
    FeedEvent* take_row()
    {
        for (std::size_t i = 0; i < batches_.size(); ++i) {
            std::vector<FeedEvent>& batch = batches_[i];
            while (!batch.empty()) {
                if (std::holds_alternative<FeedEvent::Row>(batch.back().value)) {
                    from_ = i;
                    return &batch.back();
                }
                batch.pop_back();
            }
        }
        return nullptr;
    }
    // The event `take_row` gave is used up.
    void used() { batches_[from_].pop_back(); }
    // Where the channel puts the next batch given back: an empty one of the two, or, both still
    // in use, one that is not, which makes the channel release that batch instead.
    std::vector<FeedEvent>& room() { return batches_[0].empty() ? batches_[0] : batches_[1]; }

private:
    std::array<std::vector<FeedEvent>, 2> batches_;
    std::size_t from_ = 0;
};

// One session, on the connection's strand.
class Session {
public:
    Session(const std::optional<std::string>& api_key, const QuicConsumerOptions& options,
            FeedSender& feed_tx, ShutdownReceiver& shutdown)
        : api_key_(api_key), options_(options), feed_tx_(feed_tx), shutdown_(shutdown)
    {
    }

    asio::awaitable<Result<void>> run(QuicTarget target)
    {
        // The connection shares the session's strand when it has one, so its operations need
        // no hop.
        const auto executor = co_await asio::this_coro::executor;
        const auto* own = executor.target<QuicConnection::Strand>();
        const QuicConnection::Strand strand = own ? *own : asio::make_strand(executor);
        QuicConnectionSettings settings;
        settings.server_name = target.server_name;
        settings.alpn = std::string(quic_alert_alpn);
        settings.idle_timeout = options_.idle_timeout;
        settings.stream_gap_limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(options_.stalled_stream_limit);
        auto connected = QuicConnection::connect(strand, target.address, settings);
        if (!connected) {
            co_return fail(std::move(connected).error());
        }
        QuicConnection conn = std::move(*connected);

        // Every wait of the connection ends the moment a stop is requested, so no server can
        // hold the program's shutdown: the handshake, the reply, a stalled stream alike.
        auto session_over =
            std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
        asio::co_spawn(strand, watch_for_stop(shutdown_, session_over, conn.interrupter()), asio::detached);
        struct Unwatch {
            std::shared_ptr<asio::steady_timer> over;
            ~Unwatch() { over->cancel(); }
        } unwatch{session_over};

        co_return co_await on_connection(conn);
    }

private:
    static asio::awaitable<void> watch_for_stop(ShutdownReceiver& shutdown,
                                                std::shared_ptr<asio::steady_timer> session_over,
                                                QuicConnection::Interrupter interrupt)
    {
        using namespace asio::experimental::awaitable_operators;
        auto stop = shutdown.async_wait_stop(asio::as_tuple(asio::use_awaitable));
        auto over = session_over->async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = std::move(stop) || std::move(over);
        auto woken = co_await std::move(first);
        if (woken.index() == 0 && !std::get<0>(std::get<0>(woken))) {
            interrupt();
        }
    }

    asio::awaitable<Result<void>> on_connection(QuicConnection& conn)
    {
        if (shutdown_.stop_requested()) {
            co_return Result<void>{};
        }
        auto handshaking = conn.handshake(options_.connect_limit);
        auto handshake = co_await std::move(handshaking);
        if (shutdown_.stop_requested()) {
            // A stop while connecting leaves no trace; the half-open connection is dropped.
            co_return Result<void>{};
        }
        if (!handshake) {
            co_return fail(std::move(handshake).error());
        }
        log::info(log_target, "QUIC alerts: connected to {}", format_endpoint(conn.remote_endpoint()));

        auto control = co_await conn.open_bidi_stream();
        if (!control) {
            auto ending = stopped_or(conn, std::move(control).error());
            co_return co_await std::move(ending);
        }
        control_ = *control;
        auto writing = conn.write(control_, quic_auth_line(api_key_), options_.control_stream_limit);
        if (auto written = co_await std::move(writing); !written) {
            auto ending = stopped_or(conn, std::move(written).error());
            co_return co_await std::move(ending);
        }
        auto reply = co_await read_reply(conn);
        if (!reply) {
            auto ending = stopped_or(conn, std::move(reply).error());
            co_return co_await std::move(ending);
        }
        // Nothing after the reply line is ever read; it must not hold flow-control credit.
        conn.discard_incoming(control_);
        if (auto bad = utf8_error(*reply)) {
            co_return fail(std::move(*bad));
        }
        if (reply->find(success_marker) == std::string::npos) {
            co_return fail(fmt::format("QUIC auth failed: {}", *reply));
        }
        log::info(log_target, "QUIC alerts: authenticated");
        FeedEvent connected = FeedEvent::Connected{};
        auto handing = hand_over(std::move(connected));
        co_await std::move(handing);

        for (;;) {
            if (shutdown_.stop_requested()) {
                log::info(log_target, "QUIC alerts: shutdown signal");
                co_await close_for_stop(conn);
                co_return Result<void>{};
            }
            // The one wait on the server without a limit: a feed may be quiet for as long as the
            // market is, and a server that has gone is found by the keep-alive ping (its idle
            // timeout, or its port refusing the ping, ends this wait).
            // A stream that is there already is taken without the waiting accept.
            Result<QuicStreamId> stream = QuicStreamId{-1};
            if (const auto ready = conn.take_uni_stream()) {
                stream = *ready;
            } else {
                stream = co_await conn.accept_uni_stream();
            }
            if (shutdown_.stop_requested()) {
                // A stop that comes with a stream wins: the stream is not read.
                if (stream) {
                    conn.release_stream(*stream);
                }
                continue;
            }
            if (!stream) {
                const std::string text = stream.error().message();
                log::error(log_target, "QUIC alert: uni stream accept error: {}", text);
                co_return fail(fmt::format("QUIC uni stream error: {}", text));
            }
            co_await handle_stream(conn, *stream);
        }
    }

    // A stop that interrupted a step ends the session like a stop in the read loop; any other
    // failure is the session's error.
    asio::awaitable<Result<void>> stopped_or(QuicConnection& conn, Error error)
    {
        if (shutdown_.stop_requested()) {
            co_await close_for_stop(conn);
            co_return Result<void>{};
        }
        co_return fail(std::move(error));
    }

    // Code 0 and the reason "shutdown", the end the server sees when the user stops.
    static asio::awaitable<void> close_for_stop(QuicConnection& conn)
    {
        auto closing = conn.close(0, std::string(stop_reason));
        co_await std::move(closing);
    }

    // The whole reply is due within the limit: a server that trickles it must not take longer
    // than one that sends nothing.
    asio::awaitable<Result<std::string>> read_reply(QuicConnection& conn)
    {
        const auto limit = options_.control_stream_limit;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string reply;
        reply.reserve(256);
        std::array<std::uint8_t, 512> chunk{};
        for (;;) {
            const auto left = std::max(deadline - std::chrono::steady_clock::now(), limit.zero());
            auto n = co_await conn.read_some(control_, chunk, left);
            if (!n && std::chrono::steady_clock::now() >= deadline) {
                co_return fail(
                    fmt::format("read_line failed: the server did not answer the authentication line "
                                "within {}",
                                format_duration(limit)));
            }
            if (!n) {
                co_return fail(fmt::format("read_line failed: {}", n.error().message()));
            }
            if (*n == 0) {
                co_return fail(
                    "read_line failed: the server finished the control stream before the reply's line feed");
            }
            for (std::size_t i = 0; i < *n; ++i) {
                const char c = static_cast<char>(chunk[i]);
                if (c == '\n') {
                    co_return reply;
                }
                reply.push_back(c);
                if (reply.size() > quic_max_reply_length) {
                    co_return fail("Response too large");
                }
            }
        }
    }

    asio::awaitable<void> handle_stream(QuicConnection& conn, QuicStreamId stream)
    {
        const auto stall = options_.stalled_stream_limit;
        std::array<std::uint8_t, 4> prefix{};
        bool prefixed = conn.take_exact(stream, prefix);
        if (!prefixed) {
            prefixed = (co_await conn.read_exact(stream, prefix, stall)).ok();
        }
        if (!prefixed) {
            conn.release_stream(stream);
            co_return;
        }
        const std::uint32_t length = big_endian(prefix);
        if (length > quic_max_message_length) {
            log::feed_warn(log_target, "QUIC alert: payload too large: {} bytes", length);
            conn.release_stream(stream);
            co_return;
        }
        // A payload that has all arrived is taken as it lies; the rest is waited for in a buffer
        // of exactly its size.
        std::optional<std::string> arrived = conn.take_text(stream, length);
        bool complete = arrived.has_value();
        std::string payload = complete ? std::move(*arrived) : std::string(length, '\0');
        if (!complete) {
            complete = (co_await conn.read_exact(stream, bytes_of(payload), stall)).ok();
        }
        // Bytes behind the payload are not read; the server may open the next stream.
        conn.release_stream(stream);
        if (!complete) {
            co_return;
        }
        switch (deliver(payload)) {
        case Delivery::done: break;
        case Delivery::ping: {
            // A failed pong shows as a broken connection at the next wait; one that the server
            // leaves no room for is given up, so that the feed goes on.
            auto ponging = conn.write(control_, std::string(quic_pong_line), options_.control_stream_limit);
            (void)co_await std::move(ponging);
            break;
        }
        case Delivery::wait_for_room: {
            auto handing = hand_over(std::move(*in_hand_));
            drop_in_hand();
            co_await std::move(handing);
            break;
        }
        }
    }

    enum class Delivery { done, ping, wait_for_room };

    // Reads one payload into an event and hands it into the channel while it has room: what is
    // left to do. Nearly every message is a row, read where it is handed on from, so it is moved
    // once on its way into the channel; a text read so is valid UTF-8, and any other is checked
    // first, as every message is.
    Delivery deliver(std::string_view payload)
    {
        in_hand_ = &row_event();
        AlertRow& row = std::get<FeedEvent::Row>(in_hand_->value).row;
        if (!parse_alert_message(payload, row)) {
            if (auto bad = utf8_error(payload)) {
                log::debug(log_target, "QUIC alert: invalid UTF-8: {}", *bad);
                return Delivery::done;
            }
            auto message = parse_server_message(payload);
            if (!message) {
                log::feed_warn(log_target, "QUIC alert: failed to parse message: {} - {}",
                               message.error().text(), payload);
                return Delivery::done;
            }
            std::optional<FeedEvent> other = to_feed_event(std::move(*message), quic_message_log);
            if (!other) {
                return Delivery::ping;
            }
            // A given-back row that this message was not read into stays for the next one.
            event_ = std::move(*other);
            in_hand_ = &event_;
        }
        // The hand-over's own wait (and the event's moves into it) are for a full channel.
        if (feed_tx_.try_send(*in_hand_, given_back_.room()) == TrySend::full) {
            return Delivery::wait_for_room;
        }
        drop_in_hand();
        return Delivery::done;
    }

    // An event holding a row to read the next message into: one that the main loop gave back
    // (the rows that leave the table and the ones it never took), whose texts keep their
    // storage, so that a busy feed's rows are read without allocating; a new one when none is
    // left.
    FeedEvent& row_event()
    {
        if (FeedEvent* event = given_back_.take_row()) {
            return *event;
        }
        event_.value.emplace<FeedEvent::Row>();
        return event_;
    }

    // The event in hand has been handed on.
    void drop_in_hand()
    {
        if (in_hand_ != &event_) {
            given_back_.used();
        }
    }

    // Waits for room in the channel, but never past a stop; a closed channel drops the event.
    asio::awaitable<void> hand_over(FeedEvent event)
    {
        auto sending = feed_tx_.send(std::move(event), shutdown_);
        (void)co_await std::move(sending);
    }

    const std::optional<std::string>& api_key_;
    const QuicConsumerOptions& options_;
    FeedSender& feed_tx_;
    ShutdownReceiver& shutdown_;
    QuicStreamId control_ = -1;
    // The message in hand when no given-back row is left. Kept here, not in the stream's
    // coroutine frame, which then stays small enough for Asio to reuse: a frame that held a row
    // was allocated for every message.
    FeedEvent event_{std::in_place_type<FeedEvent::Row>};
    GivenBack given_back_;
    // The event `deliver` read into: `event_` or one of `given_back_`.
    FeedEvent* in_hand_ = &event_;
};

} // namespace

asio::awaitable<Result<QuicTarget>> parse_quic_url(std::string url)
{
    if (url.size() < scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
        co_return fail("QUIC URL must start with quic://");
    }
    const std::string_view rest = std::string_view(url).substr(scheme.size());
    if (auto literal = literal_socket_address(rest)) {
        co_return QuicTarget{*literal, literal->address().to_string()};
    }
    const ShownUrl shown(url);
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        co_return fail(fmt::format("QUIC URL must include port: {}", shown.rest));
    }
    std::string host(rest.substr(0, colon));
    const PortReading port = read_port(rest.substr(colon + 1));
    if (!port.port) {
        co_return fail(fmt::format("Invalid port '{}': {}", shown.port, port.refusal));
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        co_return QuicTarget{udp::endpoint(address, *port.port), std::move(host)};
    }
    auto looking = look_up(host, *port.port);
    const Lookup found = co_await std::move(looking);
    if (!found.error.empty()) {
        co_return fail(fmt::format("DNS resolution failed for '{}': {}", shown.host, found.error));
    }
    if (!found.first) {
        co_return fail(fmt::format("No addresses found for '{}'", shown.host));
    }
    co_return QuicTarget{*found.first, std::move(host)};
}

std::string quic_auth_line(const std::optional<std::string>& api_key)
{
    return fmt::format("{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n", json_escaped(api_key.value_or("")));
}

asio::awaitable<Result<void>> QuicConsumer::connect_and_receive(FeedSender& feed_tx,
                                                                ShutdownReceiver& shutdown_rx) const
{
    // A lookup that the resolver never answers must not hold up a stop: the set-up is given up
    // when one is requested, leaving no trace, as in the handshake.
    using namespace asio::experimental::awaitable_operators;
    auto parsing = parse_quic_url(url_);
    auto stop = shutdown_rx.wait_stop();
    auto first = std::move(parsing) || std::move(stop);
    auto parsed = co_await std::move(first);
    if (parsed.index() == 1) {
        co_return Result<void>{};
    }
    auto& target_address = std::get<0>(parsed);
    if (!target_address) {
        co_return fail(std::move(target_address).error());
    }
    Session session(api_key_, options_, feed_tx, shutdown_rx);
    auto running = session.run(std::move(*target_address));
    co_return co_await std::move(running);
}

constexpr ReconnectLoopTexts quic_loop_texts{log_target, "Shutdown requested, stopping QUIC alert consumer",
                                             "QUIC alert error: ", "Reconnecting to QUIC alerts..."};

asio::awaitable<void> QuicConsumer::run(FeedSender feed_tx, ShutdownReceiver shutdown_rx) const
{
    const auto executor = co_await asio::this_coro::executor;
    // Each session on a strand of its own, which its connection shares.
    auto session = [&] {
        return asio::co_spawn(asio::make_strand(executor), connect_and_receive(feed_tx, shutdown_rx),
                              asio::use_awaitable);
    };
    co_await run_reconnect_loop(session, feed_tx, shutdown_rx, options_.reconnect_pause, quic_loop_texts);
}

} // namespace pelloran_core
