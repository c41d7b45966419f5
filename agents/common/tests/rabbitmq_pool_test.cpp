#include "quorvalin_common/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::broker_url;
using testing::ctl;
using testing::LogCapture;
using testing::run;
using testing::unique_name;

asio::awaitable<std::shared_ptr<RabbitMQPool>> connect_pool(std::size_t slots = 1)
{
    // A named config: g++ 12 destroys a braced temporary inside a co_await expression twice.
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
    EXPECT_EQ(log.count("Connecting to RabbitMQ: amqp://guest:***@127.0.0.1:" +
                        testing::broker_port() + "/%2f"),
              1U);
}

} // namespace
} // namespace quorvalin_common
