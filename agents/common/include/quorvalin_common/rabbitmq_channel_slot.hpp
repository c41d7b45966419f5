#pragma once

#include "quorvalin_common/async_shared_mutex.hpp"
#include "quorvalin_common/rabbitmq_channel.hpp"

namespace quorvalin_common {

// One slot of the pool: a channel behind a read-write lock. The channel only serves as a
// health probe of the slot; it is replaced, under the write lock, once it is found closed.
struct ChannelSlot {
    explicit ChannelSlot(RabbitMQChannel channel_in) : channel(std::move(channel_in)) {}

    AsyncSharedMutex lock;
    RabbitMQChannel channel;
};

} // namespace quorvalin_common
