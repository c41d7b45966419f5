#pragma once

// The host lookup of a WebSocket connect, for ws_session_impl.hpp and no other.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "detached_answer.hpp"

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

// A lookup that a stop or a deadline can give up at once: `cancel` (or the cancellation of the
// wait) ends it with `operation_aborted` there and then, whatever the resolver still takes.
class HostLookup {
public:
    explicit HostLookup(boost::asio::any_io_executor ex) : answer_(std::move(ex)) {}
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The addresses in the resolver's order, or its error.
    boost::asio::awaitable<LookupAnswer> resolve(std::string host, std::string port)
    {
        if (const std::error_code failed = answer_.open()) {
            co_return LookupAnswer{{failed.value(), boost::system::system_category()}, {}};
        }
        try {
            answer_.start(
                [host = std::move(host), port = std::move(port)] { return blocking_lookup(host, port); });
        } catch (const std::system_error& e) {
            co_return LookupAnswer{{e.code().value(), boost::system::system_category()}, {}};
        }
        auto waiting = answer_.wait();
        auto [error, answer] = co_await std::move(waiting);
        if (error || !answer) {
            co_return LookupAnswer{boost::asio::error::operation_aborted, {}};
        }
        co_return std::move(*answer);
    }

    // Gives the lookup under way up, if there is one.
    void cancel() { answer_.cancel(); }

private:
    DetachedAnswer<LookupAnswer> answer_;
};

} // namespace pelloran_core::ws_session
