#include "pelloran_tui/job_control.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace pelloran_tui {

namespace {

constexpr std::chrono::milliseconds foreground_poll_period{100};

// A descriptor of our own on the signals' pipe, which stays open as long as the signals do.
int duplicate(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "job control pipe");
    }
    return copy;
}

} // namespace

JobControl::JobControl(const boost::asio::any_io_executor& executor, AlertDisplay& display,
                       TerminalWriter& screen, KeyReader& keys)
    : display_(display), screen_(screen), keys_(keys), woken_(executor, duplicate(signals_.read_fd())),
      foreground_poll_(executor)
{
    wait_for_signal();
}

JobControl::~JobControl() = default;

void JobControl::wait_for_signal()
{
    woken_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      life_.guard([this](const boost::system::error_code& error) {
                          if (error) {
                              return;
                          }
                          on_signal();
                          wait_for_signal();
                      }));
}

void JobControl::on_signal()
{
    char drained[64];
    while (::read(woken_.native_handle(), drained, sizeof drained) > 0) {
    }
    if (terminal::take_stop_request()) {
        stop();
    }
    if (terminal::take_continued()) {
        continued();
    }
}

void JobControl::stop()
{
    if (away_) {
        // Nothing of ours on the screen, raw mode off: stopping is all there is to do.
        terminal::stop_process();
        (void)terminal::take_continued();
        return;
    }
    keys_.pause();
    display_.clear();
    display_.pause();
    // A terminal that does not read cannot hold the stop for long.
    (void)screen_.drain_until(std::chrono::steady_clock::now() + stalled_output_limit);
    terminal::stop_process();
    // Continued (or never stopped: an orphaned process group).
    (void)terminal::take_continued();
    away_ = true;
    look_for_foreground();
}

void JobControl::continued()
{
    if (away_) {
        return; // already waiting for the foreground
    }
    if (!terminal::in_foreground()) {
        // Stopped from outside and continued in the background: the screen may be the
        // shell's by now.
        leave_terminal();
        return;
    }
    terminal::resume_raw_mode();
    // The whole region is redrawn at the next frame: the signal raised the terminal's change.
}

void JobControl::leave_terminal()
{
    keys_.pause();
    display_.pause();
    terminal::forget_raw_mode();
    away_ = true;
    look_for_foreground();
}

void JobControl::look_for_foreground()
{
    if (terminal::in_foreground()) {
        take_terminal();
        return;
    }
    foreground_poll_.expires_after(foreground_poll_period);
    foreground_poll_.async_wait(life_.guard([this](const boost::system::error_code& error) {
        if (error || !away_) {
            return;
        }
        look_for_foreground();
    }));
}

void JobControl::take_terminal()
{
    away_ = false;
    foreground_poll_.cancel();
    terminal::resume_raw_mode();
    keys_.resume();
    display_.resume();
}

} // namespace pelloran_tui
