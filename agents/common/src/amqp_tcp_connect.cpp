/*
 * Turns a host and port into a connected socket under a single deadline that covers both the name
 * lookup and the connection attempts. The deadline is fixed once, on the steady clock, and handed
 * down, so time spent resolving is taken from what the connects get. A lookup that needs the
 * resolver runs on a detached thread and meets its caller in a shared, mutex-guarded record.
 * Addresses are then tried one after another in list order, and failures come back as text.
 */
#include "amqp_tcp_connect.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvalin_common::detail {

namespace {

std::string lookup_error_text(int status, int error)
{
    // EAI_SYSTEM only says that the reason is in errno; the other status codes have their own text
    // in gai_strerror.
    if (status == EAI_SYSTEM) {
        return system_error_text(error);
    }
    return ::gai_strerror(status);
}

addrinfo tcp_hints()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return hints;
}

// What the lookup's thread hands over; whichever side is last frees it.
struct Lookup {
    // Guards the fields below, which the lookup's thread writes while the caller may be waiting or
    // already gone.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int status = 0;
    int error = 0;
    AddressList result;
};

std::chrono::milliseconds left_until(ConnectClock::time_point deadline)
{
    // Clamped at zero because poll takes a negative timeout as "wait forever". The cast drops
    // fractions: 0.4 ms left becomes 0, and poll then only checks without waiting.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnectClock::now()),
                    std::chrono::milliseconds(0));
}

} // namespace

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

std::string limit_text(std::chrono::milliseconds limit)
{
    // 10000 ms reads "10 s", while 1500 ms stays "1500 ms" rather than being rounded.
    if (limit.count() % 1000 == 0) {
        return fmt::format("{} s", limit.count() / 1000);
    }
    return fmt::format("{} ms", limit.count());
}

AmqpResult<AddressList> resolve(const std::string& host, int port, ConnectClock::time_point deadline,
                                std::chrono::milliseconds limit)
{
    const std::string service = std::to_string(port);
    addrinfo hints = tcp_hints();
    // An address needs no resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* numeric = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
        return AddressList(numeric);
    }

    auto lookup = std::make_shared<Lookup>();
    try {
        // Everything is captured by value: the thread may outlive this call, and with it the
        // caller's `host`.
        std::thread([lookup, host, service] {
            addrinfo named_hints = tcp_hints();
            named_hints.ai_flags = AI_NUMERICSERV;
            addrinfo* found = nullptr;
            errno = 0;
            const int status = ::getaddrinfo(host.c_str(), service.c_str(), &named_hints, &found);
            // errno belongs to each thread, so it has to be saved here, before the locking below
            // can change it.
            const int error = errno;
            {
                std::lock_guard lock(lookup->mutex);
                lookup->status = status;
                lookup->error = error;
                lookup->result.reset(found);
                lookup->done = true;
            }
            lookup->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return fail(AmqpError(fmt::format("the host name could not be looked up: {}", e.what())));
    }
    std::unique_lock lock(lookup->mutex);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wakeups.
    if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
        return fail(AmqpError(fmt::format("the host name lookup timed out after {}", limit_text(limit))));
    }
    if (lookup->status != 0) {
        return fail(AmqpError(lookup_error_text(lookup->status, lookup->error)));
    }
    return std::move(lookup->result);
}

AmqpResult<int> tcp_connect(const std::string& host, int port, std::chrono::milliseconds limit)
{
    const auto deadline = ConnectClock::now() + limit;
    auto addresses = resolve(host, port, deadline, limit);
    if (!addresses) {
        return fail(std::move(addresses).error());
    }
    // Returned as it stands only when the list is empty; otherwise the last address tried
    // determines the text.
    std::string last_error = "the host name has no address";
    for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                address->ai_protocol);
        if (fd < 0) {
            last_error = system_error_text(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
        }
        if (error == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int ready = 0;
            do {
                // The time left is computed anew on each round, so signals that interrupt poll
                // cannot stretch the limit.
                ready = ::poll(&wait, 1, static_cast<int>(left_until(deadline).count()));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                ::close(fd);
                // The whole limit is spent: the other addresses get no time.
                return fail(
                    AmqpError(fmt::format("{} after {}", system_error_text(ETIMEDOUT), limit_text(limit))));
            }
            socklen_t length = sizeof error;
            // Being writable only means the attempt has ended; SO_ERROR tells how, with 0 for a
            // connection made.
            if (ready < 0) {
                error = errno;
            } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            last_error = system_error_text(error);
            ::close(fd);
            continue;
        }
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // The caller owns the descriptor from here on and must close it.
        return fd;
    }
    return fail(AmqpError(last_error));
}

} // namespace quorvalin_common::detail
