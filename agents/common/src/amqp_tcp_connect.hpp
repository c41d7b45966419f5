#pragma once

// The TCP side of a broker connect, done here rather than inside the AMQP client: the client
// reports every failed connect as "a socket error occurred" (the system's reason is lost in its
// poll), and it looks the host name up without a time limit, so a resolver that never answers
// would hold the connection's I/O thread, and whoever waits for the pool's connection, for as
// long as the resolver likes.

#include <chrono>
#include <memory>
#include <string>

#include <netdb.h>

#include "quorvalin_common/amqp_error.hpp"

namespace quorvalin_common::detail {

using ConnectClock = std::chrono::steady_clock;

// The system's own text for an errno value ("Connection refused").
std::string system_error_text(int error);

// "10 s", "500 ms": a time limit as the error texts state it.
std::string limit_text(std::chrono::milliseconds limit);

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

// The addresses of `host` for TCP, by the system's resolver, by `deadline`. A lookup that takes
// longer is left to end on a thread of its own, which nobody waits for.
AmqpResult<AddressList> resolve(const std::string& host, int port, ConnectClock::time_point deadline,
                                std::chrono::milliseconds limit);

// A TCP connection to the first of `host`'s addresses that accepts, lookup included, within
// `limit`: a descriptor that is non-blocking and close-on-exec, with TCP_NODELAY and SO_KEEPALIVE,
// as the AMQP client makes its own. On failure the text is the system's reason ("Connection
// refused", "No route to host", "Connection timed out after 10 s", "Name or service not known").
AmqpResult<int> tcp_connect(const std::string& host, int port, std::chrono::milliseconds limit);

} // namespace quorvalin_common::detail
