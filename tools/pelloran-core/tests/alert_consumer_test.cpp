// The broker consumer end to end against the loopback broker: deliveries to the feed, bodies
// that are not alerts, the choice among busy candidate queues, a queue deleted or unbound under
// the running consumer, the start-up connect and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

#include <boost/asio/detached.hpp>

#include <boost/asio/ip/tcp.hpp>

#include "alert_consumer_test_support.hpp"

namespace pelloran_core {
namespace {

using namespace testing;
using quorvalin_common::testing::ctl_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

AlertConsumer::Options quick(std::chrono::steady_clock::duration pause = 1s,
                             std::chrono::steady_clock::duration maintenance = 300s)
{
    AlertConsumer::Options timing;
    timing.reconnect_pause = pause;
    timing.binding_maintenance_period = maintenance;
    return timing;
}

TEST(AlertConsumer, PublishedAlertsReachTheFeedInOrderAndAreAcknowledged)
{
    const std::string name = unique_consumer_name();
    const std::string queue = queue_of(name);
    const std::string sym = "OK" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        const std::string exchange(alerts_exchange);
        auto created =
            co_await AlertConsumer::create(quorvalin_common::testing::broker_url(), exchange, name, 10);
        EXPECT_TRUE(created.ok());
        if (!created) {
            co_return;
        }
        EXPECT_EQ(created->queue_base_name(), "pelloran-" + name);
        auto run = co_await start_connected(std::move(*created), sym);
        for (int i = 1; i <= 3; ++i) {
            const std::string body = alert_body(sym + "-" + std::to_string(i));
            co_await publish(*pool, body);
        }
        const std::string third = "Evaluated:" + sym + "-3";
        EXPECT_TRUE(co_await run.take_until(third, 10s));
        EXPECT_THAT(run.seen.kinds, ElementsAre("Connected", "Evaluated:" + sym + "-1",
                                                "Evaluated:" + sym + "-2", "Evaluated:" + sym + "-3"));

        // One consumer on the queue, tagged with the base name; nothing left unacknowledged.
        EXPECT_THAT(ctl_lines("list_consumers queue_name consumer_tag prefetch_count", queue),
                    ElementsAre(queue + "\tpelloran-" + name + "\t10"));
        bool settled = false;
        for (int i = 0; i < 10 && !settled; ++i) {
            settled =
                !ctl_lines("list_queues name messages_unacknowledged messages", queue + "\t0\t0").empty();
            if (!settled) {
                co_await pause(200ms);
            }
        }
        EXPECT_TRUE(settled);

        EXPECT_TRUE(co_await run.stop_and_end());
        if (run.running.finished->has_value()) {
            EXPECT_TRUE(run.running.finished->value().ok());
        }
        // A stop leaves no trace in the feed.
        run.seen.kinds.clear();
        while (auto event = run.feed.try_receive()) {
            note(run.seen, *event, sym);
        }
        EXPECT_EQ(std::count(run.seen.kinds.begin(), run.seen.kinds.end(), "Disconnected"), 0);
    }());
    auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Consuming from queue: " + queue));
    EXPECT_THAT(messages,
                ::testing::Contains("Started periodic binding maintenance task (every 30 seconds)"));
    EXPECT_THAT(messages, ::testing::Contains("Started consuming from queue: " + queue + " (prefetch: 10)"));
    EXPECT_THAT(messages, ::testing::Contains("Connected to RabbitMQ, consuming from " + queue));
    EXPECT_THAT(messages, ::testing::Contains("Shutdown signal received"));
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, spdlog::level::err) << line.message;
        EXPECT_NE(line.level, spdlog::level::warn) << line.message;
    }
}

// The publisher of the demo and the benchmark sends every kind of alert; each must read.
// The start line states the period the task really keeps.
TEST(AlertConsumer, MaintenancePeriodIsStatedInItsOwnUnit)
{
    const std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> cases{
        {300s, "5 minutes"},    {60s, "1 minute"}, {90s, "90 seconds"},
        {30s, "30 seconds"},    {1s, "1 second"},  {1500ms, "1500 milliseconds"},
        {1ms, "1 millisecond"},
    };
    for (const auto& [period, text] : cases) {
        EXPECT_EQ(period_text(period), text);
    }
}

TEST(AlertConsumer, EverySampleOfThePublisherReadsAsAnEvaluatedAlert)
{
    const std::string name = unique_consumer_name();
    const std::string sym = "PUB" + std::to_string(::getpid() % 100000);
    std::string symbols;
    for (int i = 0; i < 22; ++i) {
        symbols += (i ? "," : "") + sym + "-" + std::to_string(i);
    }
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10, quick());
        auto run = co_await start_connected(std::move(consumer), sym);
        const std::string command = "/usr/bin/python3 " + std::string(PELLORAN_SOURCE_DIR) +
                                    "/tests/peers/publish_alerts.py --port " +
                                    quorvalin_common::testing::broker_port() + " --symbols " + symbols;
        EXPECT_EQ(std::system(command.c_str()), 0);
        const std::string last = "Evaluated:" + sym + "-21";
        EXPECT_TRUE(co_await run.take_until(last, 10s));
        EXPECT_EQ(run.seen.kinds.size(), 23U);
        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    for (const auto& line : log.messages()) {
        EXPECT_THAT(line, ::testing::Not(StartsWith("Failed to parse evaluated alert")));
    }
}

TEST(AlertConsumer, UnreadableBodiesAreLoggedRejectedAndDeadLettered)
{
    const std::string name = unique_consumer_name();
    // An exchange of its own (known, and used by no other test): the bad bodies must not reach
    // the consumers of the tests running beside this one.
    const std::string exchange = "quorvalin.scanner";
    const std::string queue = queue_of(name, exchange);
    const std::string tag = std::to_string(::getpid());
    const std::string sym = "BAD" + tag;
    // Each carries this run's tag, so the DLQ check finds this run's bodies among others'.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"<not json " + tag + ">", "expected value at line 1 column 1"},
        {R"({"symbol": ")" + tag + R"("})", "missing field"},
        {alert_body(sym + "-x") + " trailing", "trailing characters at line 1 column"},
    };
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        AlertConsumer consumer(pool, exchange, name, 10, quick());
        auto run = co_await start_connected(std::move(consumer), sym);

        // The DLQ is watched from here on; it exists once the queue selection has run.
        auto dlq_channel = co_await pool->create_channel();
        const std::string dlq_name = queue + ".dlq";
        const std::string dlq_tag = "dlq-watch";
        auto dlq = co_await pool->start_consuming(*dlq_channel, dlq_name, dlq_tag, 100);
        EXPECT_TRUE(dlq.ok());
        if (!dlq) {
            co_return;
        }

        for (const auto& body : bodies) {
            co_await publish(*pool, body.first, exchange);
        }
        const std::string good = alert_body(sym + "-good");
        co_await publish(*pool, good, exchange);
        // Nothing of the bad bodies reaches the feed; the next good alert does.
        const std::string good_event = "Evaluated:" + sym + "-good";
        EXPECT_TRUE(co_await run.take_until(good_event, 10s));
        EXPECT_THAT(run.seen.kinds, ElementsAre("Connected", "Evaluated:" + sym + "-good"));

        std::vector<std::string> dead;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (dead.size() < bodies.size() && std::chrono::steady_clock::now() < until) {
            using namespace asio::experimental::awaitable_operators;
            auto item = co_await (dlq->next() || pause(until - std::chrono::steady_clock::now()));
            if (item.index() == 1 || !std::get<0>(item) || !*std::get<0>(item)) {
                break;
            }
            const auto& delivery = **std::get<0>(item);
            if (delivery.body().find(tag) != std::string::npos) {
                dead.push_back(delivery.body());
            }
            (void)co_await delivery.ack();
        }
        std::vector<std::string> expected;
        for (const auto& body : bodies) {
            expected.push_back(body.first);
        }
        EXPECT_EQ(dead, expected);

        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    const auto lines = log.lines();
    for (const auto& body : bodies) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.level == spdlog::level::err &&
                   line.message.rfind("Failed to parse evaluated alert: ", 0) == 0 &&
                   line.message.find(body.second) != std::string::npos;
        })) << body.first;
    }
}

// The messages of `queue` as "ready\tunacknowledged", waiting up to `limit` for `wanted`.
asio::awaitable<std::string> queue_counts(const std::string& queue, const std::string& wanted,
                                          std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string counts;
    for (;;) {
        const auto lines = ctl_lines("list_queues name messages_ready messages_unacknowledged", queue + "\t");
        counts = lines.size() == 1 ? lines[0].substr(queue.size() + 1) : "missing";
        if (counts == wanted || std::chrono::steady_clock::now() >= until) {
            co_return counts;
        }
        co_await pause(200ms);
    }
}

// Back-pressure: with the feed channel full, the alert that found no room is held, unacknowledged,
// and the prefetch limit keeps the rest in the queue; meanwhile the connection's thread goes on
// with its heartbeats and with other channels' work. Once the main loop takes again, every
// alert follows in order and is acknowledged.
TEST(AlertConsumer, FullFeedChannelHoldsTheAlertUnacknowledgedWhileTheConnectionServesTheRest)
{
    const std::string name = unique_consumer_name();
    const std::string exchange = "quorvalin.volume-acceleration";
    const std::string queue = queue_of(name, exchange);
    const std::string sym = "FULL" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        quorvalin_common::RabbitMQPoolConfig config;
        config.url = quorvalin_common::testing::broker_url();
        // The broker gives up on a client that sends nothing for two intervals.
        config.heartbeat = 1s;
        auto pool = co_await quorvalin_common::RabbitMQPool::create(config);
        EXPECT_TRUE(pool.ok());
        if (!pool) {
            co_return;
        }
        AlertConsumer::Options timing = quick();
        // Long enough that nothing waiting in the queue is dead-lettered during the test.
        timing.queue_settings.message_ttl_ms = 60000;
        AlertConsumer consumer(*pool, exchange, name, 3, timing);
        auto run = co_await start_connected(std::move(consumer), sym, 2);
        for (int i = 1; i <= 8; ++i) {
            const std::string body = alert_body(sym + "-" + std::to_string(i));
            co_await publish(**pool, body, exchange);
        }
        // Two in the channel (acknowledged), the third held and two more delivered behind it
        // (the prefetch of three, unacknowledged), three ready in the queue.
        EXPECT_EQ(co_await queue_counts(queue, "3\t3", 10s), "3\t3");

        const auto asked = std::chrono::steady_clock::now();
        auto declared = co_await (*pool)->declare_fanout_exchange(exchange);
        EXPECT_TRUE(declared.ok());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
        co_await pause(3s);
        EXPECT_EQ(co_await queue_counts(queue, "3\t3", 0s), "3\t3");
        EXPECT_EQ(run.feed.size(), 2U);

        const std::string last = "Evaluated:" + sym + "-8";
        EXPECT_TRUE(co_await run.take_until(last, 10s));
        std::vector<std::string> expected{"Connected"};
        for (int i = 1; i <= 8; ++i) {
            expected.push_back("Evaluated:" + sym + "-" + std::to_string(i));
        }
        EXPECT_EQ(run.seen.kinds, expected);
        EXPECT_EQ(co_await queue_counts(queue, "0\t0", 10s), "0\t0");

        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, spdlog::level::err) << line.message;
        EXPECT_NE(line.level, spdlog::level::warn) << line.message;
    }
}

// A stop while the feed channel is full ends the run at once; the alert that found no room is
// neither handed over nor acknowledged, so the broker keeps it for the next consumer.
TEST(AlertConsumer, StopWhileTheFeedChannelIsFullLeavesTheHeldAlertToTheBroker)
{
    const std::string name = unique_consumer_name();
    // An exchange of its own: an alert another test publishes would be one more in this queue.
    const std::string exchange = "quorvalin.watchlist.commands";
    const std::string queue = queue_of(name, exchange);
    const std::string sym = "HELD" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        AlertConsumer::Options timing = quick();
        timing.queue_settings.message_ttl_ms = 60000;
        AlertConsumer consumer(pool, exchange, name, 2, timing);
        auto run = co_await start_connected(std::move(consumer), sym, 1);
        for (int i = 1; i <= 3; ++i) {
            const std::string body = alert_body(sym + "-" + std::to_string(i));
            co_await publish(*pool, body, exchange);
        }
        EXPECT_EQ(co_await queue_counts(queue, "0\t2", 10s), "0\t2");

        EXPECT_TRUE(co_await run.stop_and_end(2s));
        while (auto event = run.feed.try_receive()) {
            note(run.seen, *event, sym);
        }
        EXPECT_THAT(run.seen.kinds, ElementsAre("Connected", "Evaluated:" + sym + "-1"));
        // Closing the channel gives both unacknowledged alerts back to the queue.
        EXPECT_EQ(co_await queue_counts(queue, "2\t0", 10s), "2\t0");
        auto channel = co_await pool->create_channel();
        if (channel) {
            (void)co_await channel->delete_queue(queue);
            const std::string dlq = queue + ".dlq";
            (void)co_await channel->delete_queue(dlq);
        }
    }());
    EXPECT_THAT(log.messages(), ::testing::Contains("Shutdown signal received"));
}

// The candidate queues of `name` from the base up to suffix `count - 1`, each with a consumer.
asio::awaitable<std::vector<quorvalin_common::DeliveryStream>> occupy(quorvalin_common::RabbitMQPool& pool,
                                                                      const std::string& name, int count)
{
    std::vector<quorvalin_common::DeliveryStream> held;
    for (int i = 0; i < count; ++i) {
        const std::string queue = queue_of(name) + (i == 0 ? "" : "-" + std::to_string(i));
        auto channel = co_await pool.create_channel();
        quorvalin_common::QueueDeclareFlags flags;
        flags.auto_delete = true;
        auto declared = co_await channel->declare_queue(queue, flags);
        if (!declared) {
            throw std::runtime_error(declared.error().message());
        }
        auto consumer = co_await pool.start_consuming(*channel, queue, "other-copy", 1);
        if (!consumer) {
            throw std::runtime_error(quorvalin_common::common_error_text(consumer.error()));
        }
        held.push_back(std::move(*consumer));
    }
    co_return held;
}

TEST(AlertConsumer, NineBusyCandidatesLeaveTheTenthAndTenFailTheRunWithTheReason)
{
    const std::string name = unique_consumer_name();
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        auto held = co_await occupy(*pool, name, 9);

        AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10, quick());
        auto run = co_await start_connected(std::move(consumer), "-");
        const std::string tenth = queue_of(name) + "-9";
        EXPECT_TRUE(co_await logged_within(
            log, [&](const std::string& l) { return l == "Consuming from queue: " + tenth; }, 1s));
        // The consumer tag stays the base name without the suffix.
        EXPECT_THAT(ctl_lines("list_consumers queue_name consumer_tag", tenth),
                    ElementsAre(tenth + "\tpelloran-" + name));

        // Now all ten are busy: a second copy of the program cannot get a queue and says why.
        auto [feed2_tx, feed2_rx] = make_feed_channel();
        auto [stop2_tx, stop2_rx] = make_shutdown_signal(false);
        const auto executor = co_await asio::this_coro::executor;
        auto second = start(executor, AlertConsumer(pool, std::string(alerts_exchange), name, 10, quick()),
                            std::move(feed2_tx), std::move(stop2_rx));
        EXPECT_TRUE(co_await ended_within(second, 20s));
        if (second.finished->has_value()) {
            const auto& outcome = second.finished->value();
            EXPECT_FALSE(outcome.ok());
            if (!outcome) {
                EXPECT_THAT(outcome.error().chain(),
                            ElementsAre("Failed to setup fanout consumer queue",
                                        "RabbitMQ error: Could not find available queue after 10 "
                                        "attempts (base: pelloran-" +
                                            name + ")"));
            }
        }
        // The failed copy hands nothing over and its feed closes.
        EXPECT_FALSE((co_await next_event(feed2_rx, 1s)).has_value());
        EXPECT_TRUE(feed2_rx.drained());

        EXPECT_TRUE(co_await run.stop_and_end()) << ::testing::PrintToString(log.messages());
    }());
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
        return line.level == spdlog::level::err &&
               line.message == "Failed to setup fanout consumer queue: RabbitMQ error: Could not "
                               "find available queue after 10 attempts (base: pelloran-" +
                                   name + ")";
    }));
}

TEST(AlertConsumer, QueueDeletedUnderTheConsumerIsRecreatedWithinOnePause)
{
    const std::string name = unique_consumer_name();
    const std::string queue = queue_of(name);
    const std::string sym = "DEL" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        // The real pause; the maintenance tick is far away, so only the consumer can repair.
        AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10);
        auto run = co_await start_connected(std::move(consumer), sym);
        // Wait for the first maintenance pass, so that it cannot be the one that repairs.
        const std::string verified =
            "Verified binding: queue " + queue + " -> exchange " + std::string(alerts_exchange);
        EXPECT_TRUE(co_await logged_within(
            log, [&](const std::string& l) { return l == verified; }, 5s));

        auto channel = co_await pool->create_channel();
        auto deleted = co_await channel->delete_queue(queue);
        EXPECT_TRUE(deleted.ok());
        const auto gone = std::chrono::steady_clock::now();

        // The stream ends, the pause, a consume refused for the missing queue, the repair, and a
        // consume again at once.
        EXPECT_TRUE(co_await run.take_until("Connected", reconnect_pause + 5s));
        EXPECT_LT(std::chrono::steady_clock::now() - gone, reconnect_pause + 2s);
        EXPECT_THAT(run.seen.kinds,
                    ElementsAre("Connected", "Disconnected", "Failed", "Disconnected", "Connected"));
        if (run.seen.failures.size() == 1) {
            EXPECT_THAT(run.seen.failures[0], StartsWith("RabbitMQ error: Failed to start consuming: "));
            EXPECT_THAT(run.seen.failures[0], HasSubstr("NOT_FOUND"));
        }
        co_await publish(*pool, alert_body(sym));
        const std::string evaluated = "Evaluated:" + sym;
        EXPECT_TRUE(co_await run.take_until(evaluated, 10s));

        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Consumer stream ended"));
    EXPECT_THAT(messages, ::testing::Contains("Queue " + queue + " not found, re-creating with DLQ"));
    EXPECT_THAT(messages, ::testing::Contains("Re-established binding: queue " + queue + " -> exchange " +
                                              std::string(alerts_exchange)));
    EXPECT_EQ(log.count("Reconnecting to RabbitMQ..."), 1U);
}

// The messages of `queue` as rabbitmqctl counts them; nothing when the broker has no such queue.
// (rabbitmqctl, not a passive declaration: that would count as a use of the queue.)
std::optional<int> messages_in(const std::string& queue)
{
    for (const auto& line : ctl_lines("list_queues name messages --no-table-headers", queue)) {
        if (line.rfind(queue + "\t", 0) == 0) {
            return std::stoi(line.substr(queue.size() + 1));
        }
    }
    return std::nullopt;
}

// The same without holding up the test's runtime: rabbitmqctl takes a second or more, and the
// consumer running on that runtime must go on meanwhile (its renewals of the DLQ among it).
asio::awaitable<std::optional<int>> counted(const std::string& queue)
{
    auto pending = std::async(std::launch::async, [queue] { return messages_in(queue); });
    while (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        co_await pause(20ms);
    }
    co_return pending.get();
}

// Polls until `wanted` holds for the message count of `queue`, for at most `limit`.
template <class Wanted>
asio::awaitable<bool> count_becomes(const std::string& queue, Wanted wanted,
                                    std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (wanted(co_await counted(queue))) {
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            co_return false;
        }
        co_await pause(200ms);
    }
}

// The arguments of `queue` as rabbitmqctl prints them.
std::string arguments_of(const std::string& queue)
{
    for (const auto& line : ctl_lines("list_queues name arguments --no-table-headers", queue)) {
        if (line.rfind(queue + "\t", 0) == 0) {
            return line.substr(queue.size() + 1);
        }
    }
    return {};
}

// Nothing ever consumes from the DLQ: while the consumer runs, it alone keeps the DLQ from
// expiring, and once it stops the DLQ goes the way its expiry says.
TEST(AlertConsumer, DeadLetterQueueOutlivesItsExpiryWhileConsumingAndExpiresAfterTheStop)
{
    const std::string name = unique_consumer_name();
    // An exchange of its own, so the unreadable body reaches no other test's consumer.
    const std::string exchange = "quorvalin.bars";
    const std::string queue = queue_of(name, exchange);
    const std::string dlq = queue + ".dlq";
    const std::string tag = std::to_string(::getpid());
    const std::string sym = "LEASE" + tag;
    LogCapture log;
    run_test(
        [&]() -> asio::awaitable<void> {
            auto pool = co_await test_pool();
            AlertConsumer::Options timing = quick();
            timing.queue_settings.queue_expires_ms = 2000;
            AlertConsumer consumer(pool, exchange, name, 10, timing);
            auto run = co_await start_connected(std::move(consumer), sym);

            // Several expiry periods later the DLQ is still there, and still takes what is rejected.
            co_await pause(7s);
            EXPECT_EQ(co_await counted(dlq), std::optional<int>(0));
            const std::string unreadable = "<not an alert " + tag + ">";
            co_await publish(*pool, unreadable, exchange);
            EXPECT_TRUE(co_await count_becomes(
                dlq, [](auto n) { return n == 1; }, 5s));

            EXPECT_TRUE(co_await run.stop_and_end());
            EXPECT_TRUE(co_await count_becomes(
                dlq, [](auto n) { return !n.has_value(); }, 10s));
        }(),
        90s);
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, spdlog::level::warn) << line.message;
    }
}

// The repair declares what the queue selection declares: the queue and its DLQ come back as
// they were, the dead-lettered bodies stay, alerts published while the program is away time out
// into the DLQ, and the next start migrates (and so deletes) nothing.
TEST(AlertConsumer, QueueDeletedUnderTheConsumerComesBackAsItWasAndTheNextStartMigratesNothing)
{
    const std::string name = unique_consumer_name();
    // An exchange of its own: the counts of the DLQ below leave no room for another test's alert.
    const std::string exchange = "quorvalin.alerts.enriched";
    const std::string queue = queue_of(name, exchange);
    const std::string dlq = queue + ".dlq";
    const std::string tag = std::to_string(::getpid());
    const std::string sym = "KEEP" + tag;
    AlertConsumer::Options timing = quick();
    timing.queue_settings.message_ttl_ms = 1000;
    LogCapture log;
    run_test(
        [&]() -> asio::awaitable<void> {
            auto pool = co_await test_pool();
            {
                AlertConsumer consumer(pool, exchange, name, 10, timing);
                auto run = co_await start_connected(std::move(consumer), sym);
                const std::string queue_arguments = arguments_of(queue);
                const std::string dlq_arguments = arguments_of(dlq);
                EXPECT_THAT(queue_arguments, HasSubstr("x-expires"));
                EXPECT_THAT(dlq_arguments, HasSubstr("x-expires"));
                // A body the DLQ holds when the queue goes.
                const std::string unreadable = "<not an alert " + tag + ">";
                co_await publish(*pool, unreadable, exchange);
                EXPECT_TRUE(co_await count_becomes(
                    dlq, [](auto n) { return n == 1; }, 5s));

                auto channel = co_await pool->create_channel();
                EXPECT_TRUE((co_await channel->delete_queue(queue)).ok());
                EXPECT_TRUE(co_await run.take_until("Connected", 10s));
                EXPECT_EQ(arguments_of(queue), queue_arguments);
                EXPECT_EQ(arguments_of(dlq), dlq_arguments);
                EXPECT_EQ(co_await counted(dlq), std::optional<int>(1));

                EXPECT_TRUE(co_await run.stop_and_end());
            }

            // Away: what is published now times out of the queue into the DLQ.
            for (int i = 0; i < 3; ++i) {
                const std::string body = alert_body(sym + "-away-" + std::to_string(i));
                co_await publish(*pool, body, exchange);
            }
            EXPECT_TRUE(co_await count_becomes(
                dlq, [](auto n) { return n == 4; }, 10s));
            log.clear();

            AlertConsumer consumer(pool, exchange, name, 10, timing);
            auto run = co_await start_connected(std::move(consumer), sym);
            EXPECT_EQ(co_await counted(dlq), std::optional<int>(4));
            EXPECT_TRUE(co_await run.stop_and_end());
        }(),
        90s);
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Found available queue '" + queue +
                                              "' (exists, 0 consumers) - ensuring queue/DLQ "
                                              "config is current"));
    for (const auto& line : messages) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr("exists with different arguments")));
        EXPECT_THAT(line, ::testing::Not(StartsWith("Deleted")));
    }
}

TEST(AlertConsumer, MaintenanceBindsARemovedBindingAgainAtItsNextTick)
{
    const std::string name = unique_consumer_name();
    const std::string queue = queue_of(name);
    const std::string sym = "UNB" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10, quick(1s, 1s));
        auto run = co_await start_connected(std::move(consumer), sym);
        const std::string verified =
            "Verified binding: queue " + queue + " -> exchange " + std::string(alerts_exchange);
        auto channel = co_await pool->create_channel();
        const std::string exchange(alerts_exchange);
        EXPECT_TRUE((co_await channel->unbind_queue(queue, exchange)).ok());
        const std::size_t before = log.count(verified);
        // Binding again is the repair itself: the next tick's check puts the binding back.
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (log.count(verified) == before && std::chrono::steady_clock::now() < until) {
            co_await pause(20ms);
        }
        EXPECT_GT(log.count(verified), before);
        // Bound again: an alert published now arrives, on the session that never broke.
        bool arrived = false;
        for (int i = 0; i < 5 && !arrived; ++i) {
            const std::string body = alert_body(sym + "-" + std::to_string(i));
            co_await publish(*pool, body);
            const std::string evaluated = "Evaluated:" + sym + "-" + std::to_string(i);
            arrived = co_await run.take_until(evaluated, 1500ms);
        }
        EXPECT_TRUE(arrived);
        EXPECT_EQ(std::count(run.seen.kinds.begin(), run.seen.kinds.end(), "Disconnected"), 0);
        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, spdlog::level::warn) << line.message;
    }
}

TEST(AlertConsumer, StopAlreadyRequestedEndsAfterTheQueueIsChosenWithNoSession)
{
    const std::string name = unique_consumer_name();
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        auto [feed_tx, feed_rx] = make_feed_channel();
        auto [stop_tx, stop_rx] = make_shutdown_signal(false);
        const std::string exchange(alerts_exchange);
        AlertConsumer consumer(pool, exchange, name, 10, quick());
        auto selection = co_await pool->setup_fanout_consumer_queue(exchange, consumer.queue_base_name(),
                                                                    alert_consumer_queue_settings());
        EXPECT_TRUE(selection.ok());
        stop_tx.request_stop();
        auto outcome = co_await consumer.run(std::move(feed_tx), std::move(stop_rx));
        EXPECT_TRUE(outcome.ok());
        EXPECT_FALSE(feed_rx.try_receive().has_value());
    }());
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Shutdown requested, stopping consumer"));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& l) { return l.rfind("Started consuming", 0) == 0; }),
              0);
}

TEST(AlertConsumer, CreateReportsAnUnreachableBrokerWithItsChain)
{
    // A port that was free a moment ago: nothing listens there.
    unsigned short port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    run_test([&]() -> asio::awaitable<void> {
        const std::string url = "amqp://guest:secret@127.0.0.1:" + std::to_string(port) + "/%2f";
        const std::string exchange(alerts_exchange);
        auto created = co_await AlertConsumer::create(url, exchange, "terminal", 10);
        EXPECT_FALSE(created.ok());
        if (!created) {
            const auto& chain = created.error().chain();
            EXPECT_EQ(chain.size(), 2U);
            EXPECT_EQ(chain[0], "Failed to create RabbitMQ pool");
            EXPECT_THAT(chain.back(), StartsWith("RabbitMQ error: Failed to connect: "));
            EXPECT_THAT(chain.back(), ::testing::Not(HasSubstr("secret")));
        }
    }());
}

TEST(AlertConsumer, StopDuringAHangingConnectEndsTheCreateAtOnce)
{
    // Accepts and never answers: the AMQP handshake would wait for the connect time-out.
    SilentServer silent;
    const auto port = silent.port();

    run_test(
        [&]() -> asio::awaitable<void> {
            auto [stop_tx, stop_rx] = make_shutdown_signal(false);
            auto stop_soon = [](ShutdownSender tx) -> asio::awaitable<void> {
                co_await pause(300ms);
                tx.request_stop();
            };
            asio::co_spawn(co_await asio::this_coro::executor, stop_soon(stop_tx), asio::detached);
            const auto started = std::chrono::steady_clock::now();
            const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/%2f";
            const std::string exchange(alerts_exchange);
            auto created = co_await AlertConsumer::create(url, exchange, "terminal", 10, stop_rx);
            EXPECT_TRUE(created.ok());
            if (created) {
                EXPECT_FALSE(created->has_value());
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
            // Let the abandoned connect fail on a closed peer before the runtime goes away.
            silent.let_go();
            co_await pause(1s);
        }(),
        30s);
}

TEST(AlertConsumer, TheConnectLimitBoundsTheConnectToTheBroker)
{
    // Accepts and never answers: the AMQP handshake waits for the connect limit.
    SilentServer silent;
    const auto port = silent.port();

    run_test([&]() -> asio::awaitable<void> {
        auto [stop_tx, stop_rx] = make_shutdown_signal(false);
        AlertConsumer::Options options;
        options.connect_limit = 500ms;
        const auto started = std::chrono::steady_clock::now();
        const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/%2f";
        const std::string exchange(alerts_exchange);
        auto created = co_await AlertConsumer::create(url, exchange, "terminal", 10, stop_rx, options);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(created.ok());
        if (!created) {
            const auto& chain = created.error().chain();
            EXPECT_EQ(chain.front(), "Failed to create RabbitMQ pool");
            EXPECT_THAT(chain.back(), StartsWith("RabbitMQ error: Failed to connect: ")) << chain.back();
        }
        EXPECT_TRUE(silent.wait_heard());
        EXPECT_GE(took, 400ms);
        EXPECT_LT(took, 3s) << "the pool's own 10 s, not the consumer's limit";
    }());
}

} // namespace
} // namespace pelloran_core
