#pragma once

// The host lookup of a WebSocket connect, for ws_session_impl.hpp and no other.

#include <fcntl.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pelloran_core::ws_session {

// The system resolver's answer for one host and port: its addresses in the order given, or why
// there are none, with the error codes (and so the texts) of Asio's own resolver.
struct LookupAnswer {
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

inline boost::system::error_code lookup_error(int rc)
{
    namespace error = boost::asio::error;
    switch (rc) {
    case EAI_AGAIN: return error::host_not_found_try_again;
    case EAI_BADFLAGS: return error::invalid_argument;
    case EAI_FAIL: return error::no_recovery;
    case EAI_FAMILY: return error::address_family_not_supported;
    case EAI_MEMORY: return error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return error::host_not_found;
    case EAI_SERVICE: return error::service_not_found;
    case EAI_SOCKTYPE: return error::socket_type_not_supported;
    default: return {errno, boost::asio::error::get_system_category()};
    }
}

// Blocks for as long as the resolver takes: IPv4 and IPv6 addresses of TCP, of address families
// the machine has configured.
inline LookupAnswer blocking_lookup(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        return {lookup_error(rc), {}};
    }
    LookupAnswer answer;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            boost::asio::ip::tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            answer.addresses.push_back(endpoint);
        }
    }
    ::freeaddrinfo(found);
    return answer;
}

// A lookup that a stop or a deadline can give up at once. The resolver's call cannot be
// interrupted, so it runs on a thread of its own that nobody waits for; `cancel` (or the
// cancellation of the wait) ends the wait with `operation_aborted` there and then, and the
// thread's answer, whenever it comes, is dropped. The thread touches nothing but what it shares
// with the wait and an event descriptor of its own: the runtime may be gone by the time it
// answers (the program can end on a failure of its own with a lookup still owed). (Asio's
// resolver would keep both the wait and, at the end, the runtime's own stop until the resolver
// answers: half a minute with a name server that never does.)
class HostLookup {
public:
    explicit HostLookup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The addresses in the resolver's order, or its error.
    boost::asio::awaitable<LookupAnswer> resolve(std::string host, std::string port)
    {
        auto shared = std::make_shared<Shared>();
        if (shared->ready < 0) {
            co_return LookupAnswer{system_error(), {}};
        }
        // The wait's own descriptor of the event: closing it when the wait ends leaves the
        // thread's open.
        const int own = ::fcntl(shared->ready, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            co_return LookupAnswer{system_error(), {}};
        }
        ready_.emplace(ex_, own);
        try {
            std::thread([shared, host = std::move(host), port = std::move(port)] {
                LookupAnswer answer = blocking_lookup(host, port);
                {
                    std::lock_guard lock(shared->mutex);
                    shared->answer = std::move(answer);
                }
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(shared->ready, &one, sizeof one);
            }).detach();
        } catch (const std::system_error& e) {
            ready_.reset();
            co_return LookupAnswer{{e.code().value(), boost::system::system_category()}, {}};
        }
        auto waiting = ready_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [error] = co_await std::move(waiting);
        ready_.reset();
        std::lock_guard lock(shared->mutex);
        if (error || !shared->answer) {
            co_return LookupAnswer{boost::asio::error::operation_aborted, {}};
        }
        co_return std::move(*shared->answer);
    }

    // Gives the lookup under way up, if there is one.
    void cancel()
    {
        if (ready_) {
            boost::system::error_code ignored;
            ready_->cancel(ignored);
        }
    }

private:
    // What the thread and the wait share; the last of the two to let go closes the thread's
    // descriptor of the event.
    struct Shared {
        std::mutex mutex;
        std::optional<LookupAnswer> answer;
        int ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

        Shared() = default;
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared()
        {
            if (ready >= 0) {
                ::close(ready);
            }
        }
    };

    static boost::system::error_code system_error() { return {errno, boost::system::system_category()}; }

    boost::asio::any_io_executor ex_;
    std::optional<boost::asio::posix::stream_descriptor> ready_;
};

} // namespace pelloran_core::ws_session
