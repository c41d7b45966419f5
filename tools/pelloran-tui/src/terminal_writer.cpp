#include "pelloran_tui/terminal_writer.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

} // namespace

TerminalWriter::TerminalWriter(const boost::asio::any_io_executor& executor, int fd, std::size_t backlog)
    : fd_(fd), backlog_(backlog)
{
    const int own = open_own_nonblocking(fd);
    if (own >= 0) {
        room_.emplace(executor, own);
        fd_ = own;
    }
}

TerminalWriter::~TerminalWriter() = default;

TerminalWriter::Outcome TerminalWriter::write_now(std::string_view bytes, std::size_t& written)
{
    written = 0;
    if (!room_) {
        // Blocking, through the shared descriptor.
        if (!write_all(fd_, bytes)) {
            return Outcome::gone;
        }
        written = bytes.size();
        return Outcome::done;
    }
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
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

void TerminalWriter::write(std::string_view bytes)
{
    if (gone_) {
        return;
    }
    if (busy()) {
        kept_.append(bytes);
        return;
    }
    std::size_t written = 0;
    switch (write_now(bytes, written)) {
    case Outcome::done: return;
    case Outcome::blocked:
        kept_.assign(bytes.substr(written));
        offset_ = 0;
        wait_for_room();
        return;
    case Outcome::gone: drop_everything(); return;
    }
}

bool TerminalWriter::backed_up()
{
    if (waiting_bytes() <= backlog_) {
        return false;
    }
    write_kept();
    held_ = waiting_bytes() > backlog_;
    return held_;
}

void TerminalWriter::write_kept()
{
    std::size_t written = 0;
    const Outcome outcome = write_now(std::string_view(kept_).substr(offset_), written);
    offset_ += written;
    switch (outcome) {
    case Outcome::done:
        kept_.clear();
        offset_ = 0;
        return;
    case Outcome::blocked:
        // A terminal that never quite catches up must not make what it has taken pile up.
        if (offset_ >= kept_.size() / 2) {
            kept_.erase(0, offset_);
            offset_ = 0;
        }
        wait_for_room();
        return;
    case Outcome::gone: drop_everything(); return;
    }
}

void TerminalWriter::wait_for_room()
{
    if (waiting_ || !room_) {
        return;
    }
    waiting_ = true;
    room_->async_wait(boost::asio::posix::descriptor_base::wait_write,
                      life_.guard([this](const boost::system::error_code& error) {
                          waiting_ = false;
                          if (error) {
                              drop_everything();
                          } else if (busy()) {
                              write_kept();
                          }
                          if (!busy() && !gone_) {
                              forget_wait_for_room();
                          }
                          if (held_ && waiting_bytes() <= backlog_) {
                              held_ = false;
                              if (room_for_more_) {
                                  room_for_more_();
                              }
                          }
                      }));
}

// The event loop keeps its interest in a descriptor's room once a wait has asked for it, and a
// terminal then wakes the program after every frame it takes, at idle too. Registered afresh,
// the descriptor is watched for nothing until the next wait.
void TerminalWriter::forget_wait_for_room()
{
    const auto executor = room_->get_executor();
    const int fd = room_->release();
    room_.emplace(executor, fd);
}

void TerminalWriter::drop_everything()
{
    gone_ = true;
    kept_.clear();
    offset_ = 0;
}

bool TerminalWriter::drain_until(std::chrono::steady_clock::time_point deadline)
{
    while (busy()) {
        if (!wait_for_room_until(fd_, deadline)) {
            return false;
        }
        write_kept();
    }
    return !gone_;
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
