#include "pelloran_tui/terminal_writer.hpp"

#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "pelloran_tui/write_all.hpp"

namespace pelloran_tui {

namespace {

// A non-blocking description of what `fd` refers to, or -1 when it is best written as it is.
int open_own_nonblocking(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) {
        return -1;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Waits until `fd` has room or `deadline` has passed; false when it has passed.
bool wait_for_room_until(int fd, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left + 1));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

enum class Outcome { done, blocked, gone };

// Writes of `bytes` what the non-blocking `fd` takes now; `written` says how much.
Outcome write_now(int fd, std::string_view bytes, std::size_t& written)
{
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Outcome::blocked;
        } else {
            return Outcome::gone;
        }
    }
    return Outcome::done;
}

} // namespace

TerminalWriter::TerminalWriter(const boost::asio::any_io_executor& executor, int fd, std::size_t backlog)
    : executor_(executor), fd_(fd), backlog_(backlog)
{
    const int own = open_own_nonblocking(fd);
    if (own < 0) {
        return;
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        ::close(own);
        return;
    }
    fd_ = own;
    own_ = true;
    thread_ = std::thread([this] { run(); });
}

TerminalWriter::~TerminalWriter()
{
    stop_thread();
    if (own_) {
        ::close(fd_);
        ::close(wake_fd_);
    }
}

void TerminalWriter::stop_thread()
{
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void TerminalWriter::write(std::string_view bytes)
{
    if (gone_.load() || bytes.empty()) {
        return;
    }
    if (!own_) {
        // Blocking, through the shared descriptor.
        if (!write_all(fd_, bytes)) {
            gone_.store(true);
        }
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        if (thread_owns_) {
            handed_.append(bytes);
            waiting_.fetch_add(bytes.size());
            return;
        }
    }
    // Nothing waits, and only this thread hands anything over: the thread writes nothing until
    // then, so this write cannot come between two of its.
    std::size_t written = 0;
    switch (write_now(fd_, bytes, written)) {
    case Outcome::done: return;
    case Outcome::gone: gone_.store(true); return;
    case Outcome::blocked: break;
    }
    const std::string_view rest = bytes.substr(written);
    {
        const std::lock_guard lock(mutex_);
        handed_.assign(rest);
        thread_owns_ = true;
        waiting_.fetch_add(rest.size());
    }
    work_.notify_one();
}

bool TerminalWriter::backed_up()
{
    if (waiting_.load() <= backlog_) {
        return false;
    }
    // Asked again for every row while it is held: the flag's cache line is the writer thread's
    // too, and is written only when it changes.
    if (!room_wanted_.load()) {
        room_wanted_.store(true);
    }
    // The thread may have made room between the two looks; whoever takes the flag back says so.
    if (waiting_.load() <= backlog_ && room_wanted_.exchange(false)) {
        return false;
    }
    return true;
}

void TerminalWriter::took(std::size_t bytes)
{
    const std::size_t left = waiting_.fetch_sub(bytes) - bytes;
    if (left <= backlog_ && room_wanted_.load() && room_wanted_.exchange(false)) {
        boost::asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired() && room_for_more_) {
                room_for_more_();
            }
        });
    }
}

void TerminalWriter::run()
{
    (void)::pthread_setname_np(::pthread_self(), "terminal");
    std::string writing;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (writing.empty() && handed_.empty()) {
                // Everything is out: writes go straight to the terminal again.
                thread_owns_ = false;
                out_.notify_all();
                work_.wait(lock, [this] { return stopping_ || thread_owns_; });
            }
            if (stopping_) {
                return;
            }
            // Kept at the largest size it has had: a busy feed's frames allocate nothing here.
            writing.swap(handed_);
            handed_.clear();
        }
        if (!write_from_thread(writing)) {
            return;
        }
        writing.clear();
    }
}

bool TerminalWriter::write_from_thread(std::string_view bytes)
{
    while (!bytes.empty() && !gone_.load()) {
        std::size_t written = 0;
        const Outcome outcome = write_now(fd_, bytes, written);
        bytes.remove_prefix(written);
        if (written > 0) {
            took(written);
        }
        if (outcome == Outcome::done) {
            return true;
        }
        if (outcome == Outcome::gone) {
            gone_.store(true);
            break;
        }
        // The terminal has no room: wait for some, or for the stop.
        std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (fds[1].revents != 0) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            gone_.store(true);
        }
    }
    // A terminal that is gone takes nothing more: what waits for it is dropped.
    if (!bytes.empty()) {
        took(bytes.size());
    }
    return true;
}

bool TerminalWriter::drain_until(std::chrono::steady_clock::time_point deadline)
{
    if (own_) {
        std::unique_lock lock(mutex_);
        (void)out_.wait_until(lock, deadline, [this] { return !thread_owns_ || gone_.load(); });
        return !thread_owns_ && !gone_.load();
    }
    return !gone_.load();
}

bool write_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    const int own = open_own_nonblocking(fd);
    if (own < 0) {
        return write_all(fd, bytes);
    }
    bool all = true;
    while (!bytes.empty()) {
        const ssize_t n = ::write(own, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room_until(own, deadline)) {
            continue;
        } else {
            all = false;
            break;
        }
    }
    ::close(own);
    return all;
}

} // namespace pelloran_tui
