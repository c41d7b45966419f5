#pragma once

// What the pool's topology operations share: their log target, the broker refusals they act
// on, the argument tables of the queues and the wording of each queue's declaration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvalin_common/amqp_arguments.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/amqp_reply.hpp"

namespace quorvalin_common::detail {

inline constexpr std::string_view rabbitmq_target = "quorvalin_common::rabbitmq";

// Named operands for the channel calls: the g++ 12 rule in README.md, "Layout and data flow".
inline const std::string empty_routing_key;
inline const std::string fanout_type = "fanout";
inline const AmqpArguments no_arguments;

// The refusals that change what the pool does next, told apart by the broker's reply code and
// the method it refused; its reply text may be worded any way.

// A passive declaration found no such queue.
inline bool no_such_queue(const AmqpError& error)
{
    return refused(error.reply(), amqp_reply_code::not_found, amqp_method::queue_declare);
}

// A passive declaration found no such exchange.
inline bool no_such_exchange(const AmqpError& error)
{
    return refused(error.reply(), amqp_reply_code::not_found, amqp_method::exchange_declare);
}

// A declaration refused on its arguments: the queue exists with others (or the arguments are
// ones the broker does not take, which only a look at the queue tells apart).
inline bool arguments_refused(const AmqpError& error)
{
    return refused(error.reply(), amqp_reply_code::precondition_failed, amqp_method::queue_declare);
}

// A binding refused because its queue or its exchange is missing.
inline bool binding_target_missing(const AmqpError& error)
{
    return refused(error.reply(), amqp_reply_code::not_found, amqp_method::queue_bind);
}

// What a look at one object of the broker found.
enum class Presence { exists, missing, unknown };

// What the binding repair re-creates, from what it found of the exchange and the queue. What
// could not be looked at counts as missing unless the other one is known to be the missing one,
// so a repair that learnt nothing re-creates both.
struct RepairPlan {
    bool exchange = false;
    bool queue = false;
};

inline RepairPlan repair_plan(Presence exchange, Presence queue)
{
    RepairPlan plan;
    plan.exchange =
        exchange == Presence::missing || (exchange == Presence::unknown && queue != Presence::missing);
    plan.queue = queue == Presence::missing || (queue == Presence::unknown && exchange != Presence::missing);
    return plan;
}

AmqpArguments consumer_queue_arguments(const std::string& dlq, std::uint64_t message_ttl_ms,
                                       std::optional<std::uint64_t> queue_expires_ms);
AmqpArguments dead_letter_queue_arguments(std::uint64_t dlq_ttl_ms,
                                          std::optional<std::uint64_t> queue_expires_ms);

// The lines and error messages of one queue's declaration and migration. In each text {0} is
// the queue's name and {1} either its time-to-live in milliseconds (the log lines) or the text
// of the error behind the failure (the error messages).
struct QueueWording {
    std::string_view declared;
    std::string_view differs;
    std::string_view deleted;
    std::string_view recreated;
    std::string_view declare_failed;
    std::string_view migration_channel_failed;
    std::string_view delete_failed;
    std::string_view recreate_failed;
};

// The consumer queue as the queue selection declares it.
inline constexpr QueueWording consumer_queue_wording{
    "Declared queue: {0} (message TTL: {1}ms)",
    "Queue {0} exists with different arguments, deleting and recreating...",
    "Deleted queue: {0}",
    "Recreated queue: {0} with message TTL: {1}ms",
    "Failed to declare queue {0}: {1}",
    "Failed to create migration channel: {1}",
    "Failed to delete queue {0} during migration: {1}",
    "Failed to recreate queue {0}: {1}",
};

// The same queue re-created by the binding repair.
inline constexpr QueueWording repaired_queue_wording{
    "Declared queue: {0}",
    "Queue {0} exists with different arguments, deleting and recreating...",
    "Deleted queue: {0}",
    "Recreated queue: {0} with updated arguments",
    "Failed to declare queue {0}: {1}",
    "Failed to create migration channel: {1}",
    "Failed to delete queue {0} during migration: {1}",
    "Failed to recreate queue {0}: {1}",
};

// The dead-letter queue, on both paths.
inline constexpr QueueWording dead_letter_queue_wording{
    "Declared DLQ: {0} (TTL: {1}ms)",
    "DLQ {0} exists with different arguments, deleting and recreating...",
    "Deleted DLQ: {0}",
    "Recreated DLQ: {0} with TTL: {1}ms",
    "Failed to declare DLQ {0}: {1}",
    "Failed to create migration channel for DLQ: {1}",
    "Failed to delete DLQ {0} during migration: {1}",
    "Failed to recreate DLQ {0}: {1}",
};

} // namespace quorvalin_common::detail
