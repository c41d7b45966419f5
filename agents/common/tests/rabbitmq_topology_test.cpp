// Exchanges, queues with their dead-letter queues, bindings and their repair, checked against
// what the broker holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quorvalin_common/known_exchanges.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using testing::broker_url;
using testing::ctl;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::run;
using ::testing::StartsWith;
using testing::unique_name;

// What the tests pass for "nothing special", named once: a braced list or a string made in place
// beside a co_await is what the g++ 12 rule in README.md ("Layout and data flow") forbids.
const QueueDeclareFlags plain_queue;
const ExchangeDeclareFlags plain_exchange;
const AmqpArguments no_arguments;
const ConsumerQueueSettings default_settings;
const std::string default_exchange;

asio::awaitable<std::shared_ptr<RabbitMQPool>> connect_pool()
{
    RabbitMQPoolConfig config;
    config.url = broker_url();
    config.pool_size = 1;
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        throw std::runtime_error(common_error_text(pool.error()));
    }
    co_return *pool;
}

// A test's own setup or inspection step on a channel of its own.
// (No string literal beside the co_await: the g++ 12 rule in README.md, "Layout and data flow".)
template <class T>
T must(AmqpResult<T> result)
{
    if (!result) {
        throw std::runtime_error(result.error().message());
    }
    return std::move(result).value();
}

void must(AmqpResult<void> result)
{
    if (!result) {
        throw std::runtime_error(result.error().message());
    }
}

asio::awaitable<RabbitMQChannel> raw_channel(RabbitMQPool& pool)
{
    auto channel = co_await pool.create_channel();
    if (!channel) {
        throw std::runtime_error(common_error_text(channel.error()));
    }
    co_return *channel;
}

// The arguments of every queue as rabbitmqctl prints them, by queue name; one listing serves
// a whole test, since each rabbitmqctl run takes a while.
std::map<std::string, std::string> queue_table()
{
    std::map<std::string, std::string> table;
    for (const auto& line : testing::ctl_lines("list_queues name arguments --no-table-headers", "\t")) {
        const auto tab = line.find('\t');
        table[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return table;
}

// Removes a test's queues through a connection of its own (quicker than rabbitmqctl).
void drop(std::vector<std::string> names)
{
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        for (const auto& name : names) {
            (void)co_await channel.delete_queue(name);
        }
        co_return 0;
    }());
}

bool bound(const std::string& exchange, const std::string& queue)
{
    for (const auto& line :
         testing::ctl_lines("list_bindings source_name destination_name --no-table-headers", queue)) {
        if (line == exchange + "\t" + queue) {
            return true;
        }
    }
    return false;
}

std::string full_arguments(const std::string& dlq, bool expires = true)
{
    return "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + dlq +
           "\"},{\"x-message-ttl\",5000}" + (expires ? ",{\"x-expires\",120000}" : "") + "]";
}

std::string full_dlq_arguments(bool expires = true)
{
    return std::string("[{\"x-message-ttl\",60000}") + (expires ? ",{\"x-expires\",120000}" : "") + "]";
}

// The queue and DLQ as an earlier version of the repair left them.
std::string smaller_arguments(const std::string& dlq)
{
    return "[{\"x-dead-letter-exchange\",[]},{\"x-dead-letter-routing-key\",\"" + dlq + "\"}]";
}

// --- exchanges and binding ---------------------------------------------------------------

TEST(RabbitMQExchanges, BindDeclaresTheKnownExchangeThenBinds)
{
    const std::string queue = unique_name("q");
    const std::string exchange = "quorvalin.alerts.evaluated";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        must(co_await channel.declare_queue(queue, plain_queue, no_arguments));
        log.clear();
        auto result = co_await pool->bind_queue(queue, exchange);
        EXPECT_TRUE(result.ok());
        must(co_await channel.delete_queue(queue));
        co_return 0;
    }());
    EXPECT_THAT(log.messages(), ElementsAre("Declared fanout exchange: " + exchange,
                                            "Bound queue " + queue + " to exchange " + exchange));
    EXPECT_THAT(testing::ctl_lines("list_exchanges name type durable --no-table-headers", exchange),
                ElementsAre(exchange + "\tfanout\ttrue"));
}

TEST(RabbitMQExchanges, UnknownExchangesAreRefusedBeforeAnyBrokerTraffic)
{
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        for (const std::string name :
             {"Quorvalin.alerts.evaluated", "quorvalin.alerts.evaluated ", "quorvalin.alerts.eval", ""}) {
            auto result = co_await pool->bind_queue("any", name);
            EXPECT_FALSE(result.ok()) << name;
            if (!result) {
                EXPECT_EQ(common_error_text(result.error()),
                          "RabbitMQ error: " + unknown_exchange_message(name));
            }
        }
        co_return 0;
    }());
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(RabbitMQExchanges, ExchangeOfAnotherTypeIsRefusedAndNothingIsBound)
{
    const std::string queue = unique_name("q");
    // A known name that nothing else in the tests uses, held as a topic exchange for a moment.
    const std::string exchange = "quorvalin.l2";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        const std::string topic = "topic";
        must(co_await channel.declare_exchange(exchange, topic, plain_exchange, no_arguments));
        must(co_await channel.declare_queue(queue, plain_queue, no_arguments));
        log.clear();

        auto declared = co_await pool->declare_fanout_exchange(exchange);
        EXPECT_FALSE(declared.ok());
        const std::string text = declared ? "" : common_error_text(declared.error());
        EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to declare fanout exchange " + exchange + ": "));
        EXPECT_THAT(text, HasSubstr("PRECONDITION_FAILED - inequivalent arg 'type'"));

        auto bound_result = co_await pool->bind_queue(queue, exchange);
        EXPECT_FALSE(bound_result.ok());
        EXPECT_EQ(bound_result ? "" : common_error_text(bound_result.error()), text);

        must(co_await channel.delete_exchange(exchange));
        must(co_await channel.delete_queue(queue));
        co_return 0;
    }());
    EXPECT_THAT(log.messages(), IsEmpty());
    EXPECT_FALSE(bound(exchange, queue));
}

TEST(RabbitMQExchanges, BindingAMissingQueueFailsAfterTheExchangeIsDeclared)
{
    const std::string queue = unique_name("missing");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        auto result = co_await pool->bind_queue(queue, "quorvalin.alerts.evaluated");
        EXPECT_FALSE(result.ok());
        if (!result) {
            const std::string text = common_error_text(result.error());
            EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to bind queue " + queue +
                                         " to exchange quorvalin.alerts.evaluated: "));
            EXPECT_THAT(text, HasSubstr("NOT_FOUND - no queue '" + queue + "'"));
        }
        co_return 0;
    }());
    EXPECT_THAT(log.messages(), ElementsAre("Declared fanout exchange: quorvalin.alerts.evaluated"));
}

// --- queue and dead-letter queue declaration ---------------------------------------------

TEST(RabbitMQQueues, DeclaresBothQueuesWithTheirArgumentsAndAgainUnchanged)
{
    const std::string queue = unique_name("q");
    const std::string dlq = queue + ".dlq";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        for (int round = 0; round < 2; ++round) {
            auto result = co_await pool->declare_queue_with_dlq(queue, dlq, 5000, 60000, 120000);
            EXPECT_TRUE(result.ok()) << (result ? "" : common_error_text(result.error()));
        }
        co_return 0;
    }());
    const std::vector<std::string> once{"Declared queue: " + queue + " (message TTL: 5000ms)",
                                        "Declared DLQ: " + dlq + " (TTL: 60000ms)"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(log.messages(), twice);
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], full_arguments(dlq));
        EXPECT_EQ(table[dlq], full_dlq_arguments());
    }
    drop({queue, dlq});
}

TEST(RabbitMQQueues, WithoutExpiryNeitherQueueGetsOne)
{
    const std::string queue = unique_name("q");
    const std::string dlq = queue + ".dlq";
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto result = co_await pool->declare_queue_with_dlq(queue, dlq, 5000, 60000, std::nullopt);
        EXPECT_TRUE(result.ok());
        co_return 0;
    }());
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], full_arguments(dlq, false));
        EXPECT_EQ(table[dlq], full_dlq_arguments(false));
    }
    drop({queue, dlq});
}

TEST(RabbitMQQueues, QueuesHeldWithOtherArgumentsAreMigratedEvenWithMessagesAndConsumers)
{
    const std::string queue = unique_name("q");
    const std::string dlq = queue + ".dlq";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        // Named values: the g++ 12 rule in README.md, "Layout and data flow".
        const AmqpArguments old_arguments{{"x-message-ttl", std::int64_t{1000}}};
        const std::string body = "waiting";
        const std::string tag = "holder";
        must(co_await channel.declare_queue(queue, plain_queue, old_arguments));
        must(co_await channel.declare_queue(dlq, plain_queue, no_arguments));
        must(co_await channel.publish(default_exchange, queue, body));
        auto consumer_channel = co_await raw_channel(*pool);
        auto consumer = must(co_await consumer_channel.consume(queue, tag));
        log.clear();

        auto result = co_await pool->declare_queue_with_dlq(queue, dlq, 5000, 60000, 120000);
        EXPECT_TRUE(result.ok()) << (result ? "" : common_error_text(result.error()));
        co_return 0;
    }());
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "Queue " + queue + " exists with different arguments, deleting and recreating...",
                  "Deleted queue: " + queue,
                  "Recreated queue: " + queue + " with message TTL: 5000ms",
                  "DLQ " + dlq + " exists with different arguments, deleting and recreating...",
                  "Deleted DLQ: " + dlq,
                  "Recreated DLQ: " + dlq + " with TTL: 60000ms",
              }));
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], full_arguments(dlq));
        EXPECT_EQ(table[dlq], full_dlq_arguments());
    }
    EXPECT_THAT(testing::ctl_lines("list_queues name messages --no-table-headers", queue),
                ::testing::Contains(queue + "\t0"));
    drop({queue, dlq});
}

TEST(RabbitMQQueues, OtherRefusalsAreNotMigrations)
{
    // The broker reserves the "amq." prefix: an ACCESS_REFUSED, not inequivalent arguments.
    const std::string reserved = "amq." + unique_name("q");
    const std::string reserved_dlq = reserved + ".dlq";
    const std::string queue = unique_name("q");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        auto refused = co_await pool->declare_queue_with_dlq(reserved, reserved_dlq, 5000, 60000, 120000);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            const std::string text = common_error_text(refused.error());
            EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to declare queue " + reserved + ": "));
            EXPECT_THAT(text, HasSubstr("ACCESS_REFUSED"));
        }
        // Arguments the broker refuses for a queue that does not exist (an expiry of 0): the
        // refusal is the one of arguments, but there is nothing to migrate.
        const std::string invalid = unique_name("invalid");
        const std::string invalid_dlq = invalid + ".dlq";
        auto invalid_refused = co_await pool->declare_queue_with_dlq(invalid, invalid_dlq, 5000, 60000, 0);
        EXPECT_FALSE(invalid_refused.ok());
        if (!invalid_refused) {
            const std::string text = common_error_text(invalid_refused.error());
            EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to declare queue " + invalid + ": "));
            EXPECT_THAT(text, HasSubstr("PRECONDITION_FAILED"));
            EXPECT_EQ(invalid_refused.error().broker_reply(),
                      std::optional<AmqpReply>(AmqpReply{AmqpReply::Scope::channel, 406, 50, 10}));
        }
        // A failing DLQ leaves the consumer queue declared.
        auto dlq_refused = co_await pool->declare_queue_with_dlq(queue, reserved, 5000, 60000, 120000);
        EXPECT_FALSE(dlq_refused.ok());
        if (!dlq_refused) {
            EXPECT_THAT(common_error_text(dlq_refused.error()),
                        StartsWith("RabbitMQ error: Failed to declare DLQ " + reserved + ": "));
        }
        co_return 0;
    }());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Declared queue: " + queue + " (message TTL: 5000ms)"});
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], full_arguments(reserved));
    }
    drop({queue});
}

// --- binding check and repair ------------------------------------------------------------

// The warning of every repair that had to re-create something: the broker had been dropping
// what was published for the queue.
std::string lost_alerts(const std::string& queue, const std::string& exchange)
{
    return "Binding queue " + queue + " -> exchange " + exchange +
           " was missing and has been repaired; alerts published while it was missing may have been lost";
}

// A queue and its DLQ as the consumer-queue selection leaves them: full arguments, bound.
asio::awaitable<void> consumer_queue_in_place(RabbitMQPool& pool, const std::string& queue,
                                              const std::string& exchange)
{
    auto declared = co_await pool.declare_fanout_exchange(exchange);
    EXPECT_TRUE(declared.ok());
    const std::string dlq = queue + ".dlq";
    auto queues = co_await pool.declare_queue_with_dlq(queue, dlq, 5000, 60000, 120000);
    EXPECT_TRUE(queues.ok());
    auto channel = co_await raw_channel(pool);
    must(co_await channel.bind_queue(queue, exchange));
}

TEST(RabbitMQBindingRepair, HealthyBindingCostsOneCheck)
{
    const std::string queue = unique_name("q");
    const std::string exchange = unique_name("x");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        co_await consumer_queue_in_place(*pool, queue, exchange);
        log.clear();
        auto result = co_await pool->verify_and_repair_binding(queue, exchange, default_settings);
        EXPECT_TRUE(result.ok());
        co_return 0;
    }());
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
    EXPECT_EQ(log.lines()[0].message, "Verified binding: queue " + queue + " -> exchange " + exchange);
    drop({queue, queue + ".dlq"});
}

TEST(RabbitMQBindingRepair, RemovedBindingIsMadeAgainByTheCheck)
{
    const std::string queue = unique_name("q");
    const std::string exchange = unique_name("x");
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        co_await consumer_queue_in_place(*pool, queue, exchange);
        auto channel = co_await raw_channel(*pool);
        must(co_await channel.unbind_queue(queue, exchange));
        EXPECT_FALSE(bound(exchange, queue));
        auto result = co_await pool->verify_and_repair_binding(queue, exchange, default_settings);
        EXPECT_TRUE(result.ok());
        co_return 0;
    }());
    EXPECT_TRUE(bound(exchange, queue));
    drop({queue, queue + ".dlq"});
}

TEST(RabbitMQBindingRepair, DeletedExchangeIsRecreatedAndTheQueueLeftAlone)
{
    // The queue carries other arguments (as an earlier repair left it) and holds an alert: a
    // repair of the exchange must neither declare over it nor migrate it.
    const std::string queue = unique_name("q");
    const std::string dlq = queue + ".dlq";
    const std::string exchange = unique_name("x");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto declared = co_await pool->declare_fanout_exchange(exchange);
        EXPECT_TRUE(declared.ok());
        auto channel = co_await raw_channel(*pool);
        const AmqpArguments older{{"x-dead-letter-exchange", std::string()},
                                  {"x-dead-letter-routing-key", dlq}};
        const std::string body = "waiting";
        must(co_await channel.declare_queue(queue, plain_queue, older));
        must(co_await channel.bind_queue(queue, exchange));
        must(co_await channel.publish(default_exchange, queue, body));
        must(co_await channel.delete_exchange(exchange));
        log.clear();
        auto result = co_await pool->verify_and_repair_binding(queue, exchange, default_settings);
        EXPECT_TRUE(result.ok()) << (result ? "" : common_error_text(result.error()));
        co_return 0;
    }());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Exchange " + exchange + " not found, re-creating",
                                  "Declared fanout exchange: " + exchange,
                                  "Re-established binding: queue " + queue + " -> exchange " + exchange,
                                  lost_alerts(queue, exchange),
                              }));
    EXPECT_THAT(testing::ctl_lines("list_exchanges name type durable --no-table-headers", exchange),
                ElementsAre(exchange + "\tfanout\ttrue"));
    EXPECT_TRUE(bound(exchange, queue));
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], smaller_arguments(dlq));
    }
    EXPECT_THAT(testing::ctl_lines("list_queues name messages --no-table-headers", queue),
                ::testing::Contains(queue + "\t1"));
    drop({queue, dlq});
}

TEST(RabbitMQBindingRepair, DeletedQueueIsRecreatedAsTheSelectionDeclaresItAndTheDlqKept)
{
    const std::string queue = unique_name("q");
    const std::string dlq = queue + ".dlq";
    const std::string exchange = unique_name("x");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        co_await consumer_queue_in_place(*pool, queue, exchange);
        auto channel = co_await raw_channel(*pool);
        // A dead-lettered body the repair must not lose.
        const std::string body = "dead-lettered";
        must(co_await channel.publish(default_exchange, dlq, body));
        must(co_await channel.delete_queue(queue));
        log.clear();
        auto result = co_await pool->verify_and_repair_binding(queue, exchange, default_settings);
        EXPECT_TRUE(result.ok()) << (result ? "" : common_error_text(result.error()));
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "Queue " + queue + " not found, re-creating with DLQ",
                                      "Declared queue: " + queue,
                                      "Declared DLQ: " + dlq + " (TTL: 60000ms)",
                                      "Re-established binding: queue " + queue + " -> exchange " + exchange,
                                      lost_alerts(queue, exchange),
                                  }));
        // The queue selection's next declaration finds nothing to migrate.
        log.clear();
        auto again = co_await pool->declare_queue_with_dlq(queue, dlq, 5000, 60000, 120000);
        EXPECT_TRUE(again.ok());
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"Declared queue: " + queue + " (message TTL: 5000ms)",
                                            "Declared DLQ: " + dlq + " (TTL: 60000ms)"}));
        co_return 0;
    }());
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], full_arguments(dlq));
        EXPECT_EQ(table[dlq], full_dlq_arguments());
    }
    EXPECT_TRUE(bound(exchange, queue));
    EXPECT_THAT(testing::ctl_lines("list_queues name messages --no-table-headers", dlq),
                ::testing::Contains(dlq + "\t1"));
    drop({queue, dlq});
}

TEST(RabbitMQBindingRepair, RefusalsWithoutNotFoundRecreateNothing)
{
    const std::string queue = unique_name("q");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await raw_channel(*pool);
        must(co_await channel.declare_queue(queue, plain_queue, no_arguments));
        log.clear();
        // Binding to the default exchange is refused with ACCESS_REFUSED.
        auto result = co_await pool->verify_and_repair_binding(queue, default_exchange, default_settings);
        EXPECT_FALSE(result.ok());
        if (!result) {
            const std::string text = common_error_text(result.error());
            EXPECT_THAT(text,
                        StartsWith("RabbitMQ error: Failed to bind queue " + queue + " to exchange : "));
            EXPECT_THAT(text, HasSubstr("ACCESS_REFUSED"));
        }
        must(co_await channel.delete_queue(queue));
        co_return 0;
    }());
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(RabbitMQBindingRepair, FailedExchangeDeclarationSkipsTheQueueStep)
{
    // Both are missing; the "amq." exchange cannot be declared, so the queue is never made.
    const std::string queue = unique_name("q");
    const std::string exchange = "amq." + unique_name("x");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        log.clear();
        auto result = co_await pool->verify_and_repair_binding(queue, exchange, default_settings);
        EXPECT_FALSE(result.ok());
        if (!result) {
            const std::string text = common_error_text(result.error());
            EXPECT_THAT(text,
                        StartsWith("RabbitMQ error: Failed to declare fanout exchange " + exchange + ": "));
            EXPECT_THAT(text, HasSubstr("ACCESS_REFUSED"));
        }
        co_return 0;
    }());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Exchange " + exchange + " not found, re-creating"});
    {
        auto table = queue_table();
        EXPECT_EQ(table[queue], "");
    }
}

} // namespace
} // namespace quorvalin_common
