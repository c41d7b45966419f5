#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvalin_common {

// What RabbitMQPool is built from; the pool keeps a copy.
struct RabbitMQPoolConfig {
    // The broker's AMQP URL (amqp:// or amqps://), user information and vhost included.
    std::string url;
    // Channel slots opened at construction; at least one.
    std::size_t pool_size = 1;
    // Time allowed for each connect: the TCP (and TLS) connection, then the AMQP handshake.
    std::chrono::milliseconds connect_timeout{10000};
    // Heartbeat interval asked of the broker; a broker silent for two intervals is taken for
    // dead, so a vanished broker cannot leave a wait hanging.
    std::chrono::seconds heartbeat{60};
    // A broker that leaves a method unanswered this long is taken for dead: the call fails and
    // the next create_channel reconnects.
    std::chrono::milliseconds operation_timeout{30000};
    // The most that releasing the pool's connection may take: a broker that no longer answers
    // must not hold up the program's end.
    std::chrono::milliseconds close_timeout{2000};
};

} // namespace quorvalin_common
