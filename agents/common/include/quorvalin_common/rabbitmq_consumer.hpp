#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvalin_common/rabbitmq_channel.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

namespace detail {
class ConsumerSink;
}

// One message handed to a consumer. It must be acknowledged or rejected on the channel it
// came from; both complete once the client has sent the method.
class RabbitMQDelivery {
public:
    RabbitMQDelivery(RabbitMQChannel channel, std::uint64_t delivery_tag, bool redelivered,
                     std::string exchange, std::string routing_key, std::string body);

    const std::string& body() const { return body_; }
    std::uint64_t delivery_tag() const { return delivery_tag_; }
    bool redelivered() const { return redelivered_; }
    const std::string& exchange() const { return exchange_; }
    const std::string& routing_key() const { return routing_key_; }

    // basic.ack with multiple false.
    boost::asio::awaitable<AmqpResult<void>> ack() const;
    // basic.nack with multiple false.
    boost::asio::awaitable<AmqpResult<void>> nack(bool requeue) const;

private:
    RabbitMQChannel channel_;
    std::uint64_t delivery_tag_;
    bool redelivered_;
    std::string exchange_;
    std::string routing_key_;
    std::string body_;
};

// The deliveries of one basic.consume, as a stream. Holding it keeps its channel open;
// releasing it closes the channel, and the broker requeues what was not acknowledged.
class RabbitMQConsumer {
public:
    RabbitMQConsumer(RabbitMQChannel channel, std::string consumer_tag,
                     std::shared_ptr<detail::ConsumerSink> sink);

    // The next item: a delivery; an error (the channel or the connection was closed under
    // the consumer), after which the stream has ended; or nothing when the stream ended
    // because the broker cancelled the consumer (its queue was deleted, for instance).
    // The wait supports per-operation cancellation (so it can be raced against another
    // wait): a cancelled wait takes no delivery and yields an error.
    boost::asio::awaitable<std::optional<AmqpResult<RabbitMQDelivery>>> next();

    const RabbitMQChannel& channel() const { return channel_; }
    const std::string& consumer_tag() const { return consumer_tag_; }

private:
    RabbitMQChannel channel_;
    std::string consumer_tag_;
    std::shared_ptr<detail::ConsumerSink> sink_;
};

} // namespace quorvalin_common
