#pragma once

// The state of one QUIC client connection, shared by the sources that drive it: the engine
// (quic_connection.cpp: set-up, waiting, the wire, failures and the handle) and the stream
// bookkeeping (quic_streams.cpp). Beside it, each a type of its own: the TLS session
// (quic_tls_session.hpp) and one stream's state (quic_stream.hpp).

#include "pelloran_core/quic_connection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quic_stream.hpp"
#include "quic_tls_session.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

namespace asio = boost::asio;
using asio::ip::udp;
using quorvalin_common::Error;
using quorvalin_common::fail;
using quorvalin_common::Result;

constexpr std::uint64_t nanoseconds_per_millisecond = 1'000'000;
constexpr std::size_t datagram_buffer_size = 65'536;
// The first server-initiated unidirectional stream; later ones follow every fourth id.
constexpr QuicStreamId first_server_uni_stream = 3;
constexpr std::uint8_t tls_alert_no_application_protocol = 120;

inline ngtcp2_tstamp now_ns()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

inline void random_bytes(std::uint8_t* data, std::size_t length)
{
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, length) != 0) {
        // The connection ids and tokens only need to be unpredictable to outsiders; GnuTLS's
        // generator failing is not something to carry on from.
        std::abort();
    }
}

inline bool is_server_uni(QuicStreamId id)
{
    return (id & 0x3) == 0x3;
}

class QuicConnection::Impl : public std::enable_shared_from_this<Impl> {
public:
    using Duration = std::chrono::steady_clock::duration;

    Impl(Strand strand, udp::endpoint remote, QuicConnectionSettings settings)
        : strand_(std::move(strand)), socket_(strand_), remote_(std::move(remote)), timer_(strand_),
          wake_(strand_), gap_timer_(strand_), limit_timer_(strand_), settings_(std::move(settings))
    {
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
    }

    // The connection goes before the TLS session it uses (a member, freed after this body).
    ~Impl()
    {
        if (conn_) {
            ngtcp2_conn_del(conn_);
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Result<void> start();

    // The public operations, run on the strand.
    static asio::awaitable<Result<void>> handshake(std::shared_ptr<Impl> self, std::optional<Duration> limit);
    static asio::awaitable<Result<QuicStreamId>> open_bidi(std::shared_ptr<Impl> self);
    static asio::awaitable<Result<void>> write(std::shared_ptr<Impl> self, QuicStreamId id, std::string bytes,
                                               std::optional<Duration> limit);
    static asio::awaitable<Result<std::size_t>> read_some(std::shared_ptr<Impl> self, QuicStreamId id,
                                                          std::span<std::uint8_t> out,
                                                          std::optional<Duration> limit);
    static asio::awaitable<Result<QuicStreamId>> accept_uni(std::shared_ptr<Impl> self);
    static asio::awaitable<void> close(std::shared_ptr<Impl> self, std::uint64_t code, std::string reason);

    // Without a wait, for an application that is on the strand: bytes that have arrived on the
    // stream (0 when none, or when the stream cannot be read: the waiting read says why), and
    // the next server stream when it is there.
    std::size_t take_buffered(QuicStreamId id, std::span<std::uint8_t> out);
    bool take_exact(QuicStreamId id, std::span<std::uint8_t> out);
    std::optional<std::string> take_text(QuicStreamId id, std::size_t size);
    std::optional<QuicStreamId> take_next_uni();

    void release(QuicStreamId id);
    void discard(QuicStreamId id);
    void interrupt_waits();
    QuicStreamCounts stream_counts() const;
    // The owner let go: close an established connection politely, drop a half-open one.
    void abandon();

    // Runs `op` on the connection's strand and resumes the caller on its own executor.
    template <class T>
    static asio::awaitable<T> on_strand(std::shared_ptr<Impl> self, asio::awaitable<T> op)
    {
        if (self->strand_.running_in_this_thread()) {
            co_return co_await std::move(op);
        }
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(self->strand_, std::move(op), asio::use_awaitable);
        } else {
            // co_spawn needs a default-constructible result; a Result is not one.
            auto wrapped = as_optional(std::move(op));
            auto result = co_await asio::co_spawn(self->strand_, std::move(wrapped), asio::use_awaitable);
            co_return std::move(*result);
        }
    }
    template <class T>
    static asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op)
    {
        co_return co_await std::move(op);
    }

    template <class F>
    void run_on_strand(F&& f)
    {
        if (strand_.running_in_this_thread()) {
            f();
        } else {
            asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
        }
    }

    Strand strand_;
    udp::socket socket_;
    udp::endpoint remote_;

private:
    using Stream = QuicStream;

    enum class Phase { handshaking, established, closed };

    Result<void> set_up_connection();

    Stream& stream(QuicStreamId id);
    Stream* find(QuicStreamId id);
    Stream* callback_stream(QuicStreamId id);
    void consume(Stream& s, std::size_t n);
    // Bytes the application has taken: the server may send as many more.
    void credit(Stream& s, std::size_t n);
    void return_stream_credit(Stream& s);
    void forget_if_done(QuicStreamId id);

    void notify() { wake_.cancel(); }
    asio::awaitable<bool> wait(); // false when the wait itself was cancelled
    std::optional<Error> wait_blocker() const;

    class WaitLimit;
    void arm_limit_timer(std::chrono::steady_clock::time_point deadline);
    void on_limit_timer();

    void on_datagram(const std::uint8_t* data, std::size_t length);
    void on_expiry();
    std::chrono::milliseconds idle_timeout_in_force() const;
    void flush();
    void schedule_flush();
    bool send_datagram(const std::uint8_t* data, std::size_t length);
    void rearm_timer();
    void check_gap();

    void lose(std::string message);
    void refused();
    void fail_with_close(std::string message, const ngtcp2_connection_close_error& ccerr);
    void fail_library(int liberr);
    void fail_tls();
    void shut_down_io();

    static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> timer_loop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> wait_writable(std::shared_ptr<Impl> self);

    // ngtcp2 callbacks
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t length, void* user, void*);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                               void* user, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                               void* user, void*);
    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user,
                        void*);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_handshake_confirmed(ngtcp2_conn*, void* user);
    static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                    void* user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*);
    static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

    asio::steady_timer timer_;
    asio::steady_timer wake_;
    asio::steady_timer gap_timer_;
    // When each limited wait runs out. One timer, set for the earliest, wakes every waiter, and
    // each waiter checks its own limit: so a limit costs no timer of its own, and nothing is left
    // to fire into an operation that has ended.
    std::multiset<std::chrono::steady_clock::time_point> limits_;
    asio::steady_timer limit_timer_;
    std::chrono::steady_clock::time_point armed_limit_ = std::chrono::steady_clock::time_point::max();
    QuicConnectionSettings settings_;
    udp::endpoint local_;

    ngtcp2_crypto_conn_ref conn_ref_{};
    QuicTlsSession tls_;
    ngtcp2_conn* conn_ = nullptr;

    Phase phase_ = Phase::handshaking;
    std::optional<Error> error_;
    bool interrupted_ = false;
    bool handshake_confirmed_ = false;
    bool stateless_reset_ = false;
    bool flush_scheduled_ = false;
    bool waiting_writable_ = false;
    bool tx_progress_ = false;
    std::vector<std::uint8_t> pending_datagram_;
    std::vector<std::uint8_t> tx_buffer_ = std::vector<std::uint8_t>(datagram_buffer_size);
    std::chrono::steady_clock::time_point armed_expiry_ = std::chrono::steady_clock::time_point::max();

    std::map<QuicStreamId, Stream> streams_;
    // Entries of forgotten streams, kept for the next streams (no more than the limit).
    static constexpr std::size_t spare_stream_limit = 128;
    std::vector<std::map<QuicStreamId, Stream>::node_type> spare_streams_;
    QuicStreamId next_uni_ = first_server_uni_stream;
    bool gap_timer_armed_ = false;
    bool gap_expired_ = false;
    std::uint64_t server_streams_opened_ = 0;
    std::uint64_t server_streams_closed_ = 0;
};

// One operation's time limit. It starts counting at the operation's first wait (an operation
// that needs none costs nothing) and is given back when the operation ends, however it ends.
class QuicConnection::Impl::WaitLimit {
public:
    WaitLimit(Impl& impl, std::optional<Duration> limit) : impl_(impl), limit_(limit) {}
    ~WaitLimit()
    {
        // The timer is left as it is: should it fire for this limit, it only wakes the waiters
        // once for nothing.
        if (deadline_) {
            impl_.limits_.erase(*deadline_);
        }
    }
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;

    // Asked before each wait: true once the limit has run out.
    bool run_out()
    {
        if (!limit_) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!deadline_) {
            deadline_ = impl_.limits_.insert(now + *limit_);
            impl_.arm_limit_timer(**deadline_);
        }
        return now >= **deadline_;
    }

    // "30 s", "300 ms": the limit as its error states it.
    std::string text() const { return limit_ ? format_duration(*limit_) : std::string(); }

private:
    Impl& impl_;
    std::optional<Duration> limit_;
    std::optional<std::multiset<std::chrono::steady_clock::time_point>::iterator> deadline_;
};

} // namespace pelloran_core
