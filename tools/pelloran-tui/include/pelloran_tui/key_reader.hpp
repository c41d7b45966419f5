#pragma once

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

private:
    void run();

    int fd_;
    int wake_read_ = -1;
    int wake_write_ = -1;
    Callback on_key_;
    std::thread thread_;
};

} // namespace pelloran_tui
