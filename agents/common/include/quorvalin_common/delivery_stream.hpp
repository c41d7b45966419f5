#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/rabbitmq_channel.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

namespace detail {
class ConsumerSink;
class Io;
struct ChannelRef;
struct RawDelivery;
} // namespace detail

// One message handed to a consumer. It must be acknowledged or rejected on the channel it
// came from; both complete once the client has sent the method.
class RabbitMQDelivery {
public:
    RabbitMQDelivery(RabbitMQChannel channel, std::uint64_t delivery_tag, bool redelivered,
                     std::string exchange, std::string routing_key, std::string body,
                     std::uint64_t body_size = 0, bool body_dropped = false);

    // Empty when the body was dropped for its size (see DeliveryStream).
    const std::string& body() const { return body_; }
    // The size the broker announced, also of a dropped body.
    std::uint64_t body_size() const { return body_size_; }
    bool body_dropped() const { return body_dropped_; }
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
    std::uint64_t body_size_;
    bool body_dropped_;
};

// A delivery as a handler on the connection's own thread sees it (DeliveryStream::dispatch).
// Valid only during the handler's call. Acknowledging there is a direct call: it returns once
// the client has sent the method, with no trip to another thread.
class InlineDelivery {
public:
    InlineDelivery(detail::Io& io, const detail::ChannelRef& channel, const detail::RawDelivery& raw)
        : io_(&io), channel_(&channel), raw_(&raw)
    {
    }

    // Empty when the body was dropped for its size (see DeliveryStream).
    std::string_view body() const;
    // The size the broker announced, also of a dropped body.
    std::uint64_t body_size() const;
    bool body_dropped() const;
    std::uint64_t delivery_tag() const;
    bool redelivered() const;

    // basic.ack with multiple false.
    AmqpResult<void> ack() const;
    // basic.nack with multiple false.
    AmqpResult<void> nack(bool requeue) const;

private:
    detail::Io* io_;
    const detail::ChannelRef* channel_;
    const detail::RawDelivery* raw_;
};

// What a dispatch handler made of one delivery.
enum class DispatchVerdict {
    // Finished (acknowledged or rejected): the next delivery follows.
    done,
    // Not finished yet: the dispatch pauses, and the next one offers this delivery again first.
    hold,
    // Not taken: the dispatch pauses with the delivery left as it was.
    stop,
};

// Called on the connection's own thread, one delivery at a time and in order. It must not
// wait: whatever has to wait is held and finished after the dispatch has ended.
class InlineDeliveryHandler {
public:
    virtual ~InlineDeliveryHandler() = default;
    virtual DispatchVerdict handle(const InlineDelivery& delivery) = 0;
};

// Why a dispatch ended.
struct DispatchEnd {
    enum class Kind {
        held,     // the handler held a delivery
        stopped,  // the handler did not take a delivery
        ended,    // the broker cancelled the consumer (its queue was deleted, for instance)
        failed,   // the channel or the connection went away; `error` says why
        given_up, // the wait was cancelled; the handler stays in place
    };
    Kind kind = Kind::given_up;
    std::optional<AmqpError> error;
};

// The deliveries of one basic.consume, as a stream. Holding it keeps its channel open;
// releasing it closes the channel, and the broker requeues what was not acknowledged. A body
// above the consume's limit is read off the connection and dropped as it arrives, never
// assembled: its delivery comes without it, with its size, to be rejected or acknowledged.
class DeliveryStream {
public:
    DeliveryStream(RabbitMQChannel channel, std::string consumer_tag,
                   std::shared_ptr<detail::ConsumerSink> sink);

    // The next item: a delivery; an error (the channel or the connection was closed under
    // the consumer), after which the stream has ended; or nothing when the stream ended
    // because the broker cancelled the consumer (its queue was deleted, for instance).
    // The wait supports per-operation cancellation (so it can be raced against another
    // wait): a cancelled wait takes no delivery and yields an error.
    boost::asio::awaitable<std::optional<AmqpResult<RabbitMQDelivery>>> next();

    // The other way to take the stream, for a consumer that must keep up with the broker:
    // `handler` runs on the connection's own thread for every delivery, so that its
    // acknowledgement goes out without a hand-over between threads. The wait ends when the
    // handler holds or stops, or the stream ends or fails; calling it again resumes, offering a
    // held delivery first. Deliveries of a channel that closed meanwhile are not offered (they
    // can no longer be acknowledged; the broker delivers them again). The wait supports
    // per-operation cancellation and then yields `given_up` at once, whatever the connection's
    // thread is doing; the handler stays in place. Not to be mixed with next().
    boost::asio::awaitable<DispatchEnd> dispatch(std::shared_ptr<InlineDeliveryHandler> handler);

    const RabbitMQChannel& channel() const { return channel_; }
    const std::string& consumer_tag() const { return consumer_tag_; }

private:
    RabbitMQChannel channel_;
    std::string consumer_tag_;
    std::shared_ptr<detail::ConsumerSink> sink_;
};

} // namespace quorvalin_common
