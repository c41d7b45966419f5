// How the broker's refusals are told apart: by the reply code and the refused method carried on
// the error, never by the wording of the reply text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvalin_common/common_error.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common::detail {
namespace {

AmqpError channel_refusal(std::uint16_t code, AmqpMethod method, std::string text)
{
    return AmqpError(std::move(text),
                     AmqpReply{AmqpReply::Scope::channel, code, method.class_id, method.method_id});
}

TEST(RabbitMQRefusals, DecisionsFollowTheReplyCodeAndMethodNotTheText)
{
    struct Case {
        std::string what;
        AmqpError error;
        bool queue_missing;
        bool exchange_missing;
        bool arguments;
        bool binding_target;
    };
    const AmqpError connection_closed("connection closed by the broker (404): NOT_FOUND - no queue 'q'",
                                      AmqpReply{AmqpReply::Scope::connection, 404, 50, 10});
    const Case cases[] = {
        {"passive check, missing queue, as RabbitMQ words it",
         channel_refusal(404, amqp_method::queue_declare, "NOT_FOUND - no queue 'q' in vhost '/'"), true,
         false, false, false},
        {"passive check, missing queue, worded otherwise",
         channel_refusal(404, amqp_method::queue_declare, "queue q is not there"), true, false, false, false},
        {"passive check of an exchange", channel_refusal(404, amqp_method::exchange_declare, ""), false, true,
         false, false},
        {"other arguments, as RabbitMQ words it",
         channel_refusal(406, amqp_method::queue_declare,
                         "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q'"),
         false, false, true, false},
        {"other arguments, worded otherwise",
         channel_refusal(406, amqp_method::queue_declare, "arguments differ"), false, false, true, false},
        {"a queue locked by another connection",
         channel_refusal(405, amqp_method::queue_declare, "RESOURCE_LOCKED - inequivalent arg"), false, false,
         false, false},
        {"access refused naming no queue",
         channel_refusal(403, amqp_method::queue_bind, "ACCESS_REFUSED - NOT_FOUND no queue"), false, false,
         false, false},
        {"a binding with a missing queue or exchange",
         channel_refusal(404, amqp_method::queue_bind, "NOT_FOUND - no exchange 'x'"), false, false, false,
         true},
        {"a 404 for another method than asked",
         channel_refusal(404, amqp_method::basic_consume, "NOT_FOUND - no queue 'q'"), false, false, false,
         false},
        {"a text that names the code, without a reply",
         AmqpError("NOT_FOUND - no queue 'q'; PRECONDITION_FAILED - inequivalent arg"), false, false, false,
         false},
        {"the whole connection closed", connection_closed, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_such_queue(c.error), c.queue_missing) << c.what;
        EXPECT_EQ(no_such_exchange(c.error), c.exchange_missing) << c.what;
        EXPECT_EQ(arguments_refused(c.error), c.arguments) << c.what;
        EXPECT_EQ(binding_target_missing(c.error), c.binding_target) << c.what;
    }
}

TEST(RabbitMQRefusals, TheReplyTravelsOnTheCommonErrorButNotInItsText)
{
    const AmqpReply reply{AmqpReply::Scope::channel, 404, 60, 20};
    const CommonError error = CommonError::rabbitmq_error("Failed to start consuming: x", reply);
    EXPECT_EQ(common_error_text(error), "RabbitMQ error: Failed to start consuming: x");
    EXPECT_EQ(error.debug(), "RabbitMQError(\"Failed to start consuming: x\")");
    EXPECT_TRUE(refused(error.broker_reply(), amqp_reply_code::not_found, amqp_method::basic_consume));
    EXPECT_FALSE(refused(CommonError::rabbitmq_error("NOT_FOUND").broker_reply(), amqp_reply_code::not_found,
                         amqp_method::basic_consume));
}

TEST(RabbitMQRefusals, RepairPlanFollowsWhatTheLooksFound)
{
    struct Case {
        Presence exchange;
        Presence queue;
        bool recreate_exchange;
        bool recreate_queue;
    };
    using P = Presence;
    const Case cases[] = {
        {P::exists, P::missing, false, true},  {P::missing, P::exists, true, false},
        {P::missing, P::missing, true, true},  {P::exists, P::exists, false, false},
        {P::unknown, P::unknown, true, true},  {P::unknown, P::missing, false, true},
        {P::missing, P::unknown, true, false}, {P::unknown, P::exists, true, false},
        {P::exists, P::unknown, false, true},
    };
    for (const auto& c : cases) {
        const RepairPlan plan = repair_plan(c.exchange, c.queue);
        EXPECT_EQ(plan.exchange, c.recreate_exchange)
            << static_cast<int>(c.exchange) << "/" << static_cast<int>(c.queue);
        EXPECT_EQ(plan.queue, c.recreate_queue)
            << static_cast<int>(c.exchange) << "/" << static_cast<int>(c.queue);
    }
}

} // namespace
} // namespace quorvalin_common::detail
