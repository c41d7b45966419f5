#pragma once

// What the pool's topology operations share: their log target, the classification of the
// broker's refusals and the argument tables of the queues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvalin_common/amqp_arguments.hpp"

namespace quorvalin_common::detail {

inline constexpr std::string_view rabbitmq_target = "quorvalin_common::rabbitmq";

// Named operands for the channel calls: g++ 12 destroys some temporaries of a co_await
// expression twice, so none with a destructor is written inline there.
inline const std::string empty_routing_key;
inline const std::string fanout_type = "fanout";
inline const AmqpArguments no_arguments;

// Exact, case-sensitive substring tests on the client's error text.
inline bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The broker refused a declaration because the queue exists with other arguments.
inline bool is_inequivalent_arguments(std::string_view text)
{
    return contains(text, "PRECONDITION_FAILED") && contains(text, "inequivalent arg");
}

// What the binding repair re-creates after a refused check, read from the client's error text.
struct RepairPlan {
    bool not_found = false;
    bool exchange = false;
    bool queue = false;
};

// A NOT_FOUND that names neither the queue nor the exchange re-creates both.
inline RepairPlan repair_plan(std::string_view text)
{
    RepairPlan plan;
    plan.not_found = contains(text, "NOT_FOUND");
    if (!plan.not_found) {
        return plan;
    }
    const bool names_queue = contains(text, "no queue");
    const bool names_exchange = contains(text, "no exchange");
    plan.exchange = names_exchange || !names_queue;
    plan.queue = names_queue || !names_exchange;
    return plan;
}

AmqpArguments consumer_queue_arguments(const std::string& dlq,
                                       std::optional<std::uint64_t> message_ttl_ms,
                                       std::optional<std::uint64_t> queue_expires_ms);
AmqpArguments dead_letter_queue_arguments(std::uint64_t dlq_ttl_ms,
                                          std::optional<std::uint64_t> queue_expires_ms);

} // namespace quorvalin_common::detail
