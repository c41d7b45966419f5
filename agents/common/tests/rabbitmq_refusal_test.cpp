// How the broker's refusals are read: the substrings that decide a migration or a repair.
#include <gtest/gtest.h>

#include <string>

#include "rabbitmq_topology.hpp"

namespace quorvalin_common::detail {
namespace {

TEST(RabbitMQRefusals, InequivalentArgumentsNeedBothWordsExactly)
{
    struct Case {
        std::string text;
        bool migrate;
    };
    const Case cases[] = {
        {"channel closed by the broker (406): PRECONDITION_FAILED - inequivalent arg "
         "'x-message-ttl' for queue 'q' in vhost '/': received '5000' but current is '1000'",
         true},
        {"PRECONDITION_FAILED - queue 'q' in vhost '/' in exclusive use", false},
        {"ACCESS_REFUSED - inequivalent arg 'x'", false},
        {"precondition_failed - inequivalent arg 'x'", false},
        {"PRECONDITION_FAILED - Inequivalent arg 'x'", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_inequivalent_arguments(c.text), c.migrate) << c.text;
    }
}

TEST(RabbitMQRefusals, RepairPlanFollowsWhatTheRefusalNames)
{
    struct Case {
        std::string text;
        bool not_found;
        bool exchange;
        bool queue;
    };
    const Case cases[] = {
        {"NOT_FOUND - no queue 'q' in vhost '/'", true, false, true},
        {"NOT_FOUND - no exchange 'x' in vhost '/'", true, true, false},
        {"NOT_FOUND - no exchange 'x' in vhost '/'; no queue 'q'", true, true, true},
        {"NOT_FOUND - something else", true, true, true},
        {"ACCESS_REFUSED - no queue 'q'", false, false, false},
        {"not_found - no queue 'q'", false, false, false},
    };
    for (const auto& c : cases) {
        const RepairPlan plan = repair_plan(c.text);
        EXPECT_EQ(plan.not_found, c.not_found) << c.text;
        EXPECT_EQ(plan.exchange, c.exchange) << c.text;
        EXPECT_EQ(plan.queue, c.queue) << c.text;
    }
}

} // namespace
} // namespace quorvalin_common::detail
