#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pelloran_core/life_token.hpp"
#include "pelloran_tui/alert_display.hpp"
#include "pelloran_tui/key_reader.hpp"
#include "pelloran_tui/terminal.hpp"
#include "pelloran_tui/terminal_writer.hpp"

namespace pelloran_tui {

// Stops and continues the program as the shell's job control asks, as full-screen terminal
// programs do, on the main thread's context (between two frames, so a frame is never cut):
// - SIGTSTP: the region is blanked (the shell's "Stopped" line and whatever follows come where
//   it was), the terminal is given back, and the process stops.
// - Continued in the foreground (fg): raw mode again, and the region reserved anew below what
//   the shell wrote meanwhile and drawn whole: one table on the screen.
// - Continued in the background (bg): the program runs on and takes its feed, but leaves the
//   terminal alone (no frame, no mode, no key read) until its process group is the foreground
//   one again, which it looks for every tenth of a second (fg does not signal a running job).
// - Continued after a stop it did not make itself (SIGSTOP): raw mode again, and the whole
//   region redrawn at the next frame.
class JobControl {
public:
    JobControl(const boost::asio::any_io_executor& executor, AlertDisplay& display, TerminalWriter& screen,
               KeyReader& keys);
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;
    ~JobControl();

private:
    void wait_for_signal();
    void on_signal();
    void stop();
    void continued();
    void leave_terminal();
    void look_for_foreground();
    void take_terminal();

    AlertDisplay& display_;
    TerminalWriter& screen_;
    KeyReader& keys_;
    terminal::JobSignals signals_;
    boost::asio::posix::stream_descriptor woken_;
    boost::asio::steady_timer foreground_poll_;
    // The terminal is left alone until the process group is in the foreground again.
    bool away_ = false;
    // A completed wait's handler may still be queued when this goes away; it then does nothing.
    pelloran_core::LifeToken life_;
};

} // namespace pelloran_tui
