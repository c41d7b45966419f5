/*
 * Gets a consumer its own queue on a fanout exchange and starts reading from it.
 * setup_fanout_consumer_queue tries numbered names until it meets a queue that has no consumers or
 * does not exist, declares it with its dead-letter queue and binds it. The name it returns can go
 * to start_consuming, which sets the prefetch limit and opens the delivery stream on the caller's
 * channel.
 */
#include <utility>

#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

asio::awaitable<RabbitMQResult<DeliveryStream>>
RabbitMQPool::start_consuming(RabbitMQChannel channel, std::string queue, std::string consumer_tag,
                              std::uint16_t prefetch_count, std::size_t max_body_bytes)
{
    // This has to come before consume: with global false the limit applies to consumers started
    // later, so the other order would leave this one without it.
    if (auto qos = co_await channel.set_qos(0, prefetch_count, false); !qos) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to set QoS: {}", qos.error().message()), qos.error().reply()));
    }
    ConsumeFlags flags;
    flags.no_local = false;
    // Deliveries need an explicit ack. Without that the broker would ignore the prefetch limit,
    // which counts unacknowledged messages.
    flags.no_ack = false;
    flags.exclusive = false;
    auto consumer =
        co_await channel.consume(queue, consumer_tag, flags, detail::no_arguments, max_body_bytes);
    if (!consumer) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to start consuming: {}", consumer.error().message()),
            consumer.error().reply()));
    }
    log::info(rabbitmq_target, "Started consuming from queue: {} (prefetch: {})", queue, prefetch_count);
    co_return std::move(*consumer);
}

asio::awaitable<RabbitMQResult<std::string>>
RabbitMQPool::setup_fanout_consumer_queue(std::string exchange, std::string base_name,
                                          ConsumerQueueSettings settings)
{
    if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
        co_return fail(std::move(declared).error());
    }
    std::optional<std::uint32_t> suffix;
    std::uint32_t busy = 0;
    for (;;) {
        // For exchange "alerts" and base "bot" the queues are "alerts.bot", then "alerts.bot-1"
        // and "alerts.bot-2", each with ".dlq" added for its dead-letter queue.
        const std::string candidate = suffix ? fmt::format("{}-{}", base_name, *suffix) : base_name;
        const std::string queue = fmt::format("{}.{}", exchange, candidate);
        const std::string dlq = fmt::format("{}.dlq", queue);

        // Fetched anew in each round and used just for the check; a missing queue closes the
        // channel it was asked on.
        auto channel = co_await get_channel();
        if (!channel) {
            co_return fail(std::move(channel).error());
        }
        QueueDeclareFlags passive;
        passive.passive = true;
        auto checked = co_await channel->declare_queue(queue, passive, detail::no_arguments);
        if (checked && checked->consumer_count > 0) {
            log::debug(rabbitmq_target, "Queue '{}' has {} active consumers, trying next", queue,
                       checked->consumer_count);
            suffix = suffix ? *suffix + 1 : 1;
            ++busy;
            // With a maximum of 3, the plain name and suffixes 1 and 2 are tried before giving up.
            // The test follows the count, so even a maximum of 0 looks at one queue.
            if (busy >= settings.max_queue_attempts) {
                co_return fail(CommonError::rabbitmq_error(
                    fmt::format("Could not find available queue after {} attempts (base: {})",
                                settings.max_queue_attempts, base_name)));
            }
            continue;
        }
        if (checked) {
            log::info(rabbitmq_target,
                      "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ "
                      "config is current",
                      queue, checked->consumer_count);
        } else if (!detail::no_such_queue(checked.error())) {
            co_return fail(CommonError::rabbitmq_error(
                fmt::format("Failed to check queue '{}': {}", queue, checked.error().message()),
                checked.error().reply()));
        }
        // Runs for an existing idle queue as well as a new one, so both go through the same
        // settings.
        if (auto declared = co_await declare_queue_with_dlq(queue, dlq, settings.message_ttl_ms,
                                                            settings.dlq_ttl_ms, settings.queue_expires_ms);
            !declared) {
            co_return fail(std::move(declared).error());
        }
        // The bind comes last because it needs both the exchange and the queue to exist.
        if (auto bound = co_await bind_queue(queue, exchange); !bound) {
            co_return fail(std::move(bound).error());
        }
        if (!checked) {
            log::info(rabbitmq_target, "Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue,
                      candidate, settings.message_ttl_ms);
        }
        co_return queue;
    }
}

} // namespace quorvalin_common
