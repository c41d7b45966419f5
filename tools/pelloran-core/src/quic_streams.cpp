/*
 * Holds the streams of one QUIC connection between the ngtcp2 callbacks and the coroutines the
 * application awaits. The callbacks record bytes, ends and resets in the stream table and call
 * notify(); the coroutines test that state, wait, and test again. Bytes the application takes are
 * returned to the server as flow control credit. Server streams are handed out in id order through
 * next_uni_, and a released one leaves the table, its entry kept for reuse.
 */
#include "quic_connection_impl.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pelloran_core {

// ---- the stream table ---------------------------------------------------------------------

QuicConnection::Impl::Stream& QuicConnection::Impl::stream(QuicStreamId id)
{
    // One search serves both outcomes: the entry itself, or the place where the new one belongs,
    // used as the hint for the insertion below.
    auto it = streams_.lower_bound(id);
    if (it != streams_.end() && it->first == id) {
        return it->second;
    }
    // A feed opens a stream for every message: the table's entries are used again rather than
    // allocated and freed for each.
    if (!spare_streams_.empty()) {
        auto entry = std::move(spare_streams_.back());
        spare_streams_.pop_back();
        // The key can be changed only while the entry is outside the map. Assigning a fresh Stream
        // clears the offsets and states left by the previous one.
        entry.key() = id;
        entry.mapped() = Stream{};
        it = streams_.insert(it, std::move(entry));
    } else {
        it = streams_.try_emplace(it, id);
    }
    it->second.id = id;
    // A new server stream may be the first one beyond a missing id.
    if (is_server_uni(id)) {
        check_gap();
    }
    return it->second;
}

QuicConnection::Impl::Stream* QuicConnection::Impl::find(QuicStreamId id)
{
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

// Advances the read position instead of erasing at each read, and n must not exceed unread(). The
// front is cut off only once it passes 64 KiB and is over half of the buffer: with 70000 of 100000
// bytes read, 30000 are moved; with 70000 of 200000, nothing is moved yet.
void QuicConnection::Impl::consume(Stream& s, std::size_t n)
{
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
        s.rx.clear();
        s.rx_pos = 0;
    } else if (s.rx_pos > 64 * 1024 && s.rx_pos * 2 > s.rx.size()) {
        s.rx.erase(0, s.rx_pos);
        s.rx_pos = 0;
    }
    credit(s, n);
}

// Received bytes count against the window of their stream and that of the whole connection, so
// both are widened. The flush is what gets the new limits sent to the server.
void QuicConnection::Impl::credit(Stream& s, std::size_t n)
{
    if (conn_ && phase_ != Phase::closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        schedule_flush();
    }
}

void QuicConnection::Impl::return_stream_credit(Stream& s)
{
    // One more server stream may open once the application is done with one: by then it has
    // read the stream to its end or asked the server to stop. Waiting for ngtcp2 to close the
    // stream as well would hold the next message back by a round trip whenever the server's
    // answer to our stop request is still under way. A stream ngtcp2 never announced was
    // already credited by ngtcp2 itself.
    if (!is_server_uni(s.id) || s.credit == Stream::Credit::returned || !s.released()) {
        return;
    }
    // Read before the state is overwritten. Marking the credit returned in every case makes a
    // second call, from release() or on_stream_close(), do nothing.
    const bool owed = s.credit == Stream::Credit::owed;
    s.credit = Stream::Credit::returned;
    if (owed && conn_ && phase_ != Phase::closed) {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        schedule_flush();
    }
}

void QuicConnection::Impl::forget_if_done(QuicStreamId id)
{
    auto it = streams_.find(id);
    // A stream that is not a server's must also be closed by QUIC. The next_uni_ test keeps a
    // server stream that has not been handed out: callback_stream() refuses lost ids only below
    // next_uni_, and above it would create the entry anew.
    if (it != streams_.end() && it->second.released() && (it->second.closed || is_server_uni(id)) &&
        it->second.id < next_uni_) {
        auto entry = streams_.extract(it);
        if (spare_streams_.size() < spare_stream_limit) {
            spare_streams_.push_back(std::move(entry));
        }
    }
}

// Creates the entry if this is the first news of the stream. With next_uni_ at 11, a missing
// stream 7 gives null while a missing 15 is created.
QuicConnection::Impl::Stream* QuicConnection::Impl::callback_stream(QuicStreamId id)
{
    // A server stream already handed out and released is gone for good: late news about it
    // (the server's answer to our stop request) must not bring it back.
    if (is_server_uni(id) && id < next_uni_ && streams_.count(id) == 0) {
        return nullptr;
    }
    return &stream(id);
}

void QuicConnection::Impl::check_gap()
{
    // Streams are handed out in id order; a lower id the server never uses must not hold the
    // feed forever.
    if (streams_.count(next_uni_) != 0 || gap_timer_armed_) {
        return;
    }
    // The table holds both kinds of stream, so other ids are stepped over: with next_uni_ at 7 and
    // streams 8 and 11 present, 8 is skipped and 11 shows the gap.
    auto later = streams_.upper_bound(next_uni_);
    while (later != streams_.end() && !is_server_uni(later->first)) {
        ++later;
    }
    if (later == streams_.end()) {
        return;
    }
    gap_timer_armed_ = true;
    gap_expired_ = false;
    gap_timer_.expires_after(settings_.stream_gap_limit);
    // The handler holds a shared pointer, so the connection outlives the wait. A cancelled wait
    // arrives with an error and must not count as an expired gap; accept_uni() acts on the flag.
    gap_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->gap_timer_armed_ = false;
        if (!ec) {
            self->gap_expired_ = true;
            self->notify();
        }
    });
}
// ---- opening, writing, reading, accepting, releasing --------------------------------------

asio::awaitable<Result<QuicStreamId>> QuicConnection::Impl::open_bidi(std::shared_ptr<Impl> self)
{
    // The coroutine's own copy of `self` keeps the connection alive while it is suspended, here
    // and in the other coroutines.
    if (auto blocker = self->wait_blocker()) {
        co_return fail(std::move(*blocker));
    }
    QuicStreamId id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
    if (rv != 0) {
        co_return fail(fmt::format("Failed to open a QUIC stream: {}", ngtcp2_strerror(rv)));
    }
    // Entered at once because write() and read_some() refuse an id that is not in the table.
    self->stream(id);
    co_return id;
}

// Queues the bytes and waits until QUIC has taken them, which does not mean the server has
// acknowledged them. When the limit runs out or the wait is cancelled, the chunk stays queued.
asio::awaitable<Result<void>> QuicConnection::Impl::write(std::shared_ptr<Impl> self, QuicStreamId id,
                                                          std::string bytes, std::optional<Duration> limit)
{
    if (auto blocker = self->wait_blocker()) {
        co_return fail(std::move(*blocker));
    }
    Stream* s = self->find(id);
    if (!s || s->send == Stream::Send::failed) {
        co_return fail(fmt::format("QUIC stream {} cannot be written", id));
    }
    // The offset this write waits for: 50 bytes queued after offset 100 are done when tx_sent
    // reaches 150, whatever other writes add later.
    const std::uint64_t end = s->tx_end + bytes.size();
    s->tx_end = end;
    s->tx_chunks.push_back(std::move(bytes));
    self->flush();
    WaitLimit within(*self, limit);
    for (;;) {
        // Looked up again in each round, since the entry may have left the table during the wait
        // and the old pointer would dangle.
        s = self->find(id);
        if (!s || s->send == Stream::Send::failed) {
            co_return fail(fmt::format("QUIC stream {} was closed before its data was sent", id));
        }
        if (s->tx_sent >= end) {
            co_return Result<void>{};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            // Only the server's flow control holds bytes back for so long on a live connection.
            co_return fail(fmt::format("QUIC stream {} not written within {}: the server gives it no room",
                                       id, within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC write cancelled");
        }
    }
}

// Waits for at least one byte and returns what fits into `out`. Zero means the end of the stream,
// or an empty `out`. A reset is tested before the buffer, so bytes still unread at that point are
// not delivered.
asio::awaitable<Result<std::size_t>> QuicConnection::Impl::read_some(std::shared_ptr<Impl> self,
                                                                     QuicStreamId id,
                                                                     std::span<std::uint8_t> out,
                                                                     std::optional<Duration> limit)
{
    WaitLimit within(*self, limit);
    for (;;) {
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        Stream* s = self->find(id);
        if (!s || s->released()) {
            co_return fail(fmt::format("QUIC stream {} is not open for reading", id));
        }
        if (s->receive == Stream::Receive::reset) {
            co_return fail(
                fmt::format("QUIC stream {} was reset by the server (code {})", id, s->reset_code));
        }
        // Comes before the end and the connection are tested: bytes that have arrived are
        // delivered first, even if wait_blocker() would refuse to wait.
        if (const std::size_t n = self->take_buffered(id, out); n > 0) {
            co_return n;
        }
        if (s->receive == Stream::Receive::finished || out.empty()) {
            co_return std::size_t{0};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            co_return fail(fmt::format("QUIC stream {} stalled: no data for {}", id, within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC read cancelled");
        }
    }
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::Impl::accept_uni(std::shared_ptr<Impl> self)
{
    for (;;) {
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        // The missing stream has been waited for long enough, so the next server stream present
        // takes its turn: with 7 missing and 11 there, next_uni_ becomes 11. If 7 turns up
        // afterwards, callback_stream() ignores it. Clearing the flag gives the next gap its own
        // full wait.
        if (self->find(self->next_uni_) == nullptr && self->gap_expired_) {
            self->gap_expired_ = false;
            auto later = self->streams_.upper_bound(self->next_uni_);
            while (later != self->streams_.end() && !is_server_uni(later->first)) {
                ++later;
            }
            if (later != self->streams_.end()) {
                self->next_uni_ = later->first;
            }
        }
        if (auto id = self->take_next_uni()) {
            co_return *id;
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC accept cancelled");
        }
    }
}

// Never waits. Zero can mean nothing yet, the end, a reset or an interruption; read_some() tells
// these apart.
std::size_t QuicConnection::Impl::take_buffered(QuicStreamId id, std::span<std::uint8_t> out)
{
    Stream* s = interrupted_ ? nullptr : find(id);
    if (!s || s->released() || s->receive == Stream::Receive::reset || s->unread() == 0 || out.empty()) {
        return 0;
    }
    const std::size_t n = std::min(out.size(), s->unread());
    std::memcpy(out.data(), s->rx.data() + s->rx_pos, n);
    // Only after the copy, as this may clear or shift the buffer.
    consume(*s, n);
    return n;
}

// All or nothing: with 3 bytes unread and room for 4, it returns false and the 3 stay. An empty
// `out` succeeds on a readable stream.
bool QuicConnection::Impl::take_exact(QuicStreamId id, std::span<std::uint8_t> out)
{
    const Stream* s = interrupted_ ? nullptr : find(id);
    if (!s || s->released() || s->receive == Stream::Receive::reset || s->unread() < out.size()) {
        return false;
    }
    return take_buffered(id, out) == out.size();
}

std::optional<std::string> QuicConnection::Impl::take_text(QuicStreamId id, std::size_t size)
{
    Stream* s = interrupted_ ? nullptr : find(id);
    if (!s || s->released() || s->receive == Stream::Receive::reset || s->unread() < size) {
        return std::nullopt;
    }
    std::string text;
    // A moved-from string has no defined content, hence the clear. The credit is given directly
    // because consume() would advance the position in a buffer that is now empty.
    if (size > 0 && s->unread() == size) {
        // All that has arrived: the buffer it arrived in, without what was read before it.
        text = std::move(s->rx);
        text.erase(0, s->rx_pos);
        s->rx.clear();
        s->rx_pos = 0;
        credit(*s, size);
    } else if (size > 0) {
        text.assign(s->rx, s->rx_pos, size);
        consume(*s, size);
    }
    return text;
}

std::optional<QuicStreamId> QuicConnection::Impl::take_next_uni()
{
    if (interrupted_ || find(next_uni_) == nullptr) {
        return std::nullopt;
    }
    const QuicStreamId id = next_uni_;
    // The low two bits of a stream id give its kind, so server streams follow each other in steps
    // of 4: 3, 7, 11.
    next_uni_ += 4;
    gap_timer_.cancel();
    check_gap();
    return id;
}

void QuicConnection::Impl::release(QuicStreamId id)
{
    Stream* s = find(id);
    if (!s || s->released()) {
        return;
    }
    // Set first: return_stream_credit() and forget_if_done() both act only on a released stream.
    s->reader = Stream::Reader::released;
    const std::size_t unread = s->unread();
    s->rx.clear();
    s->rx_pos = 0;
    if (conn_ && phase_ != Phase::closed) {
        // The connection's window is shared by all streams, so bytes dropped unread must be given
        // back to it. The stream's own window no longer matters.
        if (unread > 0) {
            ngtcp2_conn_extend_max_offset(conn_, unread);
        }
        if (!s->closed) {
            // Ask the server to stop; what it still sends is dropped (and credited) by ngtcp2.
            ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        }
        schedule_flush();
    }
    // Must precede forget_if_done(), which may remove the entry `s` points to.
    return_stream_credit(*s);
    forget_if_done(id);
}

void QuicConnection::Impl::discard(QuicStreamId id)
{
    Stream* s = find(id);
    if (!s) {
        return;
    }
    // Unlike release(), the stream stays in the table, so read_some() can still report its end or
    // a reset. Later bytes are credited on arrival in on_recv_stream_data().
    s->discard();
    const std::size_t unread = s->unread();
    if (unread > 0) {
        consume(*s, unread);
    }
}

QuicStreamCounts QuicConnection::Impl::stream_counts() const
{
    QuicStreamCounts counts;
    counts.tracked = streams_.size();
    // Gives 0 instead of a wrapped difference if more closes than opens were counted.
    counts.held_by_quic = static_cast<std::size_t>(server_streams_opened_ > server_streams_closed_
                                                       ? server_streams_opened_ - server_streams_closed_
                                                       : 0);
    counts.closed_by_quic = server_streams_closed_;
    return counts;
}
// ---- callbacks ----------------------------------------------------------------------------

int QuicConnection::Impl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                              std::uint64_t, const std::uint8_t* data, std::size_t length,
                                              void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->callback_stream(id);
    // No reader will take these bytes, so their credit goes back at once. Otherwise it is held
    // until the application reads, which keeps the server from sending faster than that.
    if (!s || s->reader != Stream::Reader::reading) {
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, length);
        ngtcp2_conn_extend_max_offset(self->conn_, length);
    } else if (length > 0) {
        s->rx.append(reinterpret_cast<const char*>(data), length);
    }
    // After the append, so the last bytes are in the buffer when the end is recorded.
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
        s->finish();
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user)
{
    auto* self = static_cast<Impl*>(user);
    if (is_server_uni(id)) {
        ++self->server_streams_opened_;
    }
    if (Stream* s = self->callback_stream(id)) {
        s->announced();
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                          std::uint64_t code, void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    if (is_server_uni(id)) {
        ++self->server_streams_closed_;
    }
    Stream* found = self->callback_stream(id);
    if (!found) {
        return 0;
    }
    Stream& s = *found;
    s.closed = true;
    // A close with an error code while the server's half is open counts as a reset; a finished
    // stream keeps its end.
    if (s.receive == Stream::Receive::open && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        s.reset_by_server(code);
    }
    // QUIC no longer needs the outgoing bytes.
    s.tx_chunks.clear();
    // Keeps tx_base at the offset of the next chunk although the list was emptied.
    s.tx_base = s.tx_end;
    // With 100 of 150 bytes taken, the other 50 can never go out; a waiting write() sees this
    // state and fails.
    if (s.tx_sent < s.tx_end) {
        s.send = Stream::Send::failed;
    }
    self->return_stream_credit(s);
    // Last use of the stream: the reference `s` may be invalid after this.
    self->forget_if_done(id);
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                          void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    // A reset can be the first news of a stream. Its entry is then created, so that accept_uni()
    // hands it out and read_some() reports the reset.
    Stream* s = self->callback_stream(id);
    if (s) {
        s->reset_by_server(code);
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                   void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    // A plain lookup, because an acknowledgement must not create an entry.
    Stream* s = self->find(id);
    if (!s) {
        return 0;
    }
    const std::uint64_t acked = offset + length;
    // ngtcp2 may resend from a chunk's memory, so it goes only when acknowledged whole: with
    // chunks of 100 and 50 bytes, an acknowledgement up to 120 frees the first and leaves tx_base
    // at 100.
    while (!s->tx_chunks.empty() && s->tx_base + s->tx_chunks.front().size() <= acked) {
        s->tx_base += s->tx_chunks.front().size();
        s->tx_chunks.pop_front();
    }
    return 0;
}
int QuicConnection::Impl::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user,
                                                    void*)
{
    // Bytes held back by the server's limit can now go out. The flush is only scheduled, since
    // ngtcp2 does not allow packets to be written from within its callbacks.
    static_cast<Impl*>(user)->schedule_flush();
    return 0;
}

} // namespace pelloran_core
