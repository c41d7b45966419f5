#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "pelloran_core/quic_connection.hpp"

namespace pelloran_core {

// One stream of a QUIC connection as the connection keeps it between ngtcp2 and the application:
// the bytes in each direction and where each side of the stream stands.
struct QuicStream {
    // The server's sending half as the application learns it. A stream ends once: a reset after
    // the last byte changes nothing, a late end after a reset does not undo it.
    enum class Receive {
        open,
        finished, // every byte has arrived
        reset,    // the server gave up on the stream (`reset_code`)
    };
    // What the application does with what arrives.
    enum class Reader {
        reading,
        discarding, // arriving bytes are dropped and their credit returned
        released,   // done with the stream: nothing more is read from it
    };
    // Our sending half.
    enum class Send {
        open,
        blocked, // ngtcp2 takes no more of it in this flush (flow control, or a full packet)
        failed,  // it can carry nothing more: queued bytes will never go out
    };
    // The room for one more server stream that this one stands for. ngtcp2 returns it by itself
    // for a stream it never announced; an announced one is ours to return.
    enum class Credit {
        ngtcp2s,
        owed,
        returned,
    };

    QuicStreamId id = 0;
    // Received bytes not yet taken by the application.
    std::string rx;
    std::size_t rx_pos = 0;
    Receive receive = Receive::open;
    std::uint64_t reset_code = 0;
    Reader reader = Reader::reading;
    bool closed = false; // QUIC is done with the stream
    Credit credit = Credit::ngtcp2s;
    // Outgoing bytes: chunks stay until acknowledged. A list, which allocates nothing while
    // empty: a deque took two blocks for every server stream, which never sends a byte.
    std::list<std::string> tx_chunks;
    std::uint64_t tx_base = 0; // stream offset of tx_chunks.front()
    std::uint64_t tx_end = 0;  // offset after the last queued byte
    std::uint64_t tx_sent = 0; // offset up to which QUIC took the bytes
    Send send = Send::open;

    std::size_t unread() const { return rx.size() - rx_pos; }

    void finish()
    {
        if (receive == Receive::open) {
            receive = Receive::finished;
        }
    }
    void reset_by_server(std::uint64_t code)
    {
        if (receive != Receive::finished) {
            receive = Receive::reset;
            reset_code = code;
        }
    }
    void discard()
    {
        if (reader == Reader::reading) {
            reader = Reader::discarding;
        }
    }
    bool released() const { return reader == Reader::released; }
    void announced()
    {
        if (credit == Credit::ngtcp2s) {
            credit = Credit::owed;
        }
    }
};

} // namespace pelloran_core
