/*
 * Reads key bytes on a thread of its own and passes each decoded key to the callback on that
 * thread. The thread sleeps in poll on the input and on a pipe; the other methods set a flag first
 * and then write to the pipe, so the woken thread sees the new flag. End of input or a read
 * failure ends the thread, and stopping joins it.
 */
#include "pelloran_tui/key_reader.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "pelloran_tui/key_decoder.hpp"

namespace pelloran_tui {

KeyReader::KeyReader(int fd, Callback on_key) : fd_(fd), on_key_(std::move(on_key))
{
    int fds[2];
    // Non-blocking at both ends: the draining loop ends once the pipe is empty, and a wake on a
    // full pipe returns instead of waiting.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "key reader pipe");
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    thread_ = std::thread([this] { run(); });
}

KeyReader::~KeyReader()
{
    stop();
    ::close(wake_read_);
    ::close(wake_write_);
}

void KeyReader::stop()
{
    if (thread_.joinable()) {
        stopping_.store(true);
        wake();
        thread_.join();
    }
}

void KeyReader::pause()
{
    // Does not wait for the thread, so keys it has already read can still reach the callback after
    // this returns.
    paused_.store(true);
    wake();
}

void KeyReader::resume()
{
    paused_.store(false);
    wake();
}

void KeyReader::wake()
{
    const char byte = 0;
    // A full pipe wakes the thread all the same.
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
}

void KeyReader::run()
{
    (void)::pthread_setname_np(::pthread_self(), "keys");
    KeyDecoder decoder;
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
        const bool paused = paused_.load();
        // A negative descriptor is left out of the poll: paused, the terminal is not looked at.
        std::array<pollfd, 2> fds{{{paused ? -1 : fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}}};
        // Only an unfinished sequence needs a timeout, after which a lone Esc counts as the key;
        // otherwise the wait has no limit.
        const int timeout = decoder.pending() && !paused ? static_cast<int>(escape_pause.count()) : -1;
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            char drained[64];
            while (::read(wake_read_, drained, sizeof drained) > 0) {
            }
            if (stopping_.load()) {
                return;
            }
            continue; // paused or resumed: look again
        }
        if (ready == 0) {
            for (const KeyEvent& key : decoder.flush()) {
                on_key_(key);
            }
            continue;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            return;
        }
        // A hang-up still goes on to the read, so leftover input is delivered before the end is
        // seen.
        if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return;
        }
        if (n == 0) {
            return; // end of input
        }
        for (const KeyEvent& key :
             decoder.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
            on_key_(key);
        }
    }
}

} // namespace pelloran_tui
