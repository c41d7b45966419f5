// A broker URL whose port is not a port is refused before anything is connected to: the AMQP
// client's own reading would take the leading digits or wrap a large number round, and send the
// password there.
#include "quorvalin_common/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "loopback_listener.hpp"
#include "rabbitmq_test_support.hpp"

namespace quorvalin_common {
namespace {

using pelloran_test::LoopbackListener;
using pelloran_test::LoopbackListeners;

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::run;

boost::asio::awaitable<RabbitMQResult<std::shared_ptr<RabbitMQPool>>> create(std::string url)
{
    RabbitMQPoolConfig config;
    config.url = std::move(url);
    config.pool_size = 1;
    config.connect_timeout = std::chrono::seconds(1);
    co_return co_await RabbitMQPool::create(std::move(config));
}

TEST(RabbitMQUrlPort, ABadPortIsRefusedBeforeConnectingAndShownMasked)
{
    LoopbackListeners listeners{5672, 4300, 42001, 34463};
    struct Case {
        std::string url;
        std::string reason;
        std::string shown;
    };
    const Case cases[] = {
        {"amqp://guest:s3cret@127.0.0.1:notaport/%2f", "not a decimal number",
         "amqp://guest:***@127.0.0.1:notaport/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:4300x/%2f", "not a decimal number",
         "amqp://guest:***@127.0.0.1:4300x/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:4300x", "not a decimal number", "amqp://guest:***@127.0.0.1:4300x"},
        {"amqps://guest:s3cret@127.0.0.1:4300x/%2f", "not a decimal number",
         "amqps://guest:***@127.0.0.1:4300x/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:+4300/%2f", "not a decimal number",
         "amqp://guest:***@127.0.0.1:+4300/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:107537/%2f", "above 65535", "amqp://guest:***@127.0.0.1:107537/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:99999/%2f", "above 65535", "amqp://guest:***@127.0.0.1:99999/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:65536/%2f", "above 65535", "amqp://guest:***@127.0.0.1:65536/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:0/%2f", "port 0 cannot be connected to",
         "amqp://guest:***@127.0.0.1:0/%2f"},
        {"amqp://guest:s3cret@127.0.0.1:/%2f", "no digits after the colon",
         "amqp://guest:***@127.0.0.1:/%2f"},
        {"amqp://guest:s3cret@[::1]:4300x/%2f", "not a decimal number", "amqp://guest:***@[::1]:4300x/%2f"},
        // An unencoded "/" in the password ends the authority there; the text shown still hides it.
        {"amqp://guest:s3/cret@127.0.0.1:4300/%2f", "not a decimal number",
         "amqp://guest:***@127.0.0.1:4300/%2f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        auto pool = run(create(c.url));
        ASSERT_FALSE(pool.ok());
        const std::string text = common_error_text(pool.error());
        EXPECT_EQ(text, "RabbitMQ error: Failed to connect: invalid port (" + c.reason +
                            ") in the broker URL " + c.shown);
        EXPECT_THAT(text, Not(HasSubstr("cret")));
        listeners.expect_no_connections();
    }
}

// The listeners do see a well-formed port, leading zeros and all, and a URL without a port is
// not refused (it takes the scheme's default port).
TEST(RabbitMQUrlPort, AWellFormedPortIsConnectedTo)
{
    LoopbackListener listener(4300);
    if (!listener.listening()) {
        GTEST_SKIP() << "port 4300 is taken";
    }
    for (const char* url : {"amqp://guest:guest@127.0.0.1:4300/%2f", "amqp://guest:guest@127.0.0.1:04300"}) {
        SCOPED_TRACE(url);
        auto pool = run(create(url));
        ASSERT_FALSE(pool.ok());
        EXPECT_THAT(common_error_text(pool.error()), Not(HasSubstr("invalid port")));
        EXPECT_EQ(listener.connections(), 1);
    }
    auto pool = run(create("amqp://guest:guest@127.0.0.1/%2f"));
    ASSERT_FALSE(pool.ok());
    EXPECT_THAT(common_error_text(pool.error()), Not(HasSubstr("invalid port")));
}

} // namespace
} // namespace quorvalin_common
