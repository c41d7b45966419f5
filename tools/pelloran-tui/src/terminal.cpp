#include "pelloran_tui/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace pelloran_tui::terminal {

namespace {

// Written before `raw_active` is set and never changed while it is set, so a signal handler
// that sees `raw_active` also sees a complete `saved_mode`.
termios saved_mode{};
std::atomic<int> raw_fd{-1};
std::atomic<bool> raw_active{false};
std::terminate_handler previous_terminate = nullptr;

// Raised by the handler of SIGWINCH, taken by the display before a frame.
std::atomic<bool> terminal_changed{false};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers need lock-free flags");

void change_handler(int)
{
    terminal_changed.store(true);
}

void restore_from_signal() noexcept
{
    if (raw_active.load()) {
        ::tcsetattr(raw_fd.load(), TCSANOW, &saved_mode);
    }
}

void fatal_signal_handler(int sig)
{
    const int saved_errno = errno;
    restore_from_signal();
    // The default action then does what it would have done without us (core dump, exit).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    errno = saved_errno;
    ::raise(sig);
}

void terminate_handler()
{
    disable_raw_mode();
    if (previous_terminate != nullptr) {
        previous_terminate();
    }
    std::abort();
}

void install_fatal(int sig)
{
    struct sigaction action {};
    action.sa_handler = fatal_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &action, nullptr);
}

// A signal the user had ignored before starting us (nohup, a script's trap) stays ignored.
void install_fatal_unless_ignored(int sig)
{
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN &&
        (current.sa_flags & SA_SIGINFO) == 0) {
        return;
    }
    install_fatal(sig);
}

// Every signal whose default action ends the process, except SIGINT (the interrupt watcher's),
// SIGPIPE (a write error, ignored), and SIGKILL and SIGSTOP, which cannot be caught.
constexpr int fatal_signals[] = {
    SIGHUP,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,
#endif
};

std::string os_error_text(int err)
{
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

} // namespace

quorvalin_common::Result<void> enable_raw_mode()
{
    if (raw_active.load()) {
        return {};
    }
    // Standard input only: a program whose input was redirected has not been given a terminal
    // to take over, even when it could reach its controlling one.
    const int fd = STDIN_FILENO;
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) {
        return quorvalin_common::fail(os_error_text(errno));
    }
    saved_mode = mode;
    ::cfmakeraw(&mode);
    raw_fd.store(fd);
    raw_active.store(true);
    if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
        const int err = errno;
        raw_active.store(false);
        return quorvalin_common::fail(os_error_text(err));
    }
    return {};
}

void disable_raw_mode() noexcept
{
    if (raw_active.exchange(false)) {
        ::tcsetattr(raw_fd.load(), TCSANOW, &saved_mode);
    }
}

int input_fd() noexcept
{
    return raw_fd.load();
}

void install_restore_handlers()
{
    // A write to a closed socket or pipe is an error the caller sees, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int sig : fatal_signals) {
        install_fatal_unless_ignored(sig);
    }
    // The real-time signals end the process by default as well; glibc keeps the ones below
    // SIGRTMIN for itself.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        install_fatal_unless_ignored(sig);
    }
    std::terminate_handler previous = std::set_terminate(terminate_handler);
    if (previous != terminate_handler) {
        previous_terminate = previous;
    }
}

void restore_on_interrupt()
{
    install_fatal(SIGINT);
}

void install_change_handlers()
{
    struct sigaction action {};
    action.sa_handler = change_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &action, nullptr);
}

bool take_change() noexcept
{
    return terminal_changed.exchange(false);
}

} // namespace pelloran_tui::terminal
