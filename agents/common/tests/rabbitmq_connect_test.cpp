// Connecting without a broker: refusals and failures that must come back as errors, quickly,
// without the password.
#include "quorvalin_common/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::run;
using ::testing::StartsWith;

asio::awaitable<RabbitMQResult<std::shared_ptr<RabbitMQPool>>> create(std::string url, std::size_t slots,
                                                                      std::chrono::milliseconds limit)
{
    RabbitMQPoolConfig config;
    config.url = std::move(url);
    config.pool_size = slots;
    config.connect_timeout = limit;
    co_return co_await RabbitMQPool::create(std::move(config));
}

// A loopback port with nothing listening on it.
unsigned short closed_port()
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(RabbitMQPoolConnect, RefusesZeroSlotsBeforeConnecting)
{
    LogCapture log;
    auto pool = run(create("amqp://guest:guest@127.0.0.1:1/%2f", 0, std::chrono::seconds(5)));
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(common_error_text(pool.error()),
              "RabbitMQ error: Invalid pool size 0: the pool needs at least one channel slot");
    EXPECT_TRUE(log.messages().empty());
}

TEST(RabbitMQPoolConnect, UnreachableBrokerFailsWithoutThePassword)
{
    LogCapture log;
    const auto port = std::to_string(closed_port());
    auto pool = run(create("amqp://alice:s3cret@127.0.0.1:" + port + "/prod", 1, std::chrono::seconds(5)));
    ASSERT_FALSE(pool.ok());
    const std::string text = common_error_text(pool.error());
    EXPECT_THAT(text, StartsWith("RabbitMQ error: Failed to connect: "));
    EXPECT_THAT(text, HasSubstr("127.0.0.1:" + port));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "Connecting to RabbitMQ: amqp://alice:***@127.0.0.1:" + port + "/prod"});
}

TEST(RabbitMQPoolConnect, BadUrlIsRefusedWithoutEchoingIt)
{
    auto pool = run(create("http://bob:hunter2@example.invalid/", 1, std::chrono::seconds(5)));
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(common_error_text(pool.error()),
              "RabbitMQ error: Failed to connect: the broker URL is not a valid AMQP URL");
}

TEST(RabbitMQPoolConnect, SilentPeerEndsTheConnectAtItsTimeLimit)
{
    // Accepts the TCP connection (the kernel does, through the backlog) and never speaks AMQP.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    const auto started = std::chrono::steady_clock::now();
    auto pool =
        run(create("amqp://guest:guest@127.0.0.1:" + port + "/%2f", 1, std::chrono::milliseconds(500)));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(pool.ok());
    EXPECT_THAT(common_error_text(pool.error()),
                StartsWith("RabbitMQ error: Failed to connect: login failed: "));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RabbitMQPoolConnect, AHangingConnectCanBeGivenUpAtOnce)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = std::to_string(acceptor.local_endpoint().port());
    const auto started = std::chrono::steady_clock::now();
    const bool gave_up = run([&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        auto connecting = create("amqp://guest:guest@127.0.0.1:" + port + "/%2f", 1, std::chrono::seconds(1));
        auto stopped = stop.async_wait(asio::use_awaitable);
        auto race = std::move(connecting) || std::move(stopped);
        auto first = co_await std::move(race);
        co_return first.index() == 1;
    }());
    EXPECT_TRUE(gave_up);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
    // The abandoned connect ends by itself at its own time limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

} // namespace
} // namespace quorvalin_common
