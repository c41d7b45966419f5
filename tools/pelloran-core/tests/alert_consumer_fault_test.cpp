// The broker going away under a running consumer: every connection closed, and the broker
// application stopped and started again (which drops the non-durable consumer queue). Both
// touch every client of the broker, so these tests run alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "alert_consumer_test_support.hpp"

namespace pelloran_core {
namespace {

using namespace testing;
using quorvalin_common::testing::ctl;
using ::testing::HasSubstr;

AlertConsumer::Options one_second_pause()
{
    AlertConsumer::Options timing;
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
        const std::string wanted = "Evaluated:" + symbol;
        if (co_await take_until(feed, seen, sym, wanted, 1s)) {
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
        AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10, one_second_pause());
        auto run = co_await start_connected(std::move(consumer), sym);

        ctl("close_all_connections test");
        EXPECT_TRUE(co_await run.take_until("Connected", 10s));
        EXPECT_EQ(run.seen.kinds,
                  (std::vector<std::string>{"Connected", "Failed", "Disconnected", "Connected"}));
        if (!run.seen.failures.empty()) {
            EXPECT_THAT(run.seen.failures[0], HasSubstr("CONNECTION_FORCED"));
        }
        EXPECT_TRUE(co_await next_alert_arrives(run.feed, run.seen, sym));

        EXPECT_TRUE(co_await run.stop_and_end());
    }());
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith("Consumer error: ")));
    EXPECT_THAT(messages, ::testing::Contains("Successfully reconnected to RabbitMQ"));
    EXPECT_THAT(messages, ::testing::Contains("Reconnecting to RabbitMQ..."));
}

// The restart drops the non-durable consumer queue: the first session after it fails at the
// consume step, repairs the queue and consumes again at once, so the next alert comes within
// one reconnect pause of the broker being back.
TEST(AlertConsumerFaults, BrokerRestartIsFollowedByTheNextAlertWithinOnePause)
{
    const std::string name = unique_consumer_name();
    const std::string queue = queue_of(name);
    const std::string sym = "RST" + std::to_string(::getpid() % 100000);
    constexpr auto pause_length = 3s;
    LogCapture log;
    run_test(
        [&]() -> asio::awaitable<void> {
            auto pool = co_await test_pool();
            AlertConsumer::Options timing;
            timing.reconnect_pause = pause_length;
            AlertConsumer consumer(pool, std::string(alerts_exchange), name, 10, timing);
            auto run = co_await start_connected(std::move(consumer), sym);

            ctl("stop_app");
            ctl("start_app");
            ctl("await_startup");
            const auto back = std::chrono::steady_clock::now();
            auto publisher = co_await test_pool();

            // Publishes every 200 ms until an alert arrives, noting when the last refused session
            // and the session that worked were handed over.
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> last_failed;
            std::optional<Clock::time_point> connected;
            std::optional<Clock::time_point> arrived;
            for (int i = 0; i < 100 && !arrived; ++i) {
                const std::string symbol = sym + "-" + std::to_string(i);
                co_await publish(*publisher, alert_body(symbol));
                const auto until = Clock::now() + 200ms;
                while (!arrived && Clock::now() < until) {
                    auto event = co_await next_event(run.feed, until - Clock::now());
                    if (!event) {
                        break;
                    }
                    const std::size_t before = run.seen.kinds.size();
                    note(run.seen, *event, sym);
                    if (run.seen.kinds.size() == before) {
                        continue;
                    }
                    const std::string& kind = run.seen.kinds.back();
                    if (kind == "Failed") {
                        last_failed = Clock::now();
                    } else if (kind == "Connected") {
                        connected = Clock::now();
                    } else if (kind.rfind("Evaluated:", 0) == 0) {
                        arrived = Clock::now();
                    }
                }
            }
            EXPECT_TRUE(arrived.has_value());
            EXPECT_TRUE(last_failed.has_value());
            EXPECT_TRUE(connected.has_value());
            if (arrived) {
                EXPECT_LT(*arrived - back, pause_length + 1500ms);
                std::printf("the next alert came %.2f s after the broker was back\n",
                            std::chrono::duration<double>(*arrived - back).count());
            }
            if (last_failed && connected) {
                // No second pause between the repaired consume and the next.
                EXPECT_LT(*connected - *last_failed, 1s);
            }
            if (!run.seen.failures.empty()) {
                EXPECT_THAT(run.seen.failures.back(), HasSubstr("NOT_FOUND"));
            }

            EXPECT_TRUE(co_await run.stop_and_end());
        }(),
        90s);
    const auto messages = log.messages();
    EXPECT_THAT(messages, ::testing::Contains("Successfully reconnected to RabbitMQ"));
    EXPECT_THAT(messages, ::testing::Contains("Queue " + queue + " not found, re-creating with DLQ"));
}

} // namespace
} // namespace pelloran_core
