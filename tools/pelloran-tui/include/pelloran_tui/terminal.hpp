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
// ignored when the program started stays ignored. SIGPIPE is ignored, so a closed socket or pipe
// is an error, not a death.
void install_restore_handlers();

// After the interrupt watcher has stopped listening: a later interrupt restores the terminal
// and then ends the process as the default action would.
void restore_on_interrupt();

// Makes the terminal's changes known without asking it at every frame: SIGWINCH (the size
// changed) only raises a flag, which the display takes before each frame.
void install_change_handlers();

// True once after each change signalled since the last call.
bool take_change() noexcept;

// RAII form for a scope that must leave the terminal as it found it.
class RawModeGuard {
public:
    RawModeGuard() = default;
    RawModeGuard(const RawModeGuard&) = delete;
    RawModeGuard& operator=(const RawModeGuard&) = delete;
    ~RawModeGuard() { disable_raw_mode(); }
};

} // namespace pelloran_tui::terminal
