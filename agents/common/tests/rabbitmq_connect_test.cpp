// Connecting without a broker: refusals and failures that must come back as errors, quickly,
// without the password.
#include "quorvalin_common/rabbitmq_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "own_network.hpp"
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
    // The system's reason, as the other feeds give it.
    EXPECT_THAT(text, HasSubstr("could not connect to 127.0.0.1:" + port + ": Connection refused"));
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

// Whether the client of the one connection waiting on `acceptor` closes it within `limit`.
bool let_go_within(asio::ip::tcp::acceptor& acceptor, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(rest.count(), 0));
    };
    pollfd waiting{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, left()) != 1) {
        return false;
    }
    const int connection = ::accept(acceptor.native_handle(), nullptr, nullptr);
    if (connection < 0) {
        return false;
    }
    bool closed = false;
    pollfd reading{connection, POLLIN, 0};
    while (!closed && ::poll(&reading, 1, left()) == 1) {
        char bytes[256];
        const auto got = ::read(connection, bytes, sizeof bytes);
        closed = got <= 0;
    }
    ::close(connection);
    return closed;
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
    // The abandoned connect ends by itself at its own time limit, letting its connection go.
    EXPECT_TRUE(let_go_within(acceptor, std::chrono::seconds(5)));
}

// In a child with a network of its own, where nftables makes three addresses of the loopback
// fail three ways, and with a resolv.conf of its own that names a server which hears every
// question and answers none: each connect fails with the system's reason, the lookup within the
// connect's time limit. Writes one line per broker host (the host, a tab, the error text) to
// `out`; 77 when no such network can be made.
int connect_failures_in_a_network_of_its_own(const char* resolv_conf, const char* out)
{
    if (!pelloran_test::enter_own_network_with_a_silent_resolver(resolv_conf)) {
        return 77;
    }
    const char* rules = "nft -f - <<'EOF'\n"
                        "add table ip faults\n"
                        "add chain ip faults out { type filter hook output priority -300; }\n"
                        "add rule ip faults out ip daddr 127.0.1.5 drop\n"
                        "add rule ip faults out ip daddr 127.0.1.6 tcp dport 5672 reject with tcp reset\n"
                        "add rule ip faults out ip daddr 127.0.1.7 reject with icmp type host-unreachable\n"
                        "EOF\n";
    if (std::system(rules) != 0) {
        return 77;
    }
    std::ofstream lines(out);
    for (const char* address : {"127.0.1.5", "127.0.1.6", "127.0.1.7", "broker.invalid"}) {
        auto pool = run(create(std::string("amqp://guest:guest@") + address + ":5672/%2f", 1,
                               std::chrono::milliseconds(500)));
        lines << address << '\t' << (pool.ok() ? std::string("connected") : common_error_text(pool.error()))
              << '\n';
    }
    return 0;
}

TEST(RabbitMQPoolConnect, AFailedConnectSaysWhatTheSystemSaid)
{
    const pelloran_test::ResolverFolder resolver("timeout:10 attempts:3");
    ASSERT_TRUE(resolver.made());
    const std::string out = resolver.path("errors");
    const std::string conf = resolver.conf_path();
    const pelloran_test::ChildEnd child = pelloran_test::run_in_child(
        [&] { return connect_failures_in_a_network_of_its_own(conf.c_str(), out.c_str()); },
        std::chrono::milliseconds(15000));
    std::stringstream lines;
    lines << std::ifstream(out).rdbuf();
    ASSERT_TRUE(child.ended) << "the child hung";
    ASSERT_TRUE(child.exited());
    if (child.exit_code() == 77) {
        GTEST_SKIP() << "no private network and mount namespace with nftables here (needs root and nft)";
    }
    ASSERT_EQ(child.exit_code(), 0);
    const std::string prefix = "RabbitMQ error: Failed to connect: could not connect to ";
    EXPECT_EQ(lines.str(), "127.0.1.5\t" + prefix + "127.0.1.5:5672: Connection timed out after 500 ms\n" +
                               "127.0.1.6\t" + prefix + "127.0.1.6:5672: Connection refused\n" +
                               "127.0.1.7\t" + prefix + "127.0.1.7:5672: No route to host\n" +
                               "broker.invalid\t" + prefix +
                               "broker.invalid:5672: the host name lookup timed out after 500 ms\n");
}

} // namespace
} // namespace quorvalin_common
