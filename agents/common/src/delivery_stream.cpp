/*
 * Turns what a consumer's sink receives into deliveries a caller can read and settle, in one of
 * two ways. Pulling waits on the sink and moves each raw delivery into an object that owns its
 * strings and a channel handle, and settles through coroutines. Dispatching hands the sink and a
 * handler to the connection. Inline deliveries only point at the raw data and settle with a direct
 * library call.
 */
#include "quorvalin_common/delivery_stream.hpp"

#include <utility>

#include "amqp_connection.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;

RabbitMQDelivery::RabbitMQDelivery(RabbitMQChannel channel, std::uint64_t delivery_tag, bool redelivered,
                                   std::string exchange, std::string routing_key, std::string body,
                                   std::uint64_t body_size, bool body_dropped)
    : channel_(std::move(channel)), delivery_tag_(delivery_tag), redelivered_(redelivered),
      exchange_(std::move(exchange)), routing_key_(std::move(routing_key)), body_(std::move(body)),
      body_size_(body_size), body_dropped_(body_dropped)
{
}

asio::awaitable<AmqpResult<void>> RabbitMQDelivery::ack() const
{
    // An awaitable's body starts only when awaited, so the delivery must still exist then; from
    // here the frame holds its own channel.
    auto channel = channel_;
    co_return co_await channel.ack(delivery_tag_, false);
}

asio::awaitable<AmqpResult<void>> RabbitMQDelivery::nack(bool requeue) const
{
    auto channel = channel_;
    co_return co_await channel.nack(delivery_tag_, false, requeue);
}

std::string_view InlineDelivery::body() const
{
    // The view points into the raw delivery and must not outlive it.
    return raw_->body;
}

std::uint64_t InlineDelivery::body_size() const
{
    return raw_->body_size;
}

bool InlineDelivery::body_dropped() const
{
    return raw_->body_dropped;
}

std::uint64_t InlineDelivery::delivery_tag() const
{
    return raw_->delivery_tag;
}

bool InlineDelivery::redelivered() const
{
    return raw_->redelivered;
}

AmqpResult<void> InlineDelivery::ack() const
{
    if (auto usable = io_->usable(*channel_); !usable) {
        return usable;
    }
    // With the multiple flag false, acknowledging tag 7 leaves an unsettled 5 or 6 pending. The
    // broker sends no reply, so success means only that the frame was written.
    return io_->check_status(amqp_basic_ack(io_->raw(), channel_->number, raw_->delivery_tag, false));
}

AmqpResult<void> InlineDelivery::nack(bool requeue) const
{
    if (auto usable = io_->usable(*channel_); !usable) {
        return usable;
    }
    // With requeue false the broker discards the message, or dead-letters it if the queue is set
    // up so.
    return io_->check_status(
        amqp_basic_nack(io_->raw(), channel_->number, raw_->delivery_tag, false, requeue));
}

DeliveryStream::DeliveryStream(RabbitMQChannel channel, std::string consumer_tag,
                               std::shared_ptr<detail::ConsumerSink> sink)
    : channel_(std::move(channel)), consumer_tag_(std::move(consumer_tag)), sink_(std::move(sink))
{
}

asio::awaitable<std::optional<AmqpResult<RabbitMQDelivery>>> DeliveryStream::next()
{
    // Local copies, so nothing after the wait reads this stream's members.
    auto sink = sink_;
    auto channel = channel_;
    detail::ConsumerSink::Item item = co_await sink->next();
    // An empty item ends the stream, while a failure arrives as a present result holding an error.
    if (!item) {
        co_return std::nullopt;
    }
    if (!item->ok()) {
        co_return AmqpResult<RabbitMQDelivery>(fail(std::move(*item).error()));
    }
    detail::RawDelivery raw = std::move(*item).value();
    co_return AmqpResult<RabbitMQDelivery>(
        RabbitMQDelivery(std::move(channel), raw.delivery_tag, raw.redelivered, std::move(raw.exchange),
                         std::move(raw.routing_key), std::move(raw.body), raw.body_size, raw.body_dropped));
}

asio::awaitable<DispatchEnd> DeliveryStream::dispatch(std::shared_ptr<InlineDeliveryHandler> handler)
{
    auto sink = sink_;
    auto state = channel_.state_;
    co_return co_await state->connection().dispatch(std::move(sink), std::move(handler));
}

} // namespace quorvalin_common
