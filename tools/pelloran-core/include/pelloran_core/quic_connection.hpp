#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "pelloran_core/quic_transport_defaults.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

using QuicStreamId = std::int64_t;

// What a client connection asks of its peer and of itself. Each limit starts from its one
// default in quic_transport_defaults.hpp (where the reasons for the numbers are); the alert
// session sets the idle timeout and the stream gap limit from its own options, whose defaults
// are the same ones.
struct QuicConnectionSettings {
    std::string server_name;
    std::string alpn;
    std::chrono::milliseconds idle_timeout = quic_transport_defaults::idle_timeout;
    std::chrono::milliseconds keep_alive = quic_transport_defaults::keep_alive;
    std::chrono::milliseconds stream_gap_limit = quic_transport_defaults::stream_gap_limit;
    std::uint64_t connection_window = quic_transport_defaults::connection_window;
    std::uint64_t stream_window = quic_transport_defaults::stream_window;
    std::uint64_t control_stream_window = quic_transport_defaults::control_stream_window;
    std::uint64_t max_server_streams = quic_transport_defaults::max_server_streams;
};

// How many streams are held in memory: a long feed must leave these flat.
struct QuicStreamCounts {
    // Streams the engine keeps state for.
    std::size_t tracked = 0;
    // Server streams QUIC announced and has not closed (and so still keeps).
    std::size_t held_by_quic = 0;
    // Server streams QUIC has closed and let go of so far.
    std::uint64_t closed_by_quic = 0;
};

// One QUIC client connection (ngtcp2 with GnuTLS) driven from Boost.Asio: a UDP socket bound to
// the server address's family, a timer set from ngtcp2's expiry, everything on one strand. The
// application sees streams and bytes. Operations may be awaited from any executor; from the
// connection's own strand they run without a hop. Each wait is cancellable, and `interrupt`
// ends every pending and later wait at once.
//
// A wait on the server can be given a time limit: the call fails with a text that names what
// did not happen once it has waited that long. The keep-alive ping keeps a connection whose
// server still answers at the QUIC level from ever reaching the idle timeout, so without a limit
// such a server can hold a wait for as long as it likes.
//
// Destroying the object releases the connection: an established one is closed with code 0, a
// half-open one is dropped.
class QuicConnection {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    class Impl;

    // Binds the local endpoint and sends the first handshake packet. Fails with the operating
    // system's or the TLS/QUIC library's text when the endpoint, the credentials or the
    // connection cannot be set up.
    static quorvalin_common::Result<QuicConnection>
    connect(Strand strand, const boost::asio::ip::udp::endpoint& server, QuicConnectionSettings settings);

    QuicConnection(QuicConnection&&) noexcept;
    QuicConnection& operator=(QuicConnection&&) noexcept;
    ~QuicConnection();

    // Completes once the handshake is confirmed, the certificate verified and the negotiated
    // application protocol checked; fails with the connection's error, or once `limit` has passed.
    boost::asio::awaitable<quorvalin_common::Result<void>>
    handshake(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

    boost::asio::awaitable<quorvalin_common::Result<QuicStreamId>> open_bidi_stream();

    // Completes when every byte has been handed to QUIC (or fails once `limit` has passed); the
    // bytes are kept until the peer acknowledges them.
    boost::asio::awaitable<quorvalin_common::Result<void>>
    write(QuicStreamId stream, std::string bytes,
          std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

    // Up to `out.size()` bytes as soon as any are there; 0 once the stream has finished. Fails
    // when no byte has come within `limit`.
    boost::asio::awaitable<quorvalin_common::Result<std::size_t>>
    read_some(QuicStreamId stream, std::span<std::uint8_t> out,
              std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

    // Exactly `out.size()` bytes, or an error (finished early, reset, connection lost, or no byte
    // within `limit`: the limit holds for each wait for more, as for a stalled stream).
    boost::asio::awaitable<quorvalin_common::Result<void>>
    read_exact(QuicStreamId stream, std::span<std::uint8_t> out,
               std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

    // Without a wait, on the connection's strand only: exactly `out.size()` bytes when that many
    // have arrived (true); otherwise nothing is taken (false) and a read says why.
    bool take_exact(QuicStreamId stream, std::span<std::uint8_t> out);

    // Without a wait, on the connection's strand only: the next `size` bytes as a text of their
    // own when that many have arrived; none, and nothing taken, when fewer have (or the stream
    // cannot be read: a read says why). Bytes that are all the stream holds, as a short
    // message's mostly are, come in the buffer they arrived in, not copied.
    std::optional<std::string> take_text(QuicStreamId stream, std::size_t size);

    // The next unidirectional stream the server opened, strictly in stream-id order. No limit:
    // waiting here is waiting for the next message.
    boost::asio::awaitable<quorvalin_common::Result<QuicStreamId>> accept_uni_stream();
    // The same without a wait, on the connection's strand only: the next stream when it is there
    // already; none when the waiting accept is needed (to wait, or to say what went wrong).
    std::optional<QuicStreamId> take_uni_stream();

    // The application is done with the stream: unread bytes are dropped (and their flow-control
    // credit returned), the server is asked to stop sending, and once QUIC has finished with it
    // the server may open one more.
    void release_stream(QuicStreamId stream);

    // Bytes arriving on the stream from now on are dropped, with their credit returned.
    void discard_incoming(QuicStreamId stream);

    // Every pending and later wait fails at once; close and release still work.
    void interrupt();

    // Calls `interrupt` for as long as the connection exists, and nothing after: for a task
    // that may outlive this handle.
    class Interrupter {
    public:
        void operator()() const;

    private:
        friend class QuicConnection;
        std::weak_ptr<Impl> impl_;
    };
    Interrupter interrupter() const;

    // Closes with an application error code and reason; later operations fail.
    boost::asio::awaitable<void> close(std::uint64_t app_error_code, std::string reason);

    // To be called on the connection's strand.
    QuicStreamCounts stream_counts() const;

    const boost::asio::ip::udp::endpoint& remote_endpoint() const;
    const Strand& strand() const;

private:
    explicit QuicConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// "203.0.113.7:4433" or "[2001:db8::1]:4433".
std::string format_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

// "30 s" or "300 ms": a time limit as the errors state it.
std::string format_duration(std::chrono::steady_clock::duration duration);

} // namespace pelloran_core
