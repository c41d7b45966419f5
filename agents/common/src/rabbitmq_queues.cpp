/*
 * Declares consumer queues together with their dead-letter queues, and replaces a queue that the
 * broker holds with other arguments. declare_queue_with_dlq and recreate_queue_with_dlq differ in
 * their wording and both run declare_queue_pair, which puts the consumer queue and then the DLQ
 * through declare_migrating. That step deletes and redeclares a queue only when its arguments were
 * refused. renew_dead_letter_queue declares a DLQ again without deleting anything. The argument
 * tables come from the two functions in detail, so that every path sends the same keys; a
 * differing table is what the broker refuses.
 */
#include <utility>

#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

namespace detail {

AmqpArguments consumer_queue_arguments(const std::string& dlq, std::uint64_t message_ttl_ms,
                                       std::optional<std::uint64_t> queue_expires_ms)
{
    // Rejected and expired messages go through the default exchange straight to the DLQ.
    AmqpArguments arguments{
        {"x-dead-letter-exchange", std::string()},
        {"x-dead-letter-routing-key", dlq},
        {"x-message-ttl", static_cast<std::int64_t>(message_ttl_ms)},
    };
    // Without a value the key is left out, and this declaration sets no idle expiry.
    if (queue_expires_ms) {
        arguments.push_back({"x-expires", static_cast<std::int64_t>(*queue_expires_ms)});
    }
    return arguments;
}

// Names no further dead-letter target: by these arguments the DLQ is the last stop, and a message
// that outlives dlq_ttl_ms is dropped.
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

namespace {

// The text is picked at run time from a QueueWording, so fmt cannot check it while compiling and
// fmt::runtime is needed. A text may use {0} alone, as "Deleted queue: {0}" does; the unused
// detail is then ignored. "Declared DLQ: {0} (TTL: {1}ms)" with "jobs.dlq" and 60000 gives
// "Declared DLQ: jobs.dlq (TTL: 60000ms)".
template <class Detail>
std::string worded(std::string_view text, const std::string& name, const Detail& detail)
{
    return fmt::format(fmt::runtime(text), name, detail);
}

// Keeps the broker's reply beside the text, so a caller can act on the reply and not just on the
// wording.
CommonError refusal(std::string message, const AmqpError& error)
{
    return CommonError::rabbitmq_error(std::move(message), error.reply());
}

} // namespace

asio::awaitable<RabbitMQResult<>>
RabbitMQPool::declare_queue_with_dlq(std::string queue, std::string dlq, std::uint64_t message_ttl_ms,
                                     std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> queue_expires_ms)
{
    co_return co_await declare_queue_pair(std::move(queue), std::move(dlq), message_ttl_ms, dlq_ttl_ms,
                                          queue_expires_ms, detail::consumer_queue_wording);
}

asio::awaitable<RabbitMQResult<>> RabbitMQPool::recreate_queue_with_dlq(std::string queue, std::string dlq,
                                                                        ConsumerQueueSettings settings)
{
    co_return co_await declare_queue_pair(std::move(queue), std::move(dlq), settings.message_ttl_ms,
                                          settings.dlq_ttl_ms, settings.queue_expires_ms,
                                          detail::repaired_queue_wording);
}

// Stops at the first failure: if the consumer queue fails, the DLQ is not touched, and if the DLQ
// fails, the consumer queue stays as declared. queue_expires_ms applies to both queues, while each
// has its own message TTL.
asio::awaitable<RabbitMQResult<>>
RabbitMQPool::declare_queue_pair(std::string queue, std::string dlq, std::uint64_t message_ttl_ms,
                                 std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> queue_expires_ms,
                                 const detail::QueueWording& queue_wording)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    // Built while dlq still has its value, which the last call moves away.
    AmqpArguments queue_arguments = detail::consumer_queue_arguments(dlq, message_ttl_ms, queue_expires_ms);
    auto declared = co_await declare_migrating(std::move(*channel), queue, std::move(queue_arguments),
                                               queue_wording, message_ttl_ms);
    if (!declared) {
        co_return declared;
    }

    // The first channel was moved into declare_migrating and a refusal may have closed it, so the
    // DLQ gets another.
    auto dlq_channel = co_await create_channel();
    if (!dlq_channel) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to create DLQ channel: {}", common_error_text(dlq_channel.error()))));
    }
    AmqpArguments dlq_arguments = detail::dead_letter_queue_arguments(dlq_ttl_ms, queue_expires_ms);
    co_return co_await declare_migrating(std::move(*dlq_channel), std::move(dlq), std::move(dlq_arguments),
                                         detail::dead_letter_queue_wording, dlq_ttl_ms);
}

// Takes the channel over, since a refused declaration ends its use. shown_ttl_ms goes into the log
// lines only; the TTL the broker sees is the one in arguments.
asio::awaitable<RabbitMQResult<>> RabbitMQPool::declare_migrating(RabbitMQChannel channel, std::string queue,
                                                                  AmqpArguments arguments,
                                                                  const detail::QueueWording& wording,
                                                                  std::uint64_t shown_ttl_ms)
{
    // Used for both declarations, so a recreated queue gets the same flags as the first attempt
    // asked for.
    const QueueDeclareFlags plain;
    auto declared = co_await channel.declare_queue(queue, plain, arguments);
    if (declared) {
        log::info(rabbitmq_target, "{}", worded(wording.declared, queue, shown_ttl_ms));
        co_return Done{};
    }
    // Refers into declared, which lives to the end of the function, so this refusal can still be
    // reported after the look below.
    const AmqpError& first = declared.error();
    // Only refused arguments lead on to a deletion; after any other failure the queue is left
    // alone.
    if (!detail::arguments_refused(first)) {
        co_return fail(refusal(worded(wording.declare_failed, queue, first.message()), first));
    }
    // The channel the refusal came on is closed; the look and the migration take a fresh one.
    auto fresh = co_await create_channel();
    if (!fresh) {
        co_return fail(CommonError::rabbitmq_error(
            worded(wording.migration_channel_failed, queue, common_error_text(fresh.error()))));
    }
    // A queue is deleted only once the broker has shown it holds one: a refusal of arguments
    // for a queue that does not exist is about the arguments themselves, and deleting changes
    // nothing about that.
    QueueDeclareFlags passive;
    passive.passive = true;
    if (auto exists = co_await fresh->declare_queue(queue, passive, detail::no_arguments); !exists) {
        // Whatever made the look fail, the caller gets the original refusal, which is the one
        // about its arguments.
        co_return fail(refusal(worded(wording.declare_failed, queue, first.message()), first));
    }
    log::warn(rabbitmq_target, "{}", worded(wording.differs, queue, shown_ttl_ms));
    const QueueDeleteFlags unconditional;
    // A deleted queue takes its bindings and waiting messages with it. Neither is restored here,
    // so the queue has to be bound again afterwards.
    if (auto deleted = co_await fresh->delete_queue(queue, unconditional); !deleted) {
        co_return fail(
            refusal(worded(wording.delete_failed, queue, deleted.error().message()), deleted.error()));
    }
    log::info(rabbitmq_target, "{}", worded(wording.deleted, queue, shown_ttl_ms));
    // If this fails, the old queue is already gone and no queue of that name is left by this call.
    if (auto redeclared = co_await fresh->declare_queue(queue, plain, arguments); !redeclared) {
        co_return fail(refusal(worded(wording.recreate_failed, queue, redeclared.error().message()),
                               redeclared.error()));
    }
    log::info(rabbitmq_target, "{}", worded(wording.recreated, queue, shown_ttl_ms));
    co_return Done{};
}

// Redeclaring a queue with equal arguments changes nothing in it but restarts its x-expires
// period, which keeps an otherwise unused DLQ from being removed. Other arguments are refused and
// come back as an error, without a migration.
asio::awaitable<RabbitMQResult<>>
RabbitMQPool::renew_dead_letter_queue(std::string dlq, std::uint64_t dlq_ttl_ms,
                                      std::optional<std::uint64_t> queue_expires_ms)
{
    auto channel = co_await get_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    AmqpArguments arguments = detail::dead_letter_queue_arguments(dlq_ttl_ms, queue_expires_ms);
    const QueueDeclareFlags plain;
    if (auto declared = co_await channel->declare_queue(dlq, plain, arguments); !declared) {
        co_return fail(refusal(fmt::format("Failed to renew DLQ {}: {}", dlq, declared.error().message()),
                               declared.error()));
    }
    log::debug(rabbitmq_target, "Renewed DLQ: {}", dlq);
    co_return Done{};
}

} // namespace quorvalin_common
