#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "pelloran_core/life_token.hpp"

namespace pelloran_tui {

// How long the closing texts and the start-up texts may wait for a terminal that does not read
// before the program goes on without them.
inline constexpr std::chrono::seconds stalled_output_limit{2};

// Standard output as the display writes to it: a terminal or a pipe that stops reading holds
// the bytes it has no room for, never the program. What the terminal takes at once is written
// at once (a frame with one write when the terminal keeps up); the rest is kept and written as
// the terminal makes room, before anything written later, so no frame is ever cut by the start
// of another.
//
// The writes go through a description of our own, opened non-blocking from the same terminal,
// pipe or FIFO: the one the shell shares with us keeps its flags, whatever happens to us. A
// regular file (opened again it would be written from its start) and what cannot be opened
// again (a socket) are written through the shared descriptor, which then blocks as it always
// did; a regular file never waits for a reader.
class TerminalWriter {
public:
    // What may wait for a terminal that falls behind for a moment, some 650 frames: one that
    // keeps up on the whole is given every frame, in bursts as it takes them, and one that has
    // stopped reading holds no more than this. At a quarter of this a broker burst of a
    // prefetch of 1000 into a drained pty had up to 15 % of its frames replaced; much more
    // would keep a slow link's screen that much further behind the newest alert (a second at
    // 1 MB/s here).
    static constexpr std::size_t default_backlog = 1024 * 1024;

    TerminalWriter(const boost::asio::any_io_executor& executor, int fd,
                   std::size_t backlog = default_backlog);
    TerminalWriter(const TerminalWriter&) = delete;
    TerminalWriter& operator=(const TerminalWriter&) = delete;
    ~TerminalWriter();

    // Bytes of earlier writes are still waiting for room.
    bool busy() const { return offset_ < kept_.size(); }

    // So much waits that a new frame would only queue behind frames nobody has seen yet; what
    // waits is offered to the terminal once more first, without waiting. After a true, the
    // `on_room` callback runs once the backlog is back within its bound.
    bool backed_up();

    // Writes `bytes` after everything written before: now what the terminal takes, the rest as it
    // makes room. A terminal that is gone (hung up, its reader closed) takes nothing more.
    void write(std::string_view bytes);

    // Called on the executor when a writer that was backed up has room for frames again.
    void on_room(std::function<void()> callback) { room_for_more_ = std::move(callback); }

    // Waits, blocking this thread, until every kept byte is out or `deadline` has passed. True
    // when every byte is out.
    bool drain_until(std::chrono::steady_clock::time_point deadline);

private:
    enum class Outcome { done, blocked, gone };
    // Writes of `bytes` what the descriptor takes now; `written` says how much.
    Outcome write_now(std::string_view bytes, std::size_t& written);
    void write_kept();
    void wait_for_room();
    void forget_wait_for_room();
    void drop_everything();

    std::size_t waiting_bytes() const { return kept_.size() - offset_; }

    int fd_;
    std::size_t backlog_;
    std::optional<boost::asio::posix::stream_descriptor> room_;
    std::string kept_;
    std::size_t offset_ = 0;
    bool waiting_ = false;
    bool gone_ = false;
    bool held_ = false; // backed_up said true, and on_room's callback is owed
    std::function<void()> room_for_more_;
    // A wait that completed just before the writer went away may still have its handler queued;
    // the handler sees this expire and leaves the writer alone.
    pelloran_core::LifeToken life_;
};

// Writes `bytes` to `fd` (standard error: the banner, the legend, the closing line) the way the
// writer above does, waiting for room until `deadline` at most; what did not fit by then is
// dropped. True when every byte went out.
bool write_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

} // namespace pelloran_tui
