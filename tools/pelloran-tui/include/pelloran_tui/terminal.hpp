#pragma once

#include "quorvalin_common/result.hpp"

namespace pelloran_tui::terminal {

// The terminal's saved mode and the flags its signals raise live in process-wide storage on
// purpose: signal handlers have to find them, and nothing but async-signal-safe calls may run
// there. Only this file's functions touch them.

// Saves the terminal's mode and switches it to raw mode (no echo, no line editing, no signals
// from keys, no output processing) on standard input. Fails with the system's error text,
// for instance when standard input is no terminal.
quorvalin_common::Result<void> enable_raw_mode();

// Puts the saved mode back when raw mode is on; safe to call any number of times.
void disable_raw_mode() noexcept;

// The terminal descriptor raw mode was switched on for (-1 before), for the key reader.
int input_fd() noexcept;

// Makes every abnormal end restore the terminal first: std::terminate (the previous handler
// still runs afterwards) and every signal whose default action ends the process (the terminal
// is restored, then the signal's default action ends the process as before, so the exit status
// is what the shell expects). SIGINT is left to the interrupt watcher, and a signal that was
// ignored when the program started stays ignored. SIGPIPE is not among them: run_program
// ignores it before anything else.
void install_restore_handlers();

// After the interrupt watcher has stopped listening: a later interrupt restores the terminal
// and then ends the process as the default action would.
void restore_on_interrupt();

// Makes the terminal's changes known without asking it at every frame: SIGWINCH (the size
// changed) only raises a flag, which the display takes before each frame.
void install_change_handlers();

// What the terminal signalled since the last call.
struct Changes {
    // SIGWINCH: the size changed. A terminal may reflow its lines many times (a window being
    // dragged) and signal only some of them.
    bool resized = false;
    // SIGCONT: the program was stopped and continued; what the screen shows may have changed.
    bool shown_again = false;
    bool any() const { return resized || shown_again; }
};
Changes take_changes() noexcept;

// The shell's job control. SIGTSTP and SIGCONT only raise flags and write a byte into a pipe
// whose read end wakes the main thread; stopping, modes and drawing are dealt with there,
// between two frames. While this object lives the handlers are installed; when it goes, both
// signals have their default actions again.
class JobSignals {
public:
    JobSignals();
    JobSignals(const JobSignals&) = delete;
    JobSignals& operator=(const JobSignals&) = delete;
    ~JobSignals();

    // The pipe's read end, non-blocking, readable after a signal. It stays open as long as this
    // object, so a handler never writes into a pipe nobody can read.
    int read_fd() const noexcept { return read_fd_; }

private:
    int read_fd_ = -1;
};

// True once after each SIGTSTP (a stop asked for) or SIGCONT (continued) since the last call.
bool take_stop_request() noexcept;
bool take_continued() noexcept;

// Whether the program's process group is the terminal's foreground group: only then may it
// switch modes or draw without being stopped for touching a terminal that is not its own.
bool in_foreground() noexcept;

// Gives the terminal back (raw mode off) and stops the process as SIGTSTP's default action
// would, so that the shell sees the job stopped. Returns once it is continued, raw mode still
// off; at once in a process group no shell could continue (the kernel discards the stop).
void stop_process() noexcept;

// Raw mode again once the terminal is the program's again: switched on as at first when it was
// off, set again when it was on (after a stop the program did not make itself, SIGSTOP, the
// shell may have put its own modes back meanwhile). A failure leaves the terminal as it is.
void resume_raw_mode() noexcept;

// The shell has the terminal and its modes are the shell's: nothing of ours to put back, and no
// mode may be set from the background (the system would stop the process for it).
void forget_raw_mode() noexcept;

// RAII form for a scope that must leave the terminal as it found it.
class RawModeGuard {
public:
    RawModeGuard() = default;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard() { disable_raw_mode(); }
};

} // namespace pelloran_tui::terminal
