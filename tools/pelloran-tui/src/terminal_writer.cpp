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

// Writes of `bytes` what the non-blocking `fd` takes now; `written` says how much.
template <class Outcome>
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
    std::size_t written = 0;
    if (waiting_.load() == 0 && bytes.size() <= direct_write_limit) {
        // Nothing waits, and only this thread hands anything over: no other write can come
        // between this one and what it leaves.
        switch (write_now<Outcome>(fd_, bytes, written)) {
        case Outcome::done: return;
        case Outcome::gone: gone_.store(true); return;
        case Outcome::blocked: break;
        }
    }
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        handed_.append(bytes.substr(written));
        waiting_.fetch_add(bytes.size() - written);
        wake = thread_idle_;
    }
    if (wake) {
        work_.notify_one();
    }
}

bool TerminalWriter::backed_up()
{
    if (waiting_.load() <= backlog_) {
        return false;
    }
    {
        // The writer's thread may be waiting for a processor on a busy machine: whoever comes
        // by first fills the room the terminal has made. Never waits for the thread.
        const std::unique_lock lock(writer_, std::try_to_lock);
        if (lock.owns_lock()) {
            (void)flush();
        }
    }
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
        boost::asio::post(executor_, life_.guard([this] {
            if (room_for_more_) {
                room_for_more_();
            }
        }));
    }
    if (left == 0) {
        const std::lock_guard lock(mutex_);
        out_.notify_all();
    }
}

TerminalWriter::Outcome TerminalWriter::flush()
{
    for (;;) {
        if (written_ == writing_.size()) {
            writing_.clear();
            written_ = 0;
            const std::lock_guard lock(mutex_);
            // Kept at the largest size they have had: a busy feed's frames allocate nothing.
            writing_.swap(handed_);
        }
        if (writing_.empty()) {
            return Outcome::done;
        }
        if (gone_.load()) {
            // A terminal that is gone takes nothing more: what waits for it is dropped.
            took(writing_.size() - written_);
            written_ = writing_.size();
            continue;
        }
        std::size_t n = 0;
        const Outcome outcome = write_now<Outcome>(fd_, std::string_view(writing_).substr(written_), n);
        written_ += n;
        if (n > 0) {
            took(n);
        }
        if (outcome == Outcome::blocked) {
            return outcome;
        }
        if (outcome == Outcome::gone) {
            gone_.store(true);
        }
    }
}

void TerminalWriter::run()
{
    (void)::pthread_setname_np(::pthread_self(), "terminal");
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            thread_idle_ = true;
            work_.wait(lock, [this] { return stopping_ || waiting_.load() > 0; });
            thread_idle_ = false;
            if (stopping_) {
                return;
            }
        }
        Outcome outcome = Outcome::done;
        {
            const std::lock_guard lock(writer_);
            outcome = flush();
        }
        if (outcome != Outcome::blocked) {
            continue;
        }
        // The terminal has no room: wait for some, or for the stop.
        std::array<pollfd, 2> fds{{{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
        (void)::poll(fds.data(), fds.size(), -1);
        if (fds[1].revents != 0) {
            return;
        }
    }
}

bool TerminalWriter::drain_until(std::chrono::steady_clock::time_point deadline)
{
    if (own_) {
        std::unique_lock lock(mutex_);
        (void)out_.wait_until(lock, deadline, [this] { return waiting_.load() == 0; });
        return waiting_.load() == 0 && !gone_.load();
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
