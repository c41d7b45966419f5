#include <utility>

#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

asio::awaitable<RabbitMQResult<>> RabbitMQPool::verify_and_repair_binding(std::string queue,
                                                                          std::string exchange)
{
    {
        auto channel = co_await get_channel();
        if (!channel) {
            co_return fail(std::move(channel).error());
        }
        auto bound = co_await channel->bind_queue(queue, exchange, detail::empty_routing_key, detail::no_arguments);
        if (bound) {
            log::debug(rabbitmq_target, "Verified binding: queue {} -> exchange {}", queue,
                       exchange);
            co_return Done{};
        }
        const std::string& text = bound.error().message();
        const detail::RepairPlan plan = detail::repair_plan(text);
        if (!plan.not_found) {
            co_return fail(CommonError::rabbitmq_error(fmt::format(
                "Failed to bind queue {} to exchange {}: {}", queue, exchange, text)));
        }
        const bool recreate_exchange = plan.exchange;
        const bool recreate_queue = plan.queue;

        if (recreate_exchange) {
            log::info(rabbitmq_target, "Exchange {} not found, re-creating", exchange);
            if (auto declared = co_await declare_fanout_exchange(exchange); !declared) {
                co_return declared;
            }
        }
        if (recreate_queue) {
            log::info(rabbitmq_target, "Queue {} not found, re-creating with DLQ", queue);
            const std::string dlq = fmt::format("{}.dlq", queue);
            if (auto recreated = co_await recreate_queue_with_dlq(queue, dlq, 60000); !recreated) {
                co_return recreated;
            }
        }
    }

    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    if (auto bound = co_await channel->bind_queue(queue, exchange, detail::empty_routing_key, detail::no_arguments); !bound) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to bind queue {} to exchange {} after re-creating: {}", queue,
                        exchange, bound.error().message())));
    }
    log::info(rabbitmq_target, "Re-established binding: queue {} -> exchange {}", queue,
              exchange);
    co_return Done{};
}

asio::awaitable<RabbitMQResult<>> RabbitMQPool::recreate_queue_with_dlq(std::string queue,
                                                                        std::string dlq,
                                                                        std::uint64_t dlq_ttl_ms)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    const AmqpArguments queue_arguments =
        detail::consumer_queue_arguments(dlq, std::nullopt, std::nullopt);
    std::optional<RabbitMQChannel> migration;
    auto declared = co_await channel->declare_queue(queue, {}, queue_arguments);
    if (declared) {
        log::info(rabbitmq_target, "Declared queue: {}", queue);
    } else if (detail::is_inequivalent_arguments(declared.error().message())) {
        log::warn(rabbitmq_target,
                  "Queue {} exists with different arguments, deleting and recreating...", queue);
        auto fresh = co_await create_channel();
        if (!fresh) {
            co_return fail(CommonError::rabbitmq_error(fmt::format(
                "Failed to create migration channel: {}", common_error_text(fresh.error()))));
        }
        migration = std::move(*fresh);
        if (auto deleted = co_await migration->delete_queue(queue, {}); !deleted) {
            co_return fail(CommonError::rabbitmq_error(
                fmt::format("Failed to delete queue {} during migration: {}", queue,
                            deleted.error().message())));
        }
        log::info(rabbitmq_target, "Deleted queue: {}", queue);
        if (auto redeclared = co_await migration->declare_queue(queue, {}, queue_arguments);
            !redeclared) {
            co_return fail(CommonError::rabbitmq_error(fmt::format(
                "Failed to recreate queue {}: {}", queue, redeclared.error().message())));
        }
        log::info(rabbitmq_target, "Recreated queue: {} with updated arguments", queue);
    } else {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to declare queue {}: {}", queue, declared.error().message())));
    }

    // Named before the await: g++ 12 can destroy a temporary in a co_await expression twice.
    AmqpArguments dlq_arguments = detail::dead_letter_queue_arguments(dlq_ttl_ms, std::nullopt);
    co_return co_await declare_dlq_migrating(std::move(dlq), dlq_ttl_ms, std::move(dlq_arguments));
}

} // namespace quorvalin_common
