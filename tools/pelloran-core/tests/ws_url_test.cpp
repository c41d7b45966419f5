// A WebSocket URL whose port is not a port: the attempt fails as a URL error, and nothing is
// connected to, in particular not the port a loose reading of the text would reach.
#include "pelloran_core/ws_consumer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "feed_test_support.hpp"
#include "loopback_listener.hpp"
#include "ws_peer.hpp"

namespace pelloran_core {
namespace {

using pelloran_test::LoopbackListener;
using pelloran_test::LoopbackListeners;

using namespace std::chrono_literals;
using pelloran_test::CapturedLog;
using ConsumerRun = testing::ConsumerRun<WsConsumer>;

// Runs one consumer until its first event (or 5 s), then stops it; returns that event's name.
std::string first_event_then_stop(const std::string& url)
{
    ConsumerRun run(WsConsumer{url});
    const std::string event = run.next();
    run.stop();
    EXPECT_TRUE(run.ended_within(5s)) << url;
    return event;
}

TEST(WsUrlPort, ABadPortIsAUrlErrorAndNothingIsConnectedTo)
{
    // The ports a loose reading reaches: the default port for a port that starts with no digit,
    // the leading digits, and the value modulo 65536.
    LoopbackListeners listeners{80, 4300, 42001, 34463};
    struct Case {
        std::string url;
        std::string reason;
        std::optional<unsigned short> loose; // where the text used to lead
    };
    const Case cases[] = {
        {"ws://127.0.0.1:notaport/alerts", "not a decimal number", 80},
        {"ws://127.0.0.1:4300x/alerts", "not a decimal number", 4300},
        {"wss://127.0.0.1:4300x/alerts?api_key=k", "not a decimal number", 4300},
        {"ws://127.0.0.1:+4300/alerts", "not a decimal number", 80},
        {"ws://127.0.0.1:-1/alerts", "not a decimal number", 80},
        {"ws://127.0.0.1:107537/alerts?api_key=k", "above 65535", 42001},
        {"ws://127.0.0.1:99999/alerts", "above 65535", 34463},
        {"ws://127.0.0.1:65536/alerts", "above 65535", std::nullopt},
        {"ws://127.0.0.1:0/alerts", "port 0 cannot be connected to", std::nullopt},
        {"ws://127.0.0.1:/alerts", "no digits after the colon", 80},
        {"ws://127.0.0.1:?api_key=k", "no digits after the colon", 80},
        {"ws://[::1]:4300x/alerts", "not a decimal number", std::nullopt},
        // An unencoded "/" in a password ends the authority there: "pa" is read as the port.
        {"ws://user:pa/ss@127.0.0.1:4300/alerts", "not a decimal number", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CapturedLog log;
        EXPECT_EQ(first_event_then_stop(c.url), "Disconnected");
        EXPECT_TRUE(
            log.has(spdlog::level::err, "WebSocket error: URL error: invalid port (" + c.reason + ")"))
            << log.dump();
        EXPECT_FALSE(log.has_prefix(spdlog::level::err, "WebSocket error: Failed to connect")) << log.dump();
        listeners.expect_no_connections(c.loose);
    }
}

// The same listener does see a well-formed port, leading zeros and all.
TEST(WsUrlPort, AWellFormedPortIsConnectedTo)
{
    LoopbackListener listener(4300);
    if (!listener.listening()) {
        GTEST_SKIP() << "port 4300 is taken";
    }
    for (const char* url : {"ws://127.0.0.1:4300/alerts", "ws://127.0.0.1:04300?api_key=k"}) {
        SCOPED_TRACE(url);
        CapturedLog log;
        ASSERT_EQ(listener.connections(), 0);
        {
            ConsumerRun run(WsConsumer{url});
            EXPECT_TRUE(pelloran_test::wait_until([&] { return listener.connections() == 1; }, 5s));
            run.stop();
            EXPECT_TRUE(run.ended_within(5s));
        }
        EXPECT_FALSE(log.has_prefix(spdlog::level::err, "WebSocket error: URL error")) << log.dump();
    }
}

} // namespace
} // namespace pelloran_core
