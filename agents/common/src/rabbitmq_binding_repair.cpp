/*
 * Makes sure that a queue is bound to its fanout exchange. The bind itself is the check; only when
 * it is refused because something is missing do passive declares find out which side is gone, the
 * plan picks what to create again, and the bind is tried once more. Each step asks get_channel
 * again, because under AMQP a refusal such as "not found" closes the channel it came on.
 */
#include <utility>

#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::Presence;
using detail::rabbitmq_target;

asio::awaitable<RabbitMQResult<>> RabbitMQPool::verify_and_repair_binding(std::string queue,
                                                                          std::string exchange,
                                                                          ConsumerQueueSettings settings)
{
    {
        // This channel lives only within the block, so it is given up before the second bind asks
        // for another one.
        auto channel = co_await get_channel();
        if (!channel) {
            co_return fail(std::move(channel).error());
        }
        // Binding again what is already bound changes nothing in AMQP, so this can be repeated at
        // will.
        auto bound =
            co_await channel->bind_queue(queue, exchange, detail::empty_routing_key, detail::no_arguments);
        if (bound) {
            log::debug(rabbitmq_target, "Verified binding: queue {} -> exchange {}", queue, exchange);
            co_return Done{};
        }
        // Other failures go to the caller with the broker's reply, and nothing is declared on
        // account of them.
        if (!detail::binding_target_missing(bound.error())) {
            co_return fail(
                CommonError::rabbitmq_error(fmt::format("Failed to bind queue {} to exchange {}: {}", queue,
                                                        exchange, bound.error().message()),
                                            bound.error().reply()));
        }
        // The refusal says that the queue or the exchange is missing, not which: a look at
        // each tells, so that an existing queue is never declared over (and perhaps migrated)
        // for an exchange that went missing.
        const Presence exchange_found = co_await exchange_presence(exchange);
        const Presence queue_found = co_await queue_presence(queue);
        const detail::RepairPlan plan = detail::repair_plan(exchange_found, queue_found);

        // Both sides may need creating. If either attempt fails, its error ends the repair before
        // the second bind; if the plan asks for neither, the second bind is still tried.
        if (plan.exchange) {
            log::info(rabbitmq_target, "Exchange {} not found, re-creating", exchange);
            if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
                co_return declared;
            }
        }
        if (plan.queue) {
            log::info(rabbitmq_target, "Queue {} not found, re-creating with DLQ", queue);
            const std::string dlq = fmt::format("{}.dlq", queue);
            if (auto recreated = co_await recreate_queue_with_dlq(queue, dlq, settings); !recreated) {
                co_return recreated;
            }
        }
    }

    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    // There is no third attempt: a refusal here is returned, worded differently from the first one
    // so that the log shows at which stage it failed.
    if (auto bound =
            co_await channel->bind_queue(queue, exchange, detail::empty_routing_key, detail::no_arguments);
        !bound) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}", queue, exchange,
                        bound.error().message()),
            bound.error().reply()));
    }
    log::info(rabbitmq_target, "Re-established binding: queue {} -> exchange {}", queue, exchange);
    // While the queue or the exchange was gone the broker dropped what was published for this
    // queue, and told the consumer nothing: only this line says so.
    log::warn(rabbitmq_target,
              "Binding queue {} -> exchange {} was missing and has been repaired; alerts published while "
              "it was missing may have been lost",
              queue, exchange);
    co_return Done{};
}

// Looks for the queue with a passive declare, which creates nothing. Only the broker's "no such
// queue" counts as missing; a failed channel or other error gives unknown, so that connection
// trouble is not mistaken for a lost queue.
asio::awaitable<Presence> RabbitMQPool::queue_presence(std::string queue)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return Presence::unknown;
    }
    QueueDeclareFlags passive;
    passive.passive = true;
    auto found = co_await channel->declare_queue(queue, passive, detail::no_arguments);
    if (found) {
        co_return Presence::exists;
    }
    co_return detail::no_such_queue(found.error()) ? Presence::missing : Presence::unknown;
}

// Works like queue_presence, but on a channel of its own: a missing exchange closes the channel it
// was asked on, and a shared one would spoil the look at the queue.
asio::awaitable<Presence> RabbitMQPool::exchange_presence(std::string exchange)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return Presence::unknown;
    }
    ExchangeDeclareFlags passive;
    passive.passive = true;
    auto found =
        co_await channel->declare_exchange(exchange, detail::fanout_type, passive, detail::no_arguments);
    if (found) {
        co_return Presence::exists;
    }
    co_return detail::no_such_exchange(found.error()) ? Presence::missing : Presence::unknown;
}

} // namespace quorvalin_common
