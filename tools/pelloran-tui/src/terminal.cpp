#include "pelloran_tui/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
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

// The mode raw mode set, for putting it back after a stop the program did not make itself.
// Main thread only.
termios raw_settings{};

// Raised by the handlers of SIGWINCH and SIGCONT, taken by the display before a frame.
std::atomic<bool> resized{false};
std::atomic<bool> shown_again{false};
// Raised by the handlers of SIGTSTP and SIGCONT, taken by the main thread once woken through
// the pipe whose write end is `wake_fd` (-1 while no job-control handlers are installed).
std::atomic<bool> stop_requested{false};
std::atomic<bool> continued{false};
std::atomic<int> wake_fd{-1};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handlers need lock-free flags");

void change_handler(int)
{
    resized.store(true);
}

void wake_main_thread() noexcept
{
    const int saved_errno = errno;
    if (const int fd = wake_fd.load(); fd >= 0) {
        const char byte = 0;
        // A full pipe already has the main thread woken; the flags carry what happened.
        (void)::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void stop_handler(int)
{
    stop_requested.store(true);
    wake_main_thread();
}

void continue_handler(int)
{
    continued.store(true);
    shown_again.store(true);
    wake_main_thread();
}

void install_handler(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

void install_default(int sig)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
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
// SIGPIPE (ignored by run_program, so that a write error is an error), and SIGKILL and SIGSTOP,
// which cannot be caught.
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
    raw_settings = mode;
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
    install_handler(SIGWINCH, change_handler);
}

Changes take_changes() noexcept
{
    Changes changes;
    changes.resized = resized.exchange(false);
    changes.shown_again = shown_again.exchange(false);
    return changes;
}

JobSignals::JobSignals()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "job control pipe");
    }
    read_fd_ = fds[0];
    wake_fd.store(fds[1]);
    install_handler(SIGTSTP, stop_handler);
    install_handler(SIGCONT, continue_handler);
}

JobSignals::~JobSignals()
{
    install_default(SIGTSTP);
    install_default(SIGCONT);
    ::close(wake_fd.exchange(-1));
    ::close(read_fd_);
}

bool take_stop_request() noexcept
{
    return stop_requested.exchange(false);
}

bool take_continued() noexcept
{
    return continued.exchange(false);
}

bool in_foreground() noexcept
{
    return ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void stop_process() noexcept
{
    disable_raw_mode();
    // What SIGTSTP would have done without our handler: the shell sees the job stopped.
    struct sigaction dfl {};
    struct sigaction ours {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGTSTP, &dfl, &ours);
    sigset_t stop_only;
    sigemptyset(&stop_only);
    sigaddset(&stop_only, SIGTSTP);
    sigset_t before;
    ::pthread_sigmask(SIG_UNBLOCK, &stop_only, &before);
    // Stopped here until continued; in an orphaned process group the kernel discards it and
    // the program runs on, as it must, since no shell could continue it.
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
}

void resume_raw_mode() noexcept
{
    if (raw_active.load()) {
        ::tcsetattr(raw_fd.load(), TCSANOW, &raw_settings);
    } else {
        (void)enable_raw_mode();
    }
}

void forget_raw_mode() noexcept
{
    raw_active.store(false);
}

} // namespace pelloran_tui::terminal
