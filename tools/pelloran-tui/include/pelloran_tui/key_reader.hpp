#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pelloran_tui/key_event.hpp"

namespace pelloran_tui {

// Reads the terminal's bytes on a thread of its own and hands each decoded key to `on_key`
// (called on that thread). It waits with poll() and never changes the descriptor's flags: the
// descriptor is shared with the shell and other programs, and putting it into non-blocking
// mode would leak into them. Ends at `stop()`, at the end of input or on a read error; the
// program then simply gets no more keys.
class KeyReader {
public:
    using Callback = std::function<void(const KeyEvent&)>;

    // How long an Esc byte waits for the rest of a key sequence before it counts as Esc.
    static constexpr std::chrono::milliseconds escape_pause{40};

    KeyReader(int fd, Callback on_key);
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;
    ~KeyReader();

    void stop();

    // Leaves the terminal alone until `resume`: a program continued in the background is
    // stopped by the system (SIGTTIN) as soon as it reads the terminal of the foreground job.
    void pause();
    void resume();

private:
    void run();
    void wake();

    int fd_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    Callback on_key_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace pelloran_tui
