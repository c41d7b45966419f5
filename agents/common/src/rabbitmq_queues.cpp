#include <utility>

#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

namespace detail {

AmqpArguments consumer_queue_arguments(const std::string& dlq,
                                       std::optional<std::uint64_t> message_ttl_ms,
                                       std::optional<std::uint64_t> queue_expires_ms)
{
    // Rejected and expired messages go through the default exchange straight to the DLQ.
    AmqpArguments arguments{
        {"x-dead-letter-exchange", std::string()},
        {"x-dead-letter-routing-key", dlq},
    };
    if (message_ttl_ms) {
        arguments.push_back({"x-message-ttl", static_cast<std::int64_t>(*message_ttl_ms)});
    }
    if (queue_expires_ms) {
        arguments.push_back({"x-expires", static_cast<std::int64_t>(*queue_expires_ms)});
    }
    return arguments;
}

AmqpArguments dead_letter_queue_arguments(std::uint64_t dlq_ttl_ms,
                                          std::optional<std::uint64_t> queue_expires_ms)
{
    AmqpArguments arguments{{"x-message-ttl", static_cast<std::int64_t>(dlq_ttl_ms)}};
    if (queue_expires_ms) {
        arguments.push_back({"x-expires", static_cast<std::int64_t>(*queue_expires_ms)});
    }
    return arguments;
}

} // namespace detail

asio::awaitable<RabbitMQResult<>> RabbitMQPool::declare_queue_with_dlq(
    std::string queue, std::string dlq, std::uint64_t message_ttl_ms, std::uint64_t dlq_ttl_ms,
    std::optional<std::uint64_t> queue_expires_ms)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }

    const AmqpArguments queue_arguments =
        detail::consumer_queue_arguments(dlq, message_ttl_ms, queue_expires_ms);
    // Holds every channel until the operation returns; a channel on which a call failed is
    // never used again.
    std::optional<RabbitMQChannel> migration;
    auto declared = co_await channel->declare_queue(queue, {}, queue_arguments);
    if (declared) {
        log::info(rabbitmq_target, "Declared queue: {} (message TTL: {}ms)", queue,
                  message_ttl_ms);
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
        log::info(rabbitmq_target, "Recreated queue: {} with message TTL: {}ms", queue,
                  message_ttl_ms);
    } else {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to declare queue {}: {}", queue, declared.error().message())));
    }

    // Named before the await: g++ 12 can destroy a temporary in a co_await expression twice.
    AmqpArguments dlq_arguments = detail::dead_letter_queue_arguments(dlq_ttl_ms, queue_expires_ms);
    co_return co_await declare_dlq_migrating(std::move(dlq), dlq_ttl_ms, std::move(dlq_arguments));
}

asio::awaitable<RabbitMQResult<>> RabbitMQPool::declare_dlq_migrating(std::string dlq,
                                                                   std::uint64_t dlq_ttl_ms,
                                                                   AmqpArguments dlq_arguments)
{
    auto dlq_channel = co_await create_channel();
    if (!dlq_channel) {
        co_return fail(CommonError::rabbitmq_error(fmt::format(
            "Failed to create DLQ channel: {}", common_error_text(dlq_channel.error()))));
    }
    auto dlq_declared = co_await dlq_channel->declare_queue(dlq, {}, dlq_arguments);
    if (dlq_declared) {
        log::info(rabbitmq_target, "Declared DLQ: {} (TTL: {}ms)", dlq, dlq_ttl_ms);
        co_return Done{};
    }
    if (!detail::is_inequivalent_arguments(dlq_declared.error().message())) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to declare DLQ {}: {}", dlq, dlq_declared.error().message())));
    }
    log::warn(rabbitmq_target, "DLQ {} exists with different arguments, deleting and recreating...",
              dlq);
    auto fresh = co_await create_channel();
    if (!fresh) {
        co_return fail(CommonError::rabbitmq_error(fmt::format(
            "Failed to create migration channel for DLQ: {}", common_error_text(fresh.error()))));
    }
    if (auto deleted = co_await fresh->delete_queue(dlq, {}); !deleted) {
        co_return fail(CommonError::rabbitmq_error(fmt::format(
            "Failed to delete DLQ {} during migration: {}", dlq, deleted.error().message())));
    }
    log::info(rabbitmq_target, "Deleted DLQ: {}", dlq);
    if (auto redeclared = co_await fresh->declare_queue(dlq, {}, dlq_arguments); !redeclared) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to recreate DLQ {}: {}", dlq, redeclared.error().message())));
    }
    log::info(rabbitmq_target, "Recreated DLQ: {} with TTL: {}ms", dlq, dlq_ttl_ms);
    co_return Done{};
}

} // namespace quorvalin_common
