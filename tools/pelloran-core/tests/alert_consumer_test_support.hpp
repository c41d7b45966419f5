#pragma once

// The broker feed's part of the feed-test kit: the broker consumer against the loopback broker of
// the `rabbitmq` fixture, on a runtime that ends with the test's coroutine (the maintenance task
// never ends on its own), started beside the test, and bounded waits on its feed and its log.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "feed_test_support.hpp"
#include "pelloran_core/alert_consumer.hpp"
#include "pelloran_core/feed_event.hpp"
#include "quorvalin_common/common_error.hpp"
#include "rabbitmq_test_support.hpp"

namespace pelloran_core::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvalin_common::testing::LogCapture;

inline constexpr std::string_view alerts_exchange = "quorvalin.alerts.evaluated";

// A consumer name of this test alone, so that tests sharing the broker never share a queue.
inline std::string unique_consumer_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("t-") + info->name() + "-" + std::to_string(::getpid());
}

inline std::string queue_of(const std::string& consumer_name, std::string_view exchange = alerts_exchange)
{
    return std::string(exchange) + ".pelloran-" + consumer_name;
}

// An evaluated-alert body for `symbol`; every consumer bound to the exchange sees it, so tests
// recognise their own alerts by symbol.
inline std::string alert_body(const std::string& symbol, double price = 10.5)
{
    return R"({"symbol": ")" + symbol +
           R"(", "timestamp": "2026-03-02T14:30:05Z", )"
           R"("alert_type": "lod_break", "price": )" +
           std::to_string(price) +
           R"(, "volume": 1200, "volume_ratio": 1.5, "session": "regular", )"
           R"("details": {"type": "lod_break", "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2}, )"
           R"("quality_tier": "B", "recommendation": "TAKE", "confidence_score": 0.75, )"
           R"("reasoning": ["fresh low"], "evaluation_latency_us": 120})";
}

// Runs `body` on a fresh runtime until it returns, then drops whatever else still runs there
// (the detached maintenance task); fails the test when the limit is reached first.
inline void run_test(asio::awaitable<void> body, std::chrono::seconds limit = 60s)
{
    asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    io.run_for(limit);
    if (failure) {
        std::rethrow_exception(failure);
    }
    ASSERT_TRUE(done) << "the test did not finish in time";
}

inline asio::awaitable<void> pause(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The next event, or nothing after `limit`.
inline asio::awaitable<std::optional<FeedEvent>> next_event(FeedReceiver& feed,
                                                            std::chrono::steady_clock::duration limit)
{
    NextEvent next = co_await next_event_within(feed, limit);
    co_return std::move(next.event);
}

// What the consumer handed over, evaluated alerts of other tests left out.
struct Seen {
    std::vector<std::string> kinds; // "Connected", "Evaluated:SYM", "Failed", "Disconnected"
    std::vector<std::string> failures;
};

inline void note(Seen& seen, const FeedEvent& event, const std::string& prefix)
{
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FeedEvent::Evaluated>) {
                if (e.alert.symbol.rfind(prefix, 0) == 0) {
                    seen.kinds.push_back("Evaluated:" + e.alert.symbol);
                }
            } else if constexpr (std::is_same_v<E, FeedEvent::Connected>) {
                seen.kinds.push_back("Connected");
            } else if constexpr (std::is_same_v<E, FeedEvent::Disconnected>) {
                seen.kinds.push_back("Disconnected");
            } else if constexpr (std::is_same_v<E, FeedEvent::Failed>) {
                seen.kinds.push_back("Failed");
                seen.failures.push_back(e.message);
            } else {
                seen.kinds.push_back("other");
            }
        },
        event.value);
}

// Takes events until `wanted` has been seen (true) or `limit` has passed (false).
inline asio::awaitable<bool> take_until(FeedReceiver& feed, Seen& seen, const std::string& prefix,
                                        const std::string& wanted, std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            co_return false;
        }
        auto event = co_await next_event(feed, until - now);
        if (!event) {
            co_return false;
        }
        const std::size_t before = seen.kinds.size();
        note(seen, *event, prefix);
        if (seen.kinds.size() > before && seen.kinds.back() == wanted) {
            co_return true;
        }
    }
}

inline asio::awaitable<std::shared_ptr<quorvalin_common::RabbitMQPool>> test_pool()
{
    quorvalin_common::RabbitMQPoolConfig config;
    config.url = quorvalin_common::testing::broker_url();
    auto pool = co_await quorvalin_common::RabbitMQPool::create(config);
    if (!pool) {
        throw std::runtime_error(quorvalin_common::common_error_text(pool.error()));
    }
    co_return *pool;
}

inline asio::awaitable<void> publish(quorvalin_common::RabbitMQPool& pool, const std::string& body,
                                     std::string exchange = std::string(alerts_exchange))
{
    auto channel = co_await pool.create_channel();
    if (!channel) {
        throw std::runtime_error(quorvalin_common::common_error_text(channel.error()));
    }
    auto sent = co_await channel->publish(std::move(exchange), "", body);
    if (!sent) {
        throw std::runtime_error(sent.error().message());
    }
}

// Whether a log line for which `match` holds shows up within `limit`.
template <class Match>
asio::awaitable<bool> logged_within(const LogCapture& log, Match match,
                                    std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& line : log.messages()) {
            if (match(line)) {
                co_return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) {
            co_return false;
        }
        co_await pause(20ms);
    }
}

// The consumer's run in a task beside the test; `finished` holds its outcome once it ended.
struct Running {
    std::shared_ptr<std::optional<quorvalin_common::Result<void>>> finished =
        std::make_shared<std::optional<quorvalin_common::Result<void>>>();
};

inline Running start(asio::any_io_executor executor, AlertConsumer consumer, FeedSender feed_tx,
                     ShutdownReceiver shutdown_rx)
{
    Running running;
    asio::co_spawn(executor,
                   rabbitmq_consumer_task(std::move(consumer), std::move(feed_tx), std::move(shutdown_rx)),
                   [finished = running.finished](std::exception_ptr e, quorvalin_common::Result<void> r) {
                       if (e) {
                           std::rethrow_exception(e);
                       }
                       finished->emplace(std::move(r));
                   });
    return running;
}

inline asio::awaitable<bool> ended_within(const Running& running, std::chrono::steady_clock::duration limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!running.finished->has_value() && std::chrono::steady_clock::now() < until) {
        co_await pause(10ms);
    }
    co_return running.finished->has_value();
}

// A consumer started beside the test with its first session up: the receiving end of its feed,
// its stop, and what it has handed over so far ("Connected" first).
struct StartedConsumer {
    FeedReceiver feed;
    ShutdownSender stop;
    Running running;
    std::string prefix;
    Seen seen;

    // Takes events until `wanted` has been seen (true) or `limit` has passed (false).
    asio::awaitable<bool> take_until(const std::string& wanted, std::chrono::steady_clock::duration limit)
    {
        return testing::take_until(feed, seen, prefix, wanted, limit);
    }

    // Asks the consumer to stop; whether its run ended within `limit`.
    asio::awaitable<bool> stop_and_end(std::chrono::steady_clock::duration limit = 5s)
    {
        stop.request_stop();
        return ended_within(running, limit);
    }
};

// Starts `consumer` on the test's runtime, feeding a channel of `feed_capacity` events, and
// waits for its first session; `prefix` picks this test's alerts out of what the exchange sends.
inline asio::awaitable<StartedConsumer> start_connected(AlertConsumer consumer, std::string prefix,
                                                        std::size_t feed_capacity = feed_channel_capacity)
{
    auto [feed_tx, feed_rx] = make_channel<FeedEvent>(feed_capacity);
    auto [stop_tx, stop_rx] = make_shutdown_signal(false);
    const auto executor = co_await asio::this_coro::executor;
    auto running = start(executor, std::move(consumer), std::move(feed_tx), std::move(stop_rx));
    StartedConsumer started{
        std::move(feed_rx), std::move(stop_tx), std::move(running), std::move(prefix), {}};
    const bool connected = co_await started.take_until("Connected", 20s);
    EXPECT_TRUE(connected) << "the consumer's first session did not come up within 20 s";
    co_return started;
}

} // namespace pelloran_core::testing
