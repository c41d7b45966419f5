#pragma once

// The transport under a WebSocket session's stream, for ws_session_impl.hpp and no other.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace pelloran_core::ws_session {

// The bytes read from the server and not yet handed to the WebSocket stream. The stream is
// handed no more than the response header of the opening handshake, and once the upgrade is done
// at most one frame at a time, so that whenever it has finished a message it holds nothing of the
// next one: what is here then starts a frame, and whether the next message is here whole shows
// from these bytes alone.
class ReadAhead {
public:
    // One read from the server takes up to this much: a busy feed's messages are a few
    // kilobytes, so one read brings dozens of them.
    static constexpr std::size_t capacity = 64 * 1024;

    // What may be handed over now: 0 when more must be read from the server first (nothing is
    // here, or only part of the next frame's header).
    std::size_t available()
    {
        const std::size_t held = end_ - begin_;
        if (part_ == Part::response_header) {
            std::size_t matched = header_end_matched_;
            const std::size_t header_end = find_header_end(begin_, end_, matched);
            return header_end == none ? held : header_end - begin_;
        }
        if (part_ == Part::response_rest) {
            return held;
        }
        if (frame_left_ == 0) {
            const Header h = header_at(begin_);
            if (!h.complete) {
                return 0;
            }
            // A length near 2^64 (which the stream refuses) must not wrap round to a few bytes
            // and leave the stream out of step with the frames.
            frame_left_ = h.payload > std::numeric_limits<std::uint64_t>::max() - h.length
                              ? std::numeric_limits<std::uint64_t>::max()
                              : h.length + h.payload;
        }
        return static_cast<std::size_t>(std::min<std::uint64_t>(held, frame_left_));
    }

    template <class MutableBuffers>
    std::size_t hand_out(const MutableBuffers& buffers)
    {
        const std::size_t n = std::min(boost::asio::buffer_size(buffers), available());
        boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.get() + begin_, n));
        if (part_ == Part::response_header) {
            if (find_header_end(begin_, begin_ + n, header_end_matched_) != none) {
                part_ = Part::response_rest;
            }
        } else if (part_ == Part::frames) {
            frame_left_ -= n;
        }
        begin_ += n;
        return n;
    }

    // The server accepted the upgrade: its frames start with what is here (an accepting
    // response has nothing after its header).
    void frames_follow() { part_ = Part::frames; }

    // Where the next read from the server goes (what is held moves to the front when the room
    // behind it runs short); `received` then counts what was read.
    boost::asio::mutable_buffer room()
    {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (capacity - end_ < capacity / 4) {
            std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        return boost::asio::buffer(bytes_.get() + end_, capacity - end_);
    }
    void received(std::size_t n)
    {
        end_ += n;
        if (n > 0) {
            last_received_ = std::chrono::steady_clock::now();
        }
    }

    // When the server last sent anything at all: a message, a ping, a pong, a part of one.
    std::chrono::steady_clock::time_point last_received() const { return last_received_; }

    // True when the stream, having just finished a message, finds the next one here whole and
    // made of well-formed data frames only, at most `size_limit` bytes long: reading it then
    // needs no wait, and writes nothing to the server. A control frame, anything the stream
    // would refuse, or a message not here to its end leaves the read to the stream's own
    // asynchronous path.
    bool message_ready(std::uint64_t size_limit) const
    {
        if (part_ != Part::frames || frame_left_ != 0) {
            return false;
        }
        std::size_t at = begin_;
        std::uint64_t size = 0;
        for (bool first = true;; first = false) {
            const Header h = header_at(at);
            const bool data_frame = first ? h.opcode == 1 || h.opcode == 2 : h.opcode == 0;
            if (!h.complete || !h.canonical || h.masked || h.rsv != 0 || !data_frame ||
                h.payload > end_ - at - h.length) {
                return false;
            }
            size += h.payload;
            if (size > size_limit) {
                return false;
            }
            at += h.length + static_cast<std::size_t>(h.payload);
            if (h.fin) {
                return true;
            }
        }
    }

private:
    // What the bytes here are: the opening handshake's response header, whatever follows it in a
    // response that refused the upgrade, or the protocol's frames.
    enum class Part { response_header, response_rest, frames };

    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static constexpr std::string_view blank_line = "\r\n\r\n";

    struct Header {
        bool complete = false; // the whole header is here
        std::size_t length = 0;
        std::uint64_t payload = 0;
        bool fin = false;
        bool masked = false;
        bool canonical = true; // the length in its shortest form, as the protocol requires
        unsigned rsv = 0;
        unsigned opcode = 0;
    };

    Header header_at(std::size_t at) const
    {
        Header h;
        if (end_ - at < 2) {
            return h;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.get() + at);
        h.fin = (p[0] & 0x80) != 0;
        h.rsv = p[0] & 0x70u;
        h.opcode = p[0] & 0x0fu;
        h.masked = (p[1] & 0x80) != 0;
        const unsigned short_length = p[1] & 0x7fu;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        h.length = 2 + extended + (h.masked ? 4 : 0);
        if (end_ - at < h.length) {
            return h;
        }
        h.complete = true;
        h.payload = short_length;
        if (extended != 0) {
            h.payload = 0;
            for (std::size_t i = 0; i < extended; ++i) {
                h.payload = (h.payload << 8) | p[2 + i];
            }
            h.canonical = extended == 2 ? h.payload >= 126 : h.payload >= 65536 && (p[2] & 0x80) == 0;
        }
        return h;
    }

    // The index just past the response header's empty line in [from, to), carrying on the match
    // of its characters so far; `none` when it is not there.
    std::size_t find_header_end(std::size_t from, std::size_t to, std::size_t& matched) const
    {
        for (std::size_t i = from; i < to; ++i) {
            const char c = bytes_[i];
            matched = c == blank_line[matched] ? matched + 1 : c == '\r' ? 1 : 0;
            if (matched == blank_line.size()) {
                return i + 1;
            }
        }
        return none;
    }

    std::unique_ptr<char[]> bytes_ = std::make_unique<char[]>(capacity);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Part part_ = Part::response_header;
    std::size_t header_end_matched_ = 0;
    std::uint64_t frame_left_ = 0;
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
};

// Follows the client's frames as they are written, to tell when a close frame has left whole.
// A client masks every frame: two bytes, the extended length, four bytes of mask, the payload.
class WrittenFrames {
public:
    // Counts `n` written bytes that start at `bytes`; true when the last byte of a close frame
    // is among them.
    bool written(const unsigned char* bytes, std::size_t n)
    {
        bool close_done = false;
        for (std::size_t i = 0; i < n;) {
            if (payload_left_ > 0) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - i));
                payload_left_ -= take;
                i += take;
            } else {
                header_[held_++] = bytes[i++];
                if (held_ < header_length()) {
                    continue;
                }
                payload_left_ = payload_length();
                opcode_ = header_[0] & 0x0fu;
                held_ = 0;
            }
            if (payload_left_ == 0 && held_ == 0 && opcode_ == 8) {
                close_done = true;
                opcode_ = 0;
            }
        }
        return close_done;
    }

private:
    // Two bytes until the second says how long the header is.
    std::size_t header_length() const
    {
        if (held_ < 2) {
            return 2;
        }
        const unsigned short_length = header_[1] & 0x7fu;
        const std::size_t extended = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        return 2 + extended + ((header_[1] & 0x80) != 0 ? 4 : 0);
    }
    std::uint64_t payload_length() const
    {
        const unsigned short_length = header_[1] & 0x7fu;
        if (short_length < 126) {
            return short_length;
        }
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < (short_length == 126 ? 2u : 8u); ++i) {
            length = (length << 8) | header_[2 + i];
        }
        return length;
    }

    unsigned char header_[14] = {};
    std::size_t held_ = 0;
    std::uint64_t payload_left_ = 0;
    unsigned opcode_ = 0;
};

// What the transport hands to the reads and writes of `Base` as their handler: one type,
// whatever chain of the stream's operations a read or a write belongs to. The stream reaches its
// transport from every operation it has (the upgrade, a read, a ping, a pong inside a read, the
// close), each with a handler type of its own, and the TLS and TCP operations underneath would
// otherwise be built once for each of them. The handler's executor, cancellation slot and
// whether it continues an operation go with it. (Asio's any_completion_handler would do, but its
// executor cannot be posted to, which Beast's TCP stream does.)
class TransferHandler {
public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    template <class Handler>
    TransferHandler(Handler&& handler, const executor_type& io_executor)
        : executor_(boost::asio::get_associated_executor(handler, io_executor)),
          slot_(boost::asio::get_associated_cancellation_slot(handler)),
          continuation_(boost_asio_handler_cont_helpers::is_continuation(handler)),
          completion_(std::make_unique<Completion<std::decay_t<Handler>>>(std::forward<Handler>(handler)))
    {
    }

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(boost::system::error_code error, std::size_t n)
    {
        const std::unique_ptr<CompletionBase> completion = std::move(completion_);
        completion->complete(error, n);
    }

    friend bool asio_handler_is_continuation(TransferHandler* handler) { return handler->continuation_; }

private:
    struct CompletionBase {
        virtual ~CompletionBase() = default;
        virtual void complete(boost::system::error_code error, std::size_t n) = 0;
    };
    template <class Handler>
    struct Completion final : CompletionBase {
        explicit Completion(Handler&& h) : handler(std::move(h)) {}
        explicit Completion(const Handler& h) : handler(h) {}
        void complete(boost::system::error_code error, std::size_t n) override
        {
            Handler h(std::move(handler));
            std::move(h)(error, n);
        }
        Handler handler;
    };

    executor_type executor_;
    cancellation_slot_type slot_;
    bool continuation_;
    std::unique_ptr<CompletionBase> completion_;
};

// The first non-empty buffers of a sequence, at most `capacity` of them. A write may take fewer
// bytes than it was given (the stream writes through a loop until all is written), so a longer
// sequence is written in more than one.
class ConstBufferPrefix {
public:
    static constexpr std::size_t capacity = 16;

    template <class ConstBuffers>
    explicit ConstBufferPrefix(const ConstBuffers& buffers)
    {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             size_ < capacity && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b(*it);
            if (b.size() > 0) {
                buffers_[size_++] = b;
            }
        }
    }

    const boost::asio::const_buffer* begin() const { return buffers_.data(); }
    const boost::asio::const_buffer* end() const { return buffers_.data() + size_; }

private:
    std::array<boost::asio::const_buffer, capacity> buffers_;
    std::size_t size_ = 0;
};

// The transport under the WebSocket stream: `Base` (TCP, or TLS over TCP) read through a
// read-ahead of its own. The session owns it with the stream and keeps it until no read of the
// stream's is pending.
//
// It also defers the teardown. The client ends every closing handshake, the server's and its
// own, with a "teardown": it waits for the server to end the TCP connection, with no limit of
// its own, inside the read or the close that saw the handshake through. Here the read or the
// close completes as soon as the close frames are exchanged, so the session ends at once with
// what it saw; the wait is owed, and the session pays it afterwards, bounded.
template <class Base>
class BufferedTransport : public Base {
public:
    using base_type = Base;
    using Base::Base;

    // Hands over what has arrived, never waiting and never reading from the server: read with
    // it only what `message_ready` promised, anything more fails with `would_block`.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error)
    {
        const std::size_t n = ahead_.hand_out(buffers);
        error = n == 0 && boost::asio::buffer_size(buffers) > 0 ? boost::asio::error::would_block
                                                                : boost::system::error_code{};
        return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers)
    {
        boost::system::error_code error;
        const std::size_t n = read_some(buffers, error);
        if (error) {
            throw boost::system::system_error(error);
        }
        return n;
    }

    // What has arrived, else what the next read from the server brings.
    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            ReadOp<MutableBuffers>{*this, buffers}, handler, *this);
    }

    // Every write, the stream's own ones inside a read included, goes through here, so that
    // the frames it writes can be followed.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error)
    {
        const std::size_t n = Base::write_some(buffers, error);
        count_written(buffers, n);
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers)
    {
        boost::system::error_code error;
        const std::size_t n = write_some(buffers, error);
        if (error) {
            throw boost::system::system_error(error);
        }
        return n;
    }
    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
            WriteOp<ConstBuffers>{*this, buffers}, handler, *this);
    }

    // The server accepted the upgrade: what is read and written from now on are frames.
    void frames_follow()
    {
        ahead_.frames_follow();
        writing_frames_ = true;
    }
    bool message_ready(std::uint64_t size_limit) const { return ahead_.message_ready(size_limit); }
    std::chrono::steady_clock::time_point last_received() const { return ahead_.last_received(); }

    // Called, inside the write that completes it, each time a close frame has been written whole.
    void on_close_written(std::function<void()> f) { close_written_ = std::move(f); }

    bool teardown_owed = false;

private:
    template <class ConstBuffers>
    void count_written(const ConstBuffers& buffers, std::size_t n)
    {
        if (!writing_frames_) {
            return;
        }
        bool close_done = false;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b(*it);
            const std::size_t take = std::min(n, b.size());
            close_done = written_.written(static_cast<const unsigned char*>(b.data()), take) || close_done;
            n -= take;
        }
        if (close_done && close_written_) {
            close_written_();
        }
    }

    template <class ConstBuffers>
    struct WriteOp {
        BufferedTransport& transport;
        ConstBuffers buffers;
        bool started = false;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0)
        {
            if (!started) {
                started = true;
                const ConstBufferPrefix prefix(buffers);
                transport.Base::async_write_some(prefix,
                                                 TransferHandler(std::move(self), transport.get_executor()));
                return;
            }
            transport.count_written(buffers, n);
            self.complete(error, n);
        }
    };

    template <class MutableBuffers>
    struct ReadOp {
        BufferedTransport& transport;
        MutableBuffers buffers;
        enum { starting, handing_out, reading } state = starting;

        template <class Self>
        void operator()(Self& self, boost::system::error_code error = {}, std::size_t n = 0)
        {
            ReadAhead& ahead = transport.ahead_;
            switch (state) {
            case starting:
                if (ahead.available() > 0 || boost::asio::buffer_size(buffers) == 0) {
                    // A completion never runs inside the call that starts it.
                    state = handing_out;
                    boost::asio::post(transport.get_executor(), std::move(self));
                    return;
                }
                break;
            case handing_out: self.complete({}, ahead.hand_out(buffers)); return;
            case reading:
                ahead.received(n);
                if (error) {
                    self.complete(error, 0);
                    return;
                }
                if (ahead.available() > 0) {
                    self.complete({}, ahead.hand_out(buffers));
                    return;
                }
                break;
            }
            state = reading;
            transport.Base::async_read_some(ahead.room(),
                                            TransferHandler(std::move(self), transport.get_executor()));
        }
    };

    ReadAhead ahead_;
    WrittenFrames written_;
    bool writing_frames_ = false;
    std::function<void()> close_written_;
};

// Found by the WebSocket stream for its transport in place of the waiting teardown of `Base`.
template <class Base, class Handler>
void async_teardown(boost::beast::role_type, BufferedTransport<Base>& transport, Handler&& handler)
{
    transport.teardown_owed = true;
    boost::asio::post(transport.get_executor(),
                      boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
}

template <class Base>
void teardown(boost::beast::role_type, BufferedTransport<Base>& transport, boost::system::error_code& error)
{
    transport.teardown_owed = true;
    error = {};
}

} // namespace pelloran_core::ws_session
