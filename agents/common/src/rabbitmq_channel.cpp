/*
 * Offers the synchronous rabbitmq-c calls on one AMQP channel as coroutines. Each operation packs
 * its arguments into a work function, hands it to the connection's call and awaits the outcome.
 * Inside, the work first checks that the channel is still usable, then makes the library call,
 * then turns the reply or status into a result. Declares, deletes, binds, set_qos and consume wait
 * for the broker's answer, while ack, nack and publish report only on sending. consume also links
 * a sink, filled from the connection's side, to the DeliveryStream it returns.
 */
#include "quorvalin_common/rabbitmq_channel.hpp"

#include <functional>
#include <utility>

#include "amqp_connection.hpp"
#include "quorvalin_common/delivery_stream.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::Io;

// Every operation names its work before awaiting it: the g++ 12 rule in README.md, "Layout and
// data flow".

RabbitMQChannel::RabbitMQChannel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

// A channel without state counts as closed. The operations below dereference the state without
// this test, so they need a channel that has one.
bool RabbitMQChannel::is_open() const
{
    return state_ != nullptr && state_->is_open();
}

std::uint16_t RabbitMQChannel::number() const
{
    // Zero stands for "no channel": AMQP reserves number 0 for the connection itself, so no opened
    // channel carries it.
    return state_ != nullptr ? state_->ref().number : 0;
}

asio::awaitable<AmqpResult<void>> RabbitMQChannel::declare_exchange(std::string name, std::string type,
                                                                    ExchangeDeclareFlags flags,
                                                                    AmqpArguments arguments) const
{
    // The local copy keeps the state alive in the coroutine frame during the await, even if this
    // RabbitMQChannel object is destroyed meanwhile.
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work =
        [ref = state->ref(), name = std::move(name), type = std::move(type), flags,
         arguments = std::move(arguments)](Io& io) -> AmqpResult<void> {
        // The reference was taken when the work was built, and the channel may have closed before
        // the work runs, so the check belongs here and not before the call.
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        // A named object, because the table has to outlive the library call that reads it.
        const detail::FieldTable table(arguments);
        amqp_exchange_declare(io.raw(), ref.number, detail::bytes_of(name), detail::bytes_of(type),
                              flags.passive, flags.durable, flags.auto_delete, flags.internal, table.table());
        // rabbitmq-c keeps the outcome of the latest synchronous call on the connection, so it has
        // to be read before another such call replaces it.
        return io.check_reply(ref.number, amqp_get_rpc_reply(io.raw()));
    };
    co_return co_await state->connection().call<void>(std::move(work));
}

// Returns the message and consumer counts along with success. With the passive flag nothing is
// created, and a missing queue comes back as an error; this is how callers in the pool test for a
// queue.
asio::awaitable<AmqpResult<QueueDeclareOk>>
RabbitMQChannel::declare_queue(std::string name, QueueDeclareFlags flags, AmqpArguments arguments) const
{
    auto state = state_;
    std::function<AmqpResult<QueueDeclareOk>(Io&)> work =
        [ref = state->ref(), name = std::move(name), flags,
         arguments = std::move(arguments)](Io& io) -> AmqpResult<QueueDeclareOk> {
        if (auto usable = io.usable(ref); !usable) {
            return fail(std::move(usable).error());
        }
        const detail::FieldTable table(arguments);
        const amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(io.raw(), ref.number, detail::bytes_of(name), flags.passive, flags.durable,
                               flags.exclusive, flags.auto_delete, table.table());
        // The reply decides between success and failure; the pointer alone would not tell why a
        // declare failed.
        if (auto replied = io.check_reply(ref.number, amqp_get_rpc_reply(io.raw())); !replied) {
            return fail(std::move(replied).error());
        }
        QueueDeclareOk result;
        if (ok != nullptr) {
            // The counts are copied out because the structure belongs to rabbitmq-c's own memory,
            // which the library may recycle later.
            result.message_count = ok->message_count;
            result.consumer_count = ok->consumer_count;
        }
        return result;
    };
    co_return co_await state->connection().call<QueueDeclareOk>(std::move(work));
}

// Returns how many messages were deleted with the queue. With if_unused or if_empty set, the
// broker refuses to delete a queue that has consumers or messages, and that refusal arrives as an
// error here.
asio::awaitable<AmqpResult<std::uint32_t>> RabbitMQChannel::delete_queue(std::string name,
                                                                         QueueDeleteFlags flags) const
{
    auto state = state_;
    std::function<AmqpResult<std::uint32_t>(Io&)> work = [ref = state->ref(), name = std::move(name),
                                                          flags](Io& io) -> AmqpResult<std::uint32_t> {
        if (auto usable = io.usable(ref); !usable) {
            return fail(std::move(usable).error());
        }
        const amqp_queue_delete_ok_t* ok =
            amqp_queue_delete(io.raw(), ref.number, detail::bytes_of(name), flags.if_unused, flags.if_empty);
        if (auto replied = io.check_reply(ref.number, amqp_get_rpc_reply(io.raw())); !replied) {
            return fail(std::move(replied).error());
        }
        return ok != nullptr ? ok->message_count : 0U;
    };
    co_return co_await state->connection().call<std::uint32_t>(std::move(work));
}

// Repeating an existing binding succeeds without making a second one, which lets callers use this
// as a check. A missing queue or exchange is a channel error, after which this channel cannot be
// used again.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::bind_queue(std::string queue, std::string exchange,
                                                              std::string routing_key,
                                                              AmqpArguments arguments) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work =
        [ref = state->ref(), queue = std::move(queue), exchange = std::move(exchange),
         routing_key = std::move(routing_key), arguments = std::move(arguments)](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        const detail::FieldTable table(arguments);
        amqp_queue_bind(io.raw(), ref.number, detail::bytes_of(queue), detail::bytes_of(exchange),
                        detail::bytes_of(routing_key), table.table());
        return io.check_reply(ref.number, amqp_get_rpc_reply(io.raw()));
    };
    co_return co_await state->connection().call<void>(std::move(work));
}

// The broker finds the binding by queue, exchange, routing key and arguments together, so these
// have to match the ones given to bind_queue.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::unbind_queue(std::string queue, std::string exchange,
                                                                std::string routing_key,
                                                                AmqpArguments arguments) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work =
        [ref = state->ref(), queue = std::move(queue), exchange = std::move(exchange),
         routing_key = std::move(routing_key), arguments = std::move(arguments)](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        const detail::FieldTable table(arguments);
        amqp_queue_unbind(io.raw(), ref.number, detail::bytes_of(queue), detail::bytes_of(exchange),
                          detail::bytes_of(routing_key), table.table());
        return io.check_reply(ref.number, amqp_get_rpc_reply(io.raw()));
    };
    co_return co_await state->connection().call<void>(std::move(work));
}

// With if_unused set, the broker refuses while queues are still bound to the exchange.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::delete_exchange(std::string name, bool if_unused) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), name = std::move(name),
                                                 if_unused](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        amqp_exchange_delete(io.raw(), ref.number, detail::bytes_of(name), if_unused);
        return io.check_reply(ref.number, amqp_get_rpc_reply(io.raw()));
    };
    co_return co_await state->connection().call<void>(std::move(work));
}

// In RabbitMQ, global false gives each consumer started afterwards its own limit, and true shares
// one limit across the channel. A prefetch_count of 0 means no limit, not a stop.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::set_qos(std::uint32_t prefetch_size,
                                                           std::uint16_t prefetch_count, bool global) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), prefetch_size, prefetch_count,
                                                 global](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        amqp_basic_qos(io.raw(), ref.number, prefetch_size, prefetch_count, global);
        return io.check_reply(ref.number, amqp_get_rpc_reply(io.raw()));
    };
    co_return co_await state->connection().call<void>(std::move(work));
}

asio::awaitable<AmqpResult<DeliveryStream>>
RabbitMQChannel::consume(std::string queue, std::string consumer_tag, ConsumeFlags flags,
                         AmqpArguments arguments, std::size_t max_body_bytes) const
{
    auto state = state_;
    // One sink is shared by two owners: the work registers it with Io, and the returned stream
    // reads from it. The body limit is set before the broker can send a first delivery.
    auto sink = detail::make_consumer_sink();
    sink->limit_body(max_body_bytes);
    // consumer_tag is copied into the work, not moved like queue, because the stream needs it
    // again at the end.
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), queue = std::move(queue), consumer_tag,
                                                 flags, arguments = std::move(arguments),
                                                 sink](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        const detail::FieldTable table(arguments);
        amqp_basic_consume(io.raw(), ref.number, detail::bytes_of(queue), detail::bytes_of(consumer_tag),
                           flags.no_local, flags.no_ack, flags.exclusive, table.table());
        if (auto replied = io.check_reply(ref.number, amqp_get_rpc_reply(io.raw())); !replied) {
            return replied;
        }
        // Registered in the same piece of work, straight after the broker agreed, since deliveries
        // may follow its answer at once. A refused consume leaves no sink behind.
        io.set_sink(ref.number, sink);
        return {};
    };
    AmqpResult<void> started = co_await state->connection().call<void>(std::move(work));
    if (!started) {
        co_return fail(std::move(started).error());
    }
    // The stream gets its own channel handle on the same state, so it stays usable after the
    // caller drops the original.
    co_return DeliveryStream(RabbitMQChannel(state), std::move(consumer_tag), std::move(sink));
}

// With multiple set, tag 7 settles delivery 7 and all earlier unsettled ones on this channel. Tags
// count per channel, so a delivery has to be acknowledged on the channel that brought it.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::ack(std::uint64_t delivery_tag, bool multiple) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), delivery_tag,
                                                 multiple](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        // The broker does not answer an ack, so there is no reply to read; the status only says
        // whether it was sent.
        return io.check_status(amqp_basic_ack(io.raw(), ref.number, delivery_tag, multiple));
    };
    // Sent even when the caller stops waiting: the broker must learn that the alert was taken.
    co_return co_await state->connection().call<void>(std::move(work), detail::WhenGivenUp::still_send);
}

// With requeue false the broker drops the message, or passes it to the dead-letter exchange if the
// queue has one. With true it may be delivered again, also to the same consumer.
asio::awaitable<AmqpResult<void>> RabbitMQChannel::nack(std::uint64_t delivery_tag, bool multiple,
                                                        bool requeue) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), delivery_tag, multiple,
                                                 requeue](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        return io.check_status(amqp_basic_nack(io.raw(), ref.number, delivery_tag, multiple, requeue));
    };
    // As with ack, a caller that stops waiting does not cancel the sending; otherwise the delivery
    // would stay unsettled and keep its place in the prefetch window.
    co_return co_await state->connection().call<void>(std::move(work), detail::WhenGivenUp::still_send);
}

asio::awaitable<AmqpResult<void>> RabbitMQChannel::publish(std::string exchange, std::string routing_key,
                                                           std::string body) const
{
    auto state = state_;
    std::function<AmqpResult<void>(Io&)> work = [ref = state->ref(), exchange = std::move(exchange),
                                                 routing_key = std::move(routing_key),
                                                 body = std::move(body)](Io& io) -> AmqpResult<void> {
        if (auto usable = io.usable(ref); !usable) {
            return usable;
        }
        // The two zeros are the mandatory and immediate flags, so the broker does not return a
        // message that no queue takes. Success means that the message was sent, not that it was
        // routed or stored.
        return io.check_status(amqp_basic_publish(io.raw(), ref.number, detail::bytes_of(exchange),
                                                  detail::bytes_of(routing_key), 0, 0, nullptr,
                                                  detail::bytes_of(body)));
    };
    co_return co_await state->connection().call<void>(std::move(work), detail::WhenGivenUp::still_send);
}

} // namespace quorvalin_common
