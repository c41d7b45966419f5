#include "quorvalin_common/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using testing::broker_url;
using testing::ctl;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::run;
using testing::unique_name;

asio::awaitable<std::shared_ptr<RabbitMQPool>> connect_pool(std::size_t slots = 1)
{
    // A named config: the g++ 12 rule in README.md, "Layout and data flow".
    RabbitMQPoolConfig config;
    config.url = broker_url();
    config.pool_size = slots;
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        throw std::runtime_error(common_error_text(pool.error()));
    }
    co_return *pool;
}

TEST(RabbitMQPool, HandsOutFreshChannelsNeverTheSlotsOwn)
{
    LogCapture log;
    run([]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        std::set<std::uint16_t> numbers;
        std::vector<RabbitMQChannel> held;
        for (int i = 0; i < 100; ++i) {
            auto channel = co_await pool->get_channel();
            EXPECT_TRUE(channel.ok());
            EXPECT_TRUE(channel->is_open());
            numbers.insert(channel->number());
            held.push_back(*channel);
        }
        // The slot's channel was opened first, as number 1.
        EXPECT_EQ(numbers.size(), 100U);
        EXPECT_EQ(numbers.count(1), 0U);
        co_return 0;
    }());
    EXPECT_EQ(log.count("Connected to RabbitMQ"), 1U);
    EXPECT_EQ(log.count("Created channel 0"), 1U);
    EXPECT_EQ(
        log.count("Connecting to RabbitMQ: amqp://guest:***@127.0.0.1:" + testing::broker_port() + "/%2f"),
        1U);
}

TEST(RabbitMQPool, RefusedLoginCarriesTheBrokersReplyButNotThePassword)
{
    LogCapture log;
    auto pool = run([]() -> asio::awaitable<RabbitMQResult<std::shared_ptr<RabbitMQPool>>> {
        RabbitMQPoolConfig config;
        config.url = "amqp://guest:wrong-s3cret@127.0.0.1:" + testing::broker_port() + "/%2f";
        co_return co_await RabbitMQPool::create(std::move(config));
    }());
    ASSERT_FALSE(pool.ok());
    const std::string text = common_error_text(pool.error());
    EXPECT_THAT(text, ::testing::StartsWith("RabbitMQ error: Failed to connect: login refused: "));
    EXPECT_THAT(text, HasSubstr("ACCESS_REFUSED"));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    for (const auto& message : log.messages()) {
        EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    }
    EXPECT_EQ(log.count("Connected to RabbitMQ"), 0U);
}

TEST(RabbitMQPool, CallsOnAChannelTheBrokerClosedFailAtOnce)
{
    run([]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        auto channel = co_await pool->get_channel();
        EXPECT_TRUE(channel.ok());
        // A refusal closes the channel; the next call on it fails without waiting for anyone.
        QueueDeclareFlags passive;
        passive.passive = true;
        const std::string missing = unique_name("missing");
        auto refused = co_await channel->declare_queue(missing, passive);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_THAT(refused.error().message(), HasSubstr("NOT_FOUND - no queue '" + missing));
        }
        EXPECT_FALSE(channel->is_open());
        auto again = co_await channel->declare_queue(missing, passive);
        EXPECT_FALSE(again.ok());
        if (!again) {
            EXPECT_EQ(again.error().message(), "the channel is not open");
        }
        // The connection itself is untouched: the broker got its close-ok.
        auto next = co_await pool->get_channel();
        EXPECT_TRUE(next.ok() && next->is_open());
        co_return 0;
    }());
}

TEST(RabbitMQPool, ReleasingChannelsAfterARefusalLeavesTheConnectionWorking)
{
    run([]() -> asio::awaitable<int> {
        auto pool = co_await connect_pool();
        const std::string missing = unique_name("missing");
        const std::string queue = unique_name("q");
        QueueDeclareFlags passive;
        passive.passive = true;
        for (int round = 0; round < 3; ++round) {
            {
                auto healthy = co_await pool->get_channel();
                auto refused = co_await pool->get_channel();
                EXPECT_FALSE((co_await refused->declare_queue(missing, passive)).ok());
                // `healthy` is closed here, after another channel's refusal.
            }
            const auto started = std::chrono::steady_clock::now();
            auto next = co_await pool->get_channel();
            EXPECT_TRUE(next.ok() && next->is_open());
            if (next) {
                auto declared = co_await next->declare_queue(queue);
                EXPECT_TRUE(declared.ok()) << (declared ? "" : declared.error().message());
                (void)co_await next->delete_queue(queue);
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        }
        co_return 0;
    }());
}

} // namespace
} // namespace quorvalin_common
