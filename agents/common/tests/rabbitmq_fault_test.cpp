// The broker going away under the pool: closed connections, a broker that is down, and one
// that stops answering. Every wait must end with an error, and the next call must reconnect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvalin_common/rabbitmq_pool.hpp"
#include "rabbitmq_test_support.hpp"
#include "tcp_proxy.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::run;
using ::testing::StartsWith;
using testing::unique_name;

asio::awaitable<std::shared_ptr<RabbitMQPool>> connect_pool(std::string url, std::size_t slots,
                                                            std::chrono::seconds heartbeat = 60s,
                                                            std::chrono::milliseconds timeout = 30s)
{
    RabbitMQPoolConfig config;
    config.url = std::move(url);
    config.pool_size = slots;
    config.heartbeat = heartbeat;
    config.operation_timeout = timeout;
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        throw std::runtime_error(common_error_text(pool.error()));
    }
    co_return *pool;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Until the client has seen the channel close, bounded.
asio::awaitable<bool> closed_within(const RabbitMQChannel& channel, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (channel.is_open() && std::chrono::steady_clock::now() < until) {
        co_await pause(20ms);
    }
    co_return !channel.is_open();
}

asio::awaitable<DeliveryStream> consumer_on_new_queue(RabbitMQPool& pool, const std::string& queue)
{
    auto channel = co_await pool.create_channel();
    if (!channel) {
        throw std::runtime_error(common_error_text(channel.error()));
    }
    QueueDeclareFlags flags;
    flags.auto_delete = true;
    auto declared = co_await channel->declare_queue(queue, flags);
    if (!declared) {
        throw std::runtime_error(declared.error().message());
    }
    auto consumer = co_await pool.start_consuming(*channel, queue, "fault-test", 10);
    if (!consumer) {
        throw std::runtime_error(common_error_text(consumer.error()));
    }
    co_return std::move(*consumer);
}

TEST(RabbitMQFaults, ClosedConnectionEndsWaitsAndSlotsAreReplacedInTurn)
{
    const std::string queue = unique_name("q");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool(testing::broker_url(), 3);
        auto consumer = co_await consumer_on_new_queue(*pool, queue);
        log.clear();

        testing::ctl("close_all_connections test");
        // The consumer's wait ends with the broker's reason, not with a hang.
        auto item = co_await consumer.next();
        EXPECT_TRUE(item.has_value() && !item->ok());
        if (item && !item->ok()) {
            EXPECT_THAT(item->error().message(), HasSubstr("CONNECTION_FORCED"));
        }
        EXPECT_FALSE(consumer.channel().is_open());
        EXPECT_FALSE((co_await consumer.next()).has_value());

        // Slots 0, 1, 2 are each found closed and replaced; slot 0 is healthy the second time.
        for (int call = 0; call < 4; ++call) {
            auto channel = co_await pool->get_channel();
            EXPECT_TRUE(channel.ok() && channel->is_open()) << call;
        }
        co_return 0;
    }());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "RabbitMQ connection is dead, attempting to reconnect...",
                                  "Successfully reconnected to RabbitMQ",
                                  "Replaced closed channel in pool slot 0 with new channel",
                                  "Replaced closed channel in pool slot 1 with new channel",
                                  "Replaced closed channel in pool slot 2 with new channel",
                              }));
}

TEST(RabbitMQFaults, ConcurrentCallersOnAClosedSlotReplaceItOnce)
{
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        auto pool = co_await connect_pool(testing::broker_url(), 1);
        auto probe = co_await pool->create_channel();
        testing::ctl("close_all_connections test");
        EXPECT_TRUE(co_await closed_within(*probe, 5s));
        log.clear();

        auto [first, second] = co_await (pool->get_channel() && pool->get_channel());
        EXPECT_TRUE(first.ok() && first->is_open());
        EXPECT_TRUE(second.ok() && second->is_open());
        if (first && second) {
            EXPECT_NE(first->number(), second->number());
        }
        co_return 0;
    }());
    EXPECT_EQ(log.count("RabbitMQ connection is dead, attempting to reconnect..."), 1U);
    EXPECT_EQ(log.count("Successfully reconnected to RabbitMQ"), 1U);
    EXPECT_EQ(log.count("Replaced closed channel in pool slot 0 with new channel"), 1U);
}

TEST(RabbitMQFaults, BrokerDownFailsEachCallUntilItIsBack)
{
    testing::TcpProxy proxy(static_cast<unsigned short>(std::stoi(testing::broker_port())));
    const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2f";
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool(url, 1);
        auto probe = co_await pool->create_channel();
        proxy.go_down();
        EXPECT_TRUE(co_await closed_within(*probe, 5s));
        log.clear();

        for (int call = 0; call < 2; ++call) {
            auto channel = co_await pool->create_channel();
            EXPECT_FALSE(channel.ok());
            if (!channel) {
                EXPECT_THAT(common_error_text(channel.error()),
                            StartsWith("RabbitMQ error: Failed to reconnect to RabbitMQ: "
                                       "could not connect to 127.0.0.1:"));
            }
        }
        auto from_slot = co_await pool->get_channel();
        EXPECT_FALSE(from_slot.ok());
        if (!from_slot) {
            EXPECT_THAT(common_error_text(from_slot.error()),
                        StartsWith("RabbitMQ error: Failed to create replacement channel for "
                                   "slot 0: RabbitMQ error: Failed to reconnect to RabbitMQ: "));
        }
        EXPECT_EQ(log.count("RabbitMQ connection is dead, attempting to reconnect..."), 3U);
        EXPECT_EQ(log.messages().size(), 3U);

        proxy.come_back();
        log.clear();
        auto channel = co_await pool->get_channel();
        EXPECT_TRUE(channel.ok() && channel->is_open());
        co_return 0;
    }());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "RabbitMQ connection is dead, attempting to reconnect...",
                                  "Successfully reconnected to RabbitMQ",
                                  "Replaced closed channel in pool slot 0 with new channel",
                              }));
}

TEST(RabbitMQFaults, UnansweredMethodEndsWithAnErrorAndTheNextCallReconnects)
{
    testing::TcpProxy proxy(static_cast<unsigned short>(std::stoi(testing::broker_port())));
    const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2f";
    const std::string queue = unique_name("q");
    LogCapture log;
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool(url, 1, 60s, 1000ms);
        auto consumer = co_await consumer_on_new_queue(*pool, queue);
        auto channel = co_await pool->create_channel();
        proxy.go_silent();

        const auto started = std::chrono::steady_clock::now();
        const std::string other = queue + ".other";
        auto declared = co_await channel->declare_queue(other);
        EXPECT_FALSE(declared.ok());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // The whole connection counts as dead: the consumer's wait ends too.
        auto item = co_await consumer.next();
        EXPECT_TRUE(item.has_value() && !item->ok());

        proxy.go_down();
        proxy.come_back();
        log.clear();
        auto fresh = co_await pool->create_channel();
        EXPECT_TRUE(fresh.ok() && fresh->is_open());
        co_return 0;
    }());
    EXPECT_EQ(log.count("Successfully reconnected to RabbitMQ"), 1U);
}

// A broker that stops answering (its process stopped): a wait raced against a stop ends when the
// stop wins, not when the call's time limit runs out, and letting the connection go takes at
// most its close limit although the I/O thread is still waiting for the broker's reply.
TEST(RabbitMQFaults, WaitsOnASilentBrokerCanBeGivenUpAndReleasingThePoolIsBounded)
{
    testing::TcpProxy proxy(static_cast<unsigned short>(std::stoi(testing::broker_port())));
    const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2f";
    const std::string queue = unique_name("q");
    run(
        [&]() -> asio::awaitable<int> {
            auto pool = co_await connect_pool(url, 1);
            {
                auto channel = co_await pool->create_channel();
                EXPECT_TRUE(channel.ok());
                if (!channel) {
                    co_return 0;
                }
                proxy.go_silent();
                using namespace asio::experimental::awaitable_operators;
                const auto started = std::chrono::steady_clock::now();
                auto first = co_await (channel->declare_queue(queue) || pause(300ms));
                EXPECT_EQ(first.index(), 1U);
                EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
            }
            // The declaration still waits on the I/O thread, for up to 30 s.
            const auto released = std::chrono::steady_clock::now();
            pool.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - released, 3500ms);
            co_return 0;
        }(),
        60s);
}

asio::awaitable<void> create_channel_and_note(std::shared_ptr<RabbitMQPool> pool, bool& done)
{
    auto channel = co_await pool->create_channel();
    done = true;
}

// One task reconnects into a broker that accepts and never answers, and holds the pool's
// connection for the connect's whole time limit. Another task's wait for that connection, raced
// against a stop, ends when the stop wins, not when the connect gives up: a stop never waits for
// what another task does with the pool.
TEST(RabbitMQFaults, AWaitForTheConnectionThatAnotherTaskIsMakingCanBeGivenUp)
{
    LogCapture log;
    testing::TcpProxy proxy(static_cast<unsigned short>(std::stoi(testing::broker_port())));
    RabbitMQPoolConfig config;
    config.url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2f";
    config.pool_size = 1;
    config.connect_timeout = 3s;
    run(
        [&]() -> asio::awaitable<int> {
            auto created = co_await RabbitMQPool::create(config);
            EXPECT_TRUE(created.ok());
            if (!created) {
                co_return 0;
            }
            std::shared_ptr<RabbitMQPool> pool = *created;
            proxy.go_down();
            co_await pause(300ms);
            proxy.come_back();
            proxy.go_silent();
            log.clear();

            bool reconnect_ended = false;
            auto reconnecting = create_channel_and_note(pool, reconnect_ended);
            auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, std::move(reconnecting), asio::detached);
            co_await pause(200ms);

            using namespace asio::experimental::awaitable_operators;
            const auto started = std::chrono::steady_clock::now();
            auto waiting = pool->create_channel();
            auto stop = pause(200ms);
            auto first = co_await (std::move(waiting) || std::move(stop));
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(first.index(), 1U);
            EXPECT_LT(took, 1s) << "the wait lasted "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
            EXPECT_FALSE(reconnect_ended);
            for (int i = 0; i < 100 && !reconnect_ended; ++i) {
                co_await pause(50ms);
            }
            EXPECT_TRUE(reconnect_ended);
            co_return 0;
        }(),
        30s);
    // The task that gave up never got as far as a connect of its own.
    EXPECT_EQ(log.count("RabbitMQ connection is dead, attempting to reconnect..."), 1U);
}

TEST(RabbitMQFaults, SilentBrokerIsNoticedByTheHeartbeat)
{
    testing::TcpProxy proxy(static_cast<unsigned short>(std::stoi(testing::broker_port())));
    const std::string url = "amqp://guest:guest@127.0.0.1:" + std::to_string(proxy.port()) + "/%2f";
    const std::string queue = unique_name("q");
    run([&]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool(url, 1, 1s);
        auto consumer = co_await consumer_on_new_queue(*pool, queue);
        proxy.go_silent();
        const auto started = std::chrono::steady_clock::now();
        // Nothing is sent: only the heartbeat can tell that the broker has gone quiet.
        auto item = co_await consumer.next();
        EXPECT_TRUE(item.has_value() && !item->ok());
        if (item && !item->ok()) {
            EXPECT_THAT(item->error().message(), HasSubstr("heartbeat"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        co_return 0;
    }());
}

} // namespace
} // namespace quorvalin_common
