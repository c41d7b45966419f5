/*
 * Runs the client side of a QUIC connection over one connected UDP socket, using ngtcp2 with
 * GnuTLS. Starting it opens the socket, prepares TLS and ngtcp2, sends the first packet and spawns
 * a receive loop and a timer loop on the strand. Datagrams and expiries are fed to ngtcp2, whose
 * callbacks update the shared state, and flush writes whatever is then due. Waiting coroutines
 * sleep until notified and check their condition again. Failures end in lose, which keeps the
 * first error and closes the I/O. The handle at the end takes its waiting operations to the
 * strand.
 */
#include "quic_connection_impl.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic_error_text.hpp"

namespace pelloran_core {

// ---- set-up -------------------------------------------------------------------------------

Result<void> QuicConnection::Impl::start()
{
    boost::system::error_code ec;
    socket_.open(remote_.protocol(), ec);
    if (!ec) {
        // A connected socket picks the local address and an ephemeral port of the server's own
        // family, and lets the kernel report an unreachable port.
        socket_.connect(remote_, ec);
    }
    if (ec) {
        return fail(fmt::format("Failed to bind the local UDP endpoint: {}", ec.message()));
    }
    local_ = socket_.local_endpoint(ec);
    if (ec) {
        return fail(fmt::format("Failed to bind the local UDP endpoint: {}", ec.message()));
    }
    // send_datagram sends synchronously on the strand, so a full socket buffer must come back as
    // an error there instead of blocking the thread.
    socket_.non_blocking(true, ec);
    // Bursts of a fast feed should not be dropped by a small default buffer; best effort.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);

    // The reference is filled before TLS receives it. conn_ does not exist yet, which is why TLS
    // gets a function that looks it up at the time of the call.
    conn_ref_.get_conn = &Impl::get_conn;
    conn_ref_.user_data = this;
    if (auto r = tls_.init(settings_.server_name, settings_.alpn, conn_ref_); !r) {
        return r;
    }
    if (auto r = set_up_connection(); !r) {
        return r;
    }
    // This first flush sends the opening handshake packet and arms the expiry timer. Both loops
    // then hold a shared pointer, so the Impl lives until they have ended.
    flush();
    auto self = shared_from_this();
    asio::co_spawn(strand_, receive_loop(self), asio::detached);
    asio::co_spawn(strand_, timer_loop(self), asio::detached);
    return {};
}
// Needs the socket's addresses and an initialised tls_, so start calls it last before the first
// flush. On failure conn_ is null, which flush checks for.
Result<void> QuicConnection::Impl::set_up_connection()
{
    // Zeroed first, so callbacks not assigned below stay null. The packet protection and TLS steps
    // go to ngtcp2's own crypto helpers; stream, handshake and random-number events come to Impl.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = &Impl::on_recv_stream_data;
    callbacks.stream_open = &Impl::on_stream_open;
    callbacks.stream_close = &Impl::on_stream_close;
    callbacks.stream_reset = &Impl::on_stream_reset;
    callbacks.acked_stream_data_offset = &Impl::on_acked;
    callbacks.handshake_completed = &Impl::on_handshake_completed;
    callbacks.handshake_confirmed = &Impl::on_handshake_confirmed;
    callbacks.rand = &Impl::on_rand;
    callbacks.get_new_connection_id = &Impl::on_new_connection_id;
    callbacks.extend_max_stream_data = &Impl::on_extend_max_stream_data;
    callbacks.recv_stateless_reset = &Impl::on_stateless_reset;

    // The client makes up both connection IDs. QUIC asks for an unpredictable first destination ID
    // of at least 8 bytes and allows at most 20, so both lengths fit.
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = 18;
    scid.datalen = 17;
    random_bytes(dcid.data, dcid.datalen);
    random_bytes(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // ngtcp2 compares later timestamps with this one, so they all have to come from the same
    // clock, now_ns.
    settings.initial_ts = now_ns();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Here "local" means the bidirectional streams we open and "remote" those the server opens.
    // The server is allowed none of the latter, so their window is zero too; it may open only
    // unidirectional streams, up to max_server_streams.
    params.initial_max_stream_data_bidi_local = settings_.control_stream_window;
    params.initial_max_stream_data_bidi_remote = 0;
    params.initial_max_stream_data_uni = settings_.stream_window;
    params.initial_max_data = settings_.connection_window;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = settings_.max_server_streams;
    // ngtcp2 counts durations in nanoseconds: an idle timeout of 30,000 ms is passed as
    // 30,000,000,000.
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * nanoseconds_per_millisecond;

    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(local_.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(remote_.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

    // The last argument is the user pointer that the static callbacks cast back to Impl.
    const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail(fmt::format("Failed to start the QUIC connection: {}", ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, tls_.native_handle());
    // Zero leaves keep-alive pings off. With a keep-alive of 20 s and an idle timeout of 30 s, the
    // ping interval becomes 15 s.
    if (settings_.keep_alive.count() > 0) {
        // A ping must go out well before the idle timeout could strike.
        const auto keep_alive = std::min(settings_.keep_alive, settings_.idle_timeout / 2);
        ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive.count()) *
                                                      nanoseconds_per_millisecond);
    }
    return {};
}
// ---- waiting ------------------------------------------------------------------------------

asio::awaitable<bool> QuicConnection::Impl::wait()
{
    // as_tuple turns the wait's error into a value, which is ignored because being woken says only
    // that something may have changed. The caller must check its condition again; false means that
    // the coroutine itself was cancelled and has to stop.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

// Tells a waiter why waiting on is pointless, or nothing if it may continue. An interruption takes
// precedence over a closed connection. The stored error is copied, so several waiters can each
// report it.
std::optional<Error> QuicConnection::Impl::wait_blocker() const
{
    if (interrupted_) {
        return Error("QUIC connection interrupted");
    }
    if (phase_ == Phase::closed) {
        return error_ ? *error_ : Error("QUIC connection closed");
    }
    return std::nullopt;
}
void QuicConnection::Impl::arm_limit_timer(std::chrono::steady_clock::time_point deadline)
{
    // One timer serves the limits, set to the earliest of them. A later deadline needs no action
    // here, because on_limit_timer moves on to it.
    if (deadline >= armed_limit_ || phase_ == Phase::closed) {
        return;
    }
    armed_limit_ = deadline;
    // Moving the expiry cancels the wait for the later one; its handler sees the cancellation.
    limit_timer_.expires_at(deadline);
    // The weak pointer keeps a pending timer from holding the Impl alive.
    limit_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto impl = weak.lock(); impl && !ec) {
            impl->on_limit_timer();
        }
    });
}

void QuicConnection::Impl::on_limit_timer()
{
    // Must be reset before arming again. If the 5 s limit just fired and the next is at 8 s,
    // arm_limit_timer would otherwise see 8 >= 5 and leave the timer unset.
    armed_limit_ = std::chrono::steady_clock::time_point::max();
    // The waiters whose limit ran out find so when they wake; the timer moves on to the first
    // limit still ahead (those that ran out are gone once their waiters have woken).
    notify();
    const auto ahead = limits_.upper_bound(std::chrono::steady_clock::now());
    if (ahead != limits_.end()) {
        arm_limit_timer(*ahead);
    }
}

// Waits until on_handshake_confirmed has set the established phase. The checks run before each
// wait, so a handshake that is already complete or already lost returns without sleeping. The
// shared pointer parameter keeps the Impl alive across suspensions.
asio::awaitable<Result<void>> QuicConnection::Impl::handshake(std::shared_ptr<Impl> self,
                                                              std::optional<Duration> limit)
{
    WaitLimit within(*self, limit);
    for (;;) {
        // Tested before the phase, so an interrupted caller gets a failure even if the handshake
        // finished in the meantime.
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        if (self->phase_ == Phase::established) {
            co_return Result<void>{};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            // Also a server that answers the handshake halfway: its packets (and, once our side
            // is complete, its acknowledgements of our pings) keep the idle timeout away.
            co_return fail(fmt::format("QUIC handshake with {} not complete within {}",
                                       format_endpoint(self->remote_), within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC handshake cancelled");
        }
    }
}
void QuicConnection::Impl::interrupt_waits()
{
    // Set before notify, so the woken waiters find the reason in their checks.
    interrupted_ = true;
    notify();
}
// ---- the wire -----------------------------------------------------------------------------

namespace {

// Room for the datagrams one system call takes: a busy feed's datagrams, one message each, are
// queued faster than they are read, and a call each cost the connection's thread about a
// microsecond a message. The storage is not cleared, so only what the datagrams fill is ever
// touched.
class DatagramBatch {
public:
    static constexpr unsigned size = 16;

    // The headers point to iovecs_ of this same object, and those point into storage_. A batch
    // must therefore stay where it was built; receive_loop keeps it in its coroutine frame.
    DatagramBatch() : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(size * datagram_buffer_size))
    {
        for (unsigned i = 0; i < size; ++i) {
            iovecs_[i] = {slot(i), datagram_buffer_size};
            headers_[i].msg_hdr.msg_iov = &iovecs_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    std::uint8_t* slot(unsigned i) { return storage_.get() + std::size_t{i} * datagram_buffer_size; }
    std::size_t length(unsigned i) const { return headers_[i].msg_len; }

    // Takes what is queued on `fd`, as many as there are slots, without waiting: how many.
    unsigned receive(int fd)
    {
        // MSG_DONTWAIT makes an empty queue an immediate negative result, which becomes 0 here and
        // ends the caller's batch.
        const int got = ::recvmmsg(fd, headers_.data(), size, MSG_DONTWAIT, nullptr);
        return got > 0 ? static_cast<unsigned>(got) : 0;
    }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<iovec, size> iovecs_{};
    std::array<mmsghdr, size> headers_{};
};

} // namespace

asio::awaitable<void> QuicConnection::Impl::receive_loop(std::shared_ptr<Impl> self)
{
    DatagramBatch batch;
    while (self->phase_ != Phase::closed) {
        // Only the first datagram is awaited, into slot 0; others already queued are fetched in
        // batches without suspending. Slot 0 can be reused by them because on_datagram has
        // finished with the bytes when it returns.
        auto [ec, n] = co_await self->socket_.async_receive(asio::buffer(batch.slot(0), datagram_buffer_size),
                                                            asio::as_tuple(asio::use_awaitable));
        // shut_down_io closes the socket, which completes this wait. The error is already recorded
        // by then, so the result of the receive is not looked at.
        if (self->phase_ == Phase::closed) {
            break;
        }
        if (ec) {
            if (ec == asio::error::connection_refused) {
                self->refused();
                break;
            }
            if (ec == asio::error::operation_aborted) {
                break;
            }
            self->lose(fmt::format("UDP receive failed: {}", ec.message()));
            break;
        }
        self->on_datagram(batch.slot(0), n);
        // Take what else is queued before answering, so acknowledgements are batched.
        for (unsigned more = 0; more < 64 && self->phase_ != Phase::closed;) {
            // At most four full batches of 16 are taken, 64 datagrams, before flush gets its turn,
            // so a steady stream cannot hold back acknowledgements for good. A batch that is not
            // full shows that the queue was drained.
            const unsigned got = batch.receive(self->socket_.native_handle());
            for (unsigned i = 0; i < got && self->phase_ != Phase::closed; ++i) {
                self->on_datagram(batch.slot(i), batch.length(i));
            }
            if (got < DatagramBatch::size) {
                break;
            }
            more += got;
        }
        self->flush();
    }
}

asio::awaitable<void> QuicConnection::Impl::timer_loop(std::shared_ptr<Impl> self)
{
    while (self->phase_ != Phase::closed) {
        auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->phase_ == Phase::closed) {
            break;
        }
        // An error here is a cancelled wait: rearm_timer moved the expiry, and the next round
        // waits for the new one. Only a wait that ran to its end is passed to ngtcp2.
        if (!ec) {
            // Recorded as unarmed before on_expiry, because rearm_timer skips an expiry equal to
            // the recorded one.
            self->armed_expiry_ = std::chrono::steady_clock::time_point::max();
            self->on_expiry();
        }
    }
}

void QuicConnection::Impl::on_datagram(const std::uint8_t* data, std::size_t length)
{
    if (phase_ == Phase::closed) {
        return;
    }
    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(local_.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(remote_.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    ngtcp2_pkt_info pi{};
    // The callbacks run inside this call, so stateless_reset_ and the ALPN result may have changed
    // by the time it returns. The branches below rely on that to tell apart causes that share one
    // return code.
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, now_ns());
    if (rv == 0) {
        return;
    }
    // Tested before the plain draining case: a reset drains the connection as well, and would
    // otherwise be reported as a close by the server.
    if (rv == NGTCP2_ERR_DRAINING && stateless_reset_) {
        lose(fmt::format("the QUIC server at {} reset the connection (stateless reset)",
                         format_endpoint(remote_)));
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        lose(fmt::format("connection closed by the server: {}", describe_close(ccerr)));
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        fail_tls();
        return;
    }
    // on_handshake_completed makes the packet fail when the protocol was not agreed. The library
    // code says only that a callback failed, so the matching TLS alert is sent to the server and
    // the ALPN text is given to the user.
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE && tls_.alpn_failure()) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, tls_alert_no_application_protocol,
                                                                    nullptr, 0);
        fail_with_close(*tls_.alpn_failure(), ccerr);
        return;
    }
    // Such a packet is dropped and the connection goes on; a code that reaches the last line ends
    // it.
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_RETRY) {
        return;
    }
    fail_library(rv);
}

// Ours until the handshake is complete, then the shorter of ours and the server's, as ngtcp2
// applies them: a server may ask for less than we do.
std::chrono::milliseconds QuicConnection::Impl::idle_timeout_in_force() const
{
    auto limit = settings_.idle_timeout;
    if (ngtcp2_conn_get_handshake_completed(conn_) != 0) {
        const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
        // Zero means that the server announces no idle timeout, so ours stands. With 30 s here and
        // 10 s from the server, the result is 10 s.
        if (remote != nullptr && remote->max_idle_timeout > 0) {
            limit = std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::nanoseconds(remote->max_idle_timeout)));
        }
    }
    return limit;
}

void QuicConnection::Impl::on_expiry()
{
    if (phase_ == Phase::closed) {
        return;
    }
    // Lets ngtcp2 act on the timers that are due, such as loss detection or a keep-alive. It sends
    // nothing itself; the flush at the end writes the resulting packets.
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // ngtcp2's own bound on a handshake that does not complete (its default, which we keep),
        // far inside the idle timeout.
        lose(fmt::format("QUIC handshake with {} not complete within {}", format_endpoint(remote_),
                         format_duration(std::chrono::nanoseconds(NGTCP2_DEFAULT_HANDSHAKE_TIMEOUT))));
        return;
    }
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        const auto limit = format_duration(idle_timeout_in_force());
        if (phase_ == Phase::handshaking) {
            lose(fmt::format("QUIC handshake timed out: no answer from {} within {}",
                             format_endpoint(remote_), limit));
        } else {
            lose(fmt::format("QUIC connection timed out: nothing from {} for {}", format_endpoint(remote_),
                             limit));
        }
        return;
    }
    if (rv != 0) {
        fail_library(rv);
        return;
    }
    flush();
}

// Gathers requests: several calls before the posted handler runs lead to one flush.
void QuicConnection::Impl::schedule_flush()
{
    if (flush_scheduled_) {
        return;
    }
    flush_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        // Cleared before flushing, so a request made during the flush posts another one instead of
        // being lost.
        self->flush_scheduled_ = false;
        self->flush();
    });
}

// False means either that the datagram was kept for later or that the connection was lost, so a
// caller that goes on must look at phase_.
bool QuicConnection::Impl::send_datagram(const std::uint8_t* data, std::size_t length)
{
    boost::system::error_code ec;
    socket_.send(asio::buffer(data, length), 0, ec);
    if (!ec) {
        return true;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::no_buffer_space) {
        // ngtcp2 already counts this packet as sent, so it is kept and sent once the socket is
        // writable. One slot is enough, because flush does nothing while waiting_writable_ is set.
        pending_datagram_.assign(data, data + length);
        if (!waiting_writable_) {
            waiting_writable_ = true;
            asio::co_spawn(strand_, wait_writable(shared_from_this()), asio::detached);
        }
        return false;
    }
    // On a connected UDP socket this error reports an earlier datagram that was turned away, not
    // the one being sent.
    if (ec == asio::error::connection_refused) {
        refused();
        return false;
    }
    lose(fmt::format("UDP send failed: {}", ec.message()));
    return false;
}

asio::awaitable<void> QuicConnection::Impl::wait_writable(std::shared_ptr<Impl> self)
{
    co_await self->socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    // Cleared first: with the flag still set, flush would return at once and send_datagram would
    // start no new waiter if the socket filled up again.
    self->waiting_writable_ = false;
    if (self->phase_ == Phase::closed) {
        co_return;
    }
    std::vector<std::uint8_t> datagram;
    // Swapped out because send_datagram may assign pending_datagram_ anew, which must not
    // overwrite the bytes it is reading from.
    datagram.swap(self->pending_datagram_);
    if (!datagram.empty() && !self->send_datagram(datagram.data(), datagram.size())) {
        co_return;
    }
    self->flush();
}

// Writes packets until ngtcp2 has nothing to send, the socket is full or the packet cap is
// reached, then rearms the timer. It may be called at any time on the strand: a closed connection,
// a missing conn_ or a pending datagram makes it return.
void QuicConnection::Impl::flush()
{
    if (phase_ == Phase::closed || !conn_ || waiting_writable_) {
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ns();
    // A stream held back by flow control in an earlier flush gets another try, since its window
    // may have grown since.
    for (auto& [id, s] : streams_) {
        if (s.send == Stream::Send::blocked) {
            s.send = Stream::Send::open;
        }
    }
    std::vector<ngtcp2_vec> vec;
    // Only finished packets count towards the cap. A round that yields none must therefore advance
    // a stream's tx_sent or take the stream out of the open state, or the loop would not end.
    for (int packets = 0; packets < 1024;) {
        Stream* pending = nullptr;
        for (auto& [id, s] : streams_) {
            if (s.send == Stream::Send::open && s.tx_sent < s.tx_end) {
                pending = &s;
                break;
            }
        }
        vec.clear();
        QuicStreamId stream_id = -1;
        if (pending) {
            stream_id = pending->id;
            // tx_base is the stream offset of the first kept chunk. With tx_base 100, chunks of 50
            // and 30 bytes and tx_sent 120, the first chunk ends at 150 and gives its last 30
            // bytes, the second all 30. ngtcp2 refers to these bytes for retransmission, so the
            // chunks must stay in place until acknowledged.
            std::uint64_t offset = pending->tx_base;
            for (const std::string& chunk : pending->tx_chunks) {
                const std::uint64_t chunk_end = offset + chunk.size();
                if (chunk_end > pending->tx_sent) {
                    const std::size_t skip =
                        static_cast<std::size_t>(pending->tx_sent > offset ? pending->tx_sent - offset : 0);
                    vec.push_back(
                        ngtcp2_vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + skip,
                                   chunk.size() - skip});
                }
                offset = chunk_end;
            }
        }
        ngtcp2_ssize written_data = -1;
        // With a stream, the MORE flag keeps the packet open so that further streams can share it.
        // Without one, the ID is -1 and ngtcp2 finishes the open packet or writes
        // acknowledgements, retransmissions and other control frames.
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(), &written_data,
            pending ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id,
            vec.empty() ? nullptr : vec.data(), vec.size(), ts);
        if (n < 0) {
            // Not a failure: the data was taken and the packet still has room. Bytes left over
            // despite that room mean that flow control holds the stream, so it is set aside for
            // this flush and the next round tries another stream or finishes the packet.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (pending && written_data > 0) {
                    pending->tx_sent += static_cast<std::uint64_t>(written_data);
                    tx_progress_ = true;
                }
                if (pending && pending->tx_sent >= pending->tx_end) {
                    continue;
                }
                if (pending) {
                    pending->send = Stream::Send::blocked;
                }
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                if (pending) {
                    pending->send = Stream::Send::blocked;
                }
                continue;
            }
            // The stream no longer accepts data. Marking progress makes the end of this flush wake
            // the waiters, so that a writer can find the failed state.
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (pending) {
                    pending->send = Stream::Send::failed;
                    tx_progress_ = true;
                }
                continue;
            }
            fail_library(static_cast<int>(n));
            return;
        }
        if (pending && written_data > 0) {
            pending->tx_sent += static_cast<std::uint64_t>(written_data);
            tx_progress_ = true;
        }
        // Nothing is left to send for now, or congestion control allows no more.
        if (n == 0) {
            break;
        }
        ++packets;
        if (!send_datagram(tx_buffer_.data(), static_cast<std::size_t>(n))) {
            break;
        }
    }
    // send_datagram may have lost the connection; its timers are then cancelled and must not be
    // armed again.
    if (phase_ == Phase::closed) {
        return;
    }
    // Comes before rearm_timer, because ngtcp2 uses it for pacing and the next expiry can depend
    // on it.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    rearm_timer();
    // One wake-up for the whole flush, however many packets moved a stream forward.
    if (tx_progress_) {
        tx_progress_ = false;
        notify();
    }
}

void QuicConnection::Impl::rearm_timer()
{
    // The largest timestamp is ngtcp2's way of saying that no timer is needed, and it maps to the
    // farthest time point.
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const auto when = expiry == std::numeric_limits<ngtcp2_tstamp>::max()
                          ? std::chrono::steady_clock::time_point::max()
                          : to_time_point(expiry);
    // Setting an expiry cancels the pending wait, so an unchanged one is left alone and the timer
    // loop is not woken for nothing.
    if (when != armed_expiry_) {
        armed_expiry_ = when;
        timer_.expires_at(when);
    }
}

// ---- failure ------------------------------------------------------------------------------

void QuicConnection::Impl::shut_down_io()
{
    // Closing the socket and cancelling the timers completes the pending waits of the loops, which
    // then find the closed phase and end. lose sets that phase before calling this, and notify
    // lets the other waiters pick up the error.
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    gap_timer_.cancel();
    limit_timer_.cancel();
    notify();
}

void QuicConnection::Impl::refused()
{
    // An ICMP port-unreachable for one of our datagrams: nothing listens at the server's port
    // (any more). A killed server sends no close, and a restarted one drops packets of a
    // connection it never knew, so waiting for the idle timeout would leave the user without
    // alerts for half a minute after the server is back.
    if (phase_ == Phase::handshaking) {
        lose(fmt::format("no QUIC server answers at {} (connection refused)", format_endpoint(remote_)));
    } else {
        lose(fmt::format("the QUIC server at {} has gone away (connection refused)",
                         format_endpoint(remote_)));
    }
}

void QuicConnection::Impl::lose(std::string message)
{
    // The first failure wins: a later one, often only a consequence of it, does not replace the
    // stored error. Phase and error are set before anyone is woken.
    if (phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closed;
    error_ = Error(std::move(message));
    shut_down_io();
}

void QuicConnection::Impl::fail_with_close(std::string message, const ngtcp2_connection_close_error& ccerr)
{
    if (phase_ == Phase::closed) {
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // The close packet has to go out before lose, which closes the socket. It is a single attempt:
    // if it cannot be written or sent, the connection still ends here with the given message.
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                                              tx_buffer_.size(), &ccerr, now_ns());
    if (n > 0) {
        boost::system::error_code ignored;
        socket_.send(asio::buffer(tx_buffer_.data(), static_cast<std::size_t>(n)), 0, ignored);
    }
    lose(std::move(message));
}

void QuicConnection::Impl::fail_tls()
{
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    std::string message = tls_.handshake_failure(alert);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // An alert of 0 means that TLS recorded none, so the general handshake failure alert is sent
    // in its place.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, alert != 0 ? alert : static_cast<std::uint8_t>(GNUTLS_A_HANDSHAKE_FAILURE), nullptr, 0);
    fail_with_close(std::move(message), ccerr);
}

// The server receives the transport error code that ngtcp2 derives from `liberr`, while the user
// sees the library's text for it.
void QuicConnection::Impl::fail_library(int liberr)
{
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    fail_with_close(fmt::format("QUIC error: {}", ngtcp2_strerror(liberr)), ccerr);
}
asio::awaitable<void> QuicConnection::Impl::close(std::shared_ptr<Impl> self, std::uint64_t code,
                                                  std::string reason)
{
    // A connection that has already ended keeps its original error, and nothing is sent.
    if (self->phase_ == Phase::closed) {
        co_return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // The close error points to the bytes of `reason`, which stay valid because the coroutine owns
    // the string until the packet is written.
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->fail_with_close("QUIC connection closed", ccerr);
}

void QuicConnection::Impl::abandon()
{
    // Only an established connection tells the server, with application code 0. During the
    // handshake it is dropped without a close packet, and if it is already closed, lose changes
    // nothing.
    if (phase_ == Phase::established) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        fail_with_close("QUIC connection released", ccerr);
    } else {
        lose("QUIC connection released");
    }
}
// ---- callbacks ----------------------------------------------------------------------------

int QuicConnection::Impl::on_handshake_completed(ngtcp2_conn*, void* user)
{
    // Completion alone does not establish the connection; on_handshake_confirmed does. A failed
    // protocol check surfaces as a callback failure from the packet read in on_datagram.
    return static_cast<Impl*>(user)->tls_.check_alpn() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicConnection::Impl::on_handshake_confirmed(ngtcp2_conn*, void* user)
{
    auto* self = static_cast<Impl*>(user);
    self->handshake_confirmed_ = true;
    // Only a handshake in progress moves on, so a connection that is already closed is not
    // revived.
    if (self->phase_ == Phase::handshaking) {
        self->phase_ = Phase::established;
    }
    self->notify();
    return 0;
}

void QuicConnection::Impl::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*)
{
    random_bytes(dest, length);
}

// ngtcp2 asks for a fresh connection ID of the length it chooses, together with the token for a
// stateless reset. Both are random.
int QuicConnection::Impl::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                               std::size_t length, void*)
{
    cid->datalen = length;
    random_bytes(cid->data, length);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}
int QuicConnection::Impl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user)
{
    // A server that lost the connection's state (a restart) answers with a reset that carries
    // the token it gave us; ngtcp2 has checked the token and drains the connection.
    static_cast<Impl*>(user)->stateless_reset_ = true;
    return 0;
}
ngtcp2_conn* QuicConnection::Impl::get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<Impl*>(ref->user_data)->conn_;
}
// ---- the handle ---------------------------------------------------------------------------

Result<QuicConnection> QuicConnection::connect(Strand strand, const udp::endpoint& server,
                                               QuicConnectionSettings settings)
{
    // start calls shared_from_this, so the Impl has to be owned by a shared pointer before it
    // runs; the constructor could not do this work.
    auto impl = std::make_shared<Impl>(std::move(strand), server, std::move(settings));
    if (auto r = impl->start(); !r) {
        return fail(std::move(r).error());
    }
    return QuicConnection(std::move(impl));
}

QuicConnection::QuicConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConnection::QuicConnection(QuicConnection&&) noexcept = default;

QuicConnection& QuicConnection::operator=(QuicConnection&& other) noexcept
{
    // The connection held so far moves into `old`, whose destructor abandons it when this function
    // returns.
    QuicConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
    return *this;
}

QuicConnection::~QuicConnection()
{
    // A moved-from handle has no Impl and nothing to release. The lambda holds its own reference,
    // so abandon can run after the handle is gone.
    if (impl_) {
        impl_->run_on_strand([impl = impl_] { impl->abandon(); });
    }
}

asio::awaitable<Result<void>>
QuicConnection::handshake(std::optional<std::chrono::steady_clock::duration> limit)
{
    // The coroutine receives its own reference to the Impl, as do the other operations below that
    // run through on_strand, so the state outlives the handle while one is in progress.
    return Impl::on_strand(impl_, Impl::handshake(impl_, limit));
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::open_bidi_stream()
{
    return Impl::on_strand(impl_, Impl::open_bidi(impl_));
}

asio::awaitable<Result<void>> QuicConnection::write(QuicStreamId stream, std::string bytes,
                                                    std::optional<std::chrono::steady_clock::duration> limit)
{
    return Impl::on_strand(impl_, Impl::write(impl_, stream, std::move(bytes), limit));
}

asio::awaitable<Result<std::size_t>>
QuicConnection::read_some(QuicStreamId stream, std::span<std::uint8_t> out,
                          std::optional<std::chrono::steady_clock::duration> limit)
{
    // `out` is only a view, so the caller must keep the buffer alive until the read has completed.
    return Impl::on_strand(impl_, Impl::read_some(impl_, stream, out, limit));
}

asio::awaitable<Result<void>>
QuicConnection::read_exact(QuicStreamId stream, std::span<std::uint8_t> out,
                           std::optional<std::chrono::steady_clock::duration> limit)
{
    // What has arrived already is taken at once; the reads below wait for what is on its way.
    std::size_t got = impl_->strand_.running_in_this_thread() ? impl_->take_buffered(stream, out) : 0;
    // The limit applies to each read, not to the whole: bytes that keep trickling in can take
    // longer in total. The loop goes through this handle, which must therefore stay alive and in
    // place until the result arrives.
    while (got < out.size()) {
        auto n = co_await read_some(stream, out.subspan(got), limit);
        if (!n) {
            co_return fail(std::move(n).error());
        }
        // Zero bytes mean that the stream has ended. A stream that ends after 3 of 8 bytes is an
        // error naming both numbers, while an empty `out` succeeds without reading.
        if (*n == 0) {
            co_return fail(
                fmt::format("QUIC stream {} finished after {} of {} bytes", stream, got, out.size()));
        }
        got += *n;
    }
    co_return Result<void>{};
}

// Never waits. Off the strand the answer is false without looking at the stream, so false does not
// prove that the bytes are missing.
bool QuicConnection::take_exact(QuicStreamId stream, std::span<std::uint8_t> out)
{
    return impl_->strand_.running_in_this_thread() && impl_->take_exact(stream, out);
}

std::optional<QuicStreamId> QuicConnection::take_uni_stream()
{
    // Off the strand the stream table may not be touched, so the answer is none even if a stream
    // is waiting; accept_uni_stream is the way that works from anywhere.
    if (!impl_->strand_.running_in_this_thread()) {
        return std::nullopt;
    }
    return impl_->take_next_uni();
}

std::optional<std::string> QuicConnection::take_text(QuicStreamId stream, std::size_t size)
{
    if (!impl_->strand_.running_in_this_thread()) {
        return std::nullopt;
    }
    return impl_->take_text(stream, size);
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::accept_uni_stream()
{
    // A stream that is there already needs no trip through the waiting accept.
    if (impl_->strand_.running_in_this_thread()) {
        if (auto id = impl_->take_next_uni()) {
            co_return *id;
        }
    }
    auto accepting = Impl::on_strand(impl_, Impl::accept_uni(impl_));
    co_return co_await std::move(accepting);
}

void QuicConnection::release_stream(QuicStreamId stream)
{
    // The lambda captures the Impl and not the handle, so the request remains valid if the handle
    // is destroyed before it runs.
    impl_->run_on_strand([impl = impl_, stream] { impl->release(stream); });
}

void QuicConnection::discard_incoming(QuicStreamId stream)
{
    impl_->run_on_strand([impl = impl_, stream] { impl->discard(stream); });
}

void QuicConnection::interrupt()
{
    impl_->run_on_strand([impl = impl_] { impl->interrupt_waits(); });
}

QuicConnection::Interrupter QuicConnection::interrupter() const
{
    Interrupter i;
    // Held weakly, as the lock() in operator() shows: an interrupter does not keep the connection
    // alive, and calling it after the connection is gone does nothing.
    i.impl_ = impl_;
    return i;
}

void QuicConnection::Interrupter::operator()() const
{
    if (auto impl = impl_.lock()) {
        impl->run_on_strand([impl] { impl->interrupt_waits(); });
    }
}

asio::awaitable<void> QuicConnection::close(std::uint64_t app_error_code, std::string reason)
{
    return Impl::on_strand(impl_, Impl::close(impl_, app_error_code, std::move(reason)));
}

QuicStreamCounts QuicConnection::stream_counts() const
{
    return impl_->stream_counts();
}

const udp::endpoint& QuicConnection::remote_endpoint() const
{
    // The reference points into the Impl, so it must not be kept beyond the connection.
    return impl_->remote_;
}
const QuicConnection::Strand& QuicConnection::strand() const
{
    return impl_->strand_;
}

} // namespace pelloran_core
