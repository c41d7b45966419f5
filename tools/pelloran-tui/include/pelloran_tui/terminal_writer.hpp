#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "pelloran_core/life_token.hpp"

namespace pelloran_tui {

// How long the closing texts and the start-up texts may wait for a terminal that does not read
// before the program goes on without them.
inline constexpr std::chrono::seconds stalled_output_limit{2};

// Standard output as the display writes to it: a terminal or a pipe that stops reading holds
// the bytes it has no room for, never the program. What the terminal takes at once is written
// at once (a frame with one write when the terminal keeps up); the rest is handed to a thread
// of the writer's own, which writes it, and everything written after it, the moment the
// terminal has room, so a terminal that has something to take is never left waiting on the
// program's other work. A frame larger than `direct_write_limit` goes to that thread whole: its
// write into a terminal (whose line discipline handles every byte) costs the main thread more
// than the hand-over, and runs beside the loop's next rows instead of before them. While frames
// are held back, the main thread fills that room too when it comes by first (never waiting for
// the writer's thread): on a busy machine a thread woken for every few kilobytes the terminal
// takes is often not run at once. Bytes go out in the order they were written, so no frame is
// ever cut by the start of another.
//
// The writes go through a description of our own, opened non-blocking from the same terminal,
// pipe or FIFO: the one the shell shares with us keeps its flags, whatever happens to us, and
// the writer's thread can always be stopped, however long the terminal does not read. A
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
    // The largest write made on the caller's thread when nothing waits: the default table's
    // frames (some 1.6 KB) go out at once, where a hand-over would cost more than the write; a
    // tall table's (9 KB at 50 rows) are the writer thread's. At 50 rows, writing them on the
    // main thread left the terminal's reader waiting 15-23 % of a flood, against 9 % so.
    static constexpr std::size_t direct_write_limit = 4096;

    TerminalWriter(const boost::asio::any_io_executor& executor, int fd,
                   std::size_t backlog = default_backlog);
    TerminalWriter(const TerminalWriter&) = delete;
    TerminalWriter& operator=(const TerminalWriter&) = delete;
    // Drops whatever still waits and returns at once, whatever the terminal does.
    ~TerminalWriter();

    // Bytes of earlier writes are still waiting for room.
    bool busy() const { return waiting_.load() > 0; }

    // So much waits that a new frame would only queue behind frames nobody has seen yet. After a
    // true, the `on_room` callback runs once the backlog is back within its bound.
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
    void run();
    // Writes what waits, as far as the terminal takes it now; `writer_` is held.
    Outcome flush();
    void took(std::size_t bytes);
    void stop_thread();

    boost::asio::any_io_executor executor_;
    int fd_;
    bool own_ = false; // fd_ is our non-blocking description, served by the thread
    std::size_t backlog_;

    std::mutex mutex_;
    std::condition_variable work_; // the thread: bytes wait, or a stop
    std::condition_variable out_;  // drain_until: everything is out
    // Under the mutex: bytes handed over and not yet taken by a writer.
    std::string handed_;
    bool thread_idle_ = false;
    // Held by whichever thread writes to the terminal, only while it writes: the main thread
    // fills the room the terminal has made whenever it comes by first, without waiting.
    std::mutex writer_;
    // Under `writer_`: the bytes being written, from `written_` on.
    std::string writing_;
    std::size_t written_ = 0;
    bool stopping_ = false;

    // Bytes handed over and not yet taken by the terminal.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> gone_{false};
    // backed_up said true, and on_room's callback is owed.
    std::atomic<bool> room_wanted_{false};
    int wake_fd_ = -1; // the thread's poll ends at once when it is told to stop

    std::function<void()> room_for_more_;
    // The room callback is posted to the executor; one that runs after the writer went away
    // leaves it alone.
    pelloran_core::LifeToken life_;
    std::thread thread_;
};

// Writes `bytes` to `fd` (standard error: the banner, the legend, the closing line) the way the
// writer above does, waiting for room until `deadline` at most; what did not fit by then is
// dropped. True when every byte went out.
bool write_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

} // namespace pelloran_tui
