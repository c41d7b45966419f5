// The broker going away under a running consumer: every connection closed, and the broker
// application stopped and started again (which drops the non-durable consumer queue). Both
// touch every client of the broker, so these tests run alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "consumer_test_support.hpp"

namespace pelloran_core {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using quorvalin_common::testing::ctl;

AlertConsumer::Timing one_second_pause()
{
    AlertConsumer::Timing timing;
    timing.reconnect_pause = 1s;
    return timing;
}

// Publishes until one of the alerts arrives: right after a reconnect the queue may still be
// unbound for a moment.
asio::awaitable<bool> next_alert_arrives(FeedReceiver& feed, Seen& seen, const std::string& sym)
{
    auto pool = co_await test_pool();
    for (int i = 0; i < 10; ++i) {
        const std::string symbol = sym + "-" + std::to_string(i);
        co_await publish(*pool, alert_body(symbol));
        if (co_await take_until(feed, seen, sym, "Evaluated:" + symbol, 1s)) {
            co_return true;
        }
    }
    co_return false;
}

TEST(AlertConsumerFaults, ClosedConnectionsAreFollowedByANewSessionAndTheNextAlert)
{
    const std::string name = unique_consumer_name();
    const std::string sym = "CLS" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        auto [feed_tx, feed_rx] = make_feed_channel();
        auto [stop_tx, stop_rx] = make_shutdown_signal(false);
        auto running = start(co_await asio::this_coro::executor,
                             AlertConsumer(pool, std::string(alerts_exchange), name, 10, one_second_pause()),
                             std::move(feed_tx), std::move(stop_rx));
        Seen seen;
        EXPECT_TRUE(co_await take_until(feed_rx, seen, sym, "Connected", 20s));

        ctl("close_all_connections test");
        EXPECT_TRUE(co_await take_until(feed_rx, seen, sym, "Connected", 10s));
        EXPECT_EQ(seen.kinds, (std::vector<std::string>{"Connected", "Failed", "Disconnected", "Connected"}));
        if (!seen.failures.empty()) {
            EXPECT_THAT(seen.failures[0], HasSubstr("CONNECTION_FORCED"));
        }
        EXPECT_TRUE(co_await next_alert_arrives(feed_rx, seen, sym));

        stop_tx.set(true);
        EXPECT_TRUE(co_await ended_within(running, 5s));
    }());
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith("Consumer error: ")));
    EXPECT_THAT(messages, ::testing::Contains("Successfully reconnected to RabbitMQ"));
    EXPECT_THAT(messages, ::testing::Contains("Reconnecting to RabbitMQ..."));
}

TEST(AlertConsumerFaults, BrokerRestartIsSurvivedAndTheLostQueueRecreatedAtOnce)
{
    const std::string name = unique_consumer_name();
    const std::string queue = queue_of(name);
    const std::string sym = "RST" + std::to_string(::getpid() % 100000);
    LogCapture log;
    run_test([&]() -> asio::awaitable<void> {
        auto pool = co_await test_pool();
        auto [feed_tx, feed_rx] = make_feed_channel();
        auto [stop_tx, stop_rx] = make_shutdown_signal(false);
        auto running = start(co_await asio::this_coro::executor,
                             AlertConsumer(pool, std::string(alerts_exchange), name, 10, one_second_pause()),
                             std::move(feed_tx), std::move(stop_rx));
        Seen seen;
        EXPECT_TRUE(co_await take_until(feed_rx, seen, sym, "Connected", 20s));

        ctl("stop_app");
        ctl("start_app");
        ctl("await_startup");
        EXPECT_TRUE(co_await take_until(feed_rx, seen, sym, "Connected", 20s));
        EXPECT_EQ(seen.kinds.front(), "Connected");
        EXPECT_EQ(seen.kinds.back(), "Connected");
        EXPECT_TRUE(co_await next_alert_arrives(feed_rx, seen, sym));

        stop_tx.set(true);
        EXPECT_TRUE(co_await ended_within(running, 5s));
    }(), 90s);
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Successfully reconnected to RabbitMQ"));
    // The restart dropped the queue; the session that met NOT_FOUND repaired it at once.
    EXPECT_THAT(messages, ::testing::Contains("Queue " + queue + " not found, re-creating with DLQ"));
}

} // namespace
} // namespace pelloran_core
