/*
 * Declares durable fanout exchanges and binds queues to them over the pool's channels. Both
 * operations take a channel from get_channel, make their broker call on it and turn a refusal into
 * a CommonError that carries the broker's reply. bind_queue runs declare_fanout_exchange first, so
 * the exchange is there when the binding is asked for.
 */
#include <utility>

#include "quorvalin_common/known_exchanges.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

asio::awaitable<RabbitMQResult<>> RabbitMQPool::declare_fanout_exchange(std::string exchange)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    ExchangeDeclareFlags flags;
    // A broker refuses to redeclare an exchange with other properties, so changing these flags
    // makes the call fail wherever the exchange already exists.
    flags.passive = false;
    flags.durable = true;
    flags.auto_delete = false;
    flags.internal = false;
    auto declared =
        co_await channel->declare_exchange(exchange, detail::fanout_type, flags, detail::no_arguments);
    if (!declared) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to declare fanout exchange {}: {}", exchange, declared.error().message()),
            declared.error().reply()));
    }
    log::info(rabbitmq_target, "Declared fanout exchange: {}", exchange);
    co_return Done{};
}

asio::awaitable<RabbitMQResult<>> RabbitMQPool::bind_queue(std::string queue, std::string exchange)
{
    // Checked before anything is sent, so an unknown name does not create an exchange on the
    // broker.
    if (!is_known_exchange(exchange)) {
        co_return fail(CommonError::rabbitmq_error(unknown_exchange_message(exchange)));
    }
    if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
        co_return declared;
    }
    // declare_fanout_exchange worked on a channel of its own; the binding takes another one.
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    auto bound =
        co_await channel->bind_queue(queue, exchange, detail::empty_routing_key, detail::no_arguments);
    if (!bound) {
        co_return fail(CommonError::rabbitmq_error(fmt::format("Failed to bind queue {} to exchange {}: {}",
                                                               queue, exchange, bound.error().message()),
                                                   bound.error().reply()));
    }
    log::info(rabbitmq_target, "Bound queue {} to exchange {}", queue, exchange);
    co_return Done{};
}

} // namespace quorvalin_common
