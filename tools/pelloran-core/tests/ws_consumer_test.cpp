#include "pelloran_core/ws_consumer.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "feed_test_support.hpp"
#include "quorvalin_common/url_query.hpp"
#include "row_json.hpp"
#include "ws_peer.hpp"

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pelloran_test::CapturedLog;
using pelloran_test::json;
using pelloran_test::TestCertificates;
using pelloran_test::WsPeer;
using spdlog::level::level_enum;
using testing::RunStart;
using testing::SilentServer;

// A loopback port whose accept queue is full: a client's TCP handshake there never completes.
class FullAcceptQueue {
public:
    FullAcceptQueue()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener_, 0) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            filler_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                port_ = ntohs(address.sin_port);
            }
        }
    }
    ~FullAcceptQueue()
    {
        close(filler_);
        close(listener_);
    }
    FullAcceptQueue(const FullAcceptQueue&) = delete;
    FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;

    // 0 when the queue could not be filled.
    unsigned short port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    unsigned short port_ = 0;
};

// One WebSocket consumer task, with the program's waits unless the test shortens them.
class ConsumerRun : public testing::ConsumerRun<WsConsumer> {
public:
    explicit ConsumerRun(std::string url, WsConsumerOptions options = {}, RunStart start = RunStart::running)
        : testing::ConsumerRun<WsConsumer>(WsConsumer(std::move(url), options), start)
    {
    }
};

// The reconnect pause of the tests that wait for a reconnect; only the test of the pause itself
// waits the program's 5 s.
constexpr auto quick_reconnect = 100ms;

std::string ws_url(const WsPeer& peer, const std::string& path = "/alerts")
{
    return "ws://127.0.0.1:" + std::to_string(peer.port()) + path;
}

json steps(json list)
{
    return json{{"connections", json::array({json{{"steps", std::move(list)}}})}};
}

TEST(WsConsumer, ASessionCarriesRowsNewsStatusAndAnswersBothPings)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({
        {{"row", {{"symbol", "ZZZ"}}}},
        {{"news", {{"symbol", "NEWS"}}}},
        {{"status", false}},
        {{"status", true}},
        {{"app_ping", true}},
        {{"expect_text", 3}},
        {{"ping", "p-1 \x01"}},
        {{"binary", "00ff"}},
        {{"send", "not json"}},
        {{"send", "{\"data\":null}"}},
        {{"row", {{"symbol", "YYY"}}}},
    })));
    // The key goes into the query percent-encoded, as the start-up appends it.
    const std::string url = quorvalin_common::with_api_key(ws_url(peer) + "?x=1", "k y&z");
    ConsumerRun run(url);

    EXPECT_EQ(run.next_n(6), (std::vector<std::string>{"Connected", "Row ZZZ", "News NEWS", "Disconnected",
                                                       "Connected", "Row YYY"}));

    ASSERT_TRUE(peer.wait_for("pong"));
    const auto requests = peer.records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/alerts?x=1&api_key=k%20y%26z");
    // The standard upgrade headers and nothing else.
    std::vector<std::string> header_names;
    for (auto& [name, value] : requests[0]["headers"].items()) {
        header_names.push_back(name);
    }
    std::sort(header_names.begin(), header_names.end());
    EXPECT_EQ(header_names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                                      "Sec-WebSocket-Version", "Upgrade"}));
    EXPECT_EQ(requests[0]["headers"]["Host"], "127.0.0.1:" + std::to_string(peer.port()));

    const auto texts = peer.records("text");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0]["data"], R"({"type":"Pong"})");
    EXPECT_EQ(peer.records("pong").at(0)["data"], "p-1 \x01") << "the pong carries the ping's payload";

    ASSERT_TRUE(log.wait_for("Received binary message (ignored)"));
    run.stop();
    ASSERT_TRUE(run.ended_within(3s));
    EXPECT_EQ(run.next(), "end") << "no Disconnected after a stop";
    ASSERT_TRUE(peer.wait_for("client_close"));
    EXPECT_EQ(peer.records("client_close").at(0)["code"], 1005) << "a close frame without body";

    const std::string port = std::to_string(peer.port());
    EXPECT_TRUE(log.has(level_enum::info,
                        "Connecting to WebSocket: ws://127.0.0.1:" + port + "/alerts?x=1&api_key=***"))
        << log.dump();
    EXPECT_TRUE(log.has(level_enum::info,
                        "WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"));
    EXPECT_TRUE(log.has(level_enum::debug, "Received NewsContext for NEWS"));
    EXPECT_TRUE(log.has(level_enum::debug, "Received status: connected=false"));
    EXPECT_TRUE(log.has(level_enum::debug, "Received status: connected=true"));
    EXPECT_TRUE(log.has(level_enum::info, "Received app-level ping, sending text pong"));
    EXPECT_TRUE(log.has(level_enum::info, "Received WS ping, sending WS pong"));
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
        if (line.level == level_enum::warn) {
            warnings.push_back(line.text);
        }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Failed to parse WebSocket message: expected ident at line 1 column 2 - not json",
                            "Failed to parse WebSocket message: missing field `type` at line 1 column 13 - "
                            "{\"data\":null}",
                        }));
    EXPECT_TRUE(log.has(level_enum::info, "Shutdown signal received, closing WebSocket"));
    EXPECT_EQ(log.count("Shutdown requested, stopping WebSocket consumer"), 0u);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("k%20y"), std::string::npos) << "the key never reaches the log";
        EXPECT_NE(line.level, level_enum::err) << line.text;
    }
}

TEST(WsConsumer, ACloseFromTheServerEndsTheSessionAndItReconnectsFiveSecondsLater)
{
    CapturedLog log;
    WsPeer peer(json{
        {"connections", json::array({
                            json{{"steps", json::array({{{"close", {{"code", 4000}, {"reason", "bye"}}}}})}},
                            json{{"steps", json::array({{{"row", {{"symbol", "BACK"}}}}})}},
                        })}});
    ConsumerRun run(ws_url(peer));
    EXPECT_EQ(run.next(), "Connected");
    EXPECT_EQ(run.next(), "Disconnected");
    const auto disconnected_at = std::chrono::steady_clock::now();
    EXPECT_EQ(run.next(8s), "Connected");
    const auto waited = std::chrono::steady_clock::now() - disconnected_at;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 7s);
    EXPECT_EQ(run.next(), "Row BACK");

    EXPECT_TRUE(
        log.has(level_enum::info,
                R"(Alert WS: received Close frame from server: CloseFrame { code: 4000, reason: "bye" })"))
        << log.dump();
    EXPECT_TRUE(log.has(level_enum::err, "WebSocket error: Connection closed by server"));
    EXPECT_TRUE(log.has(level_enum::info, "Reconnecting to WebSocket..."));
    EXPECT_EQ(peer.records("request").size(), 2u);
}

// Every failed attempt is logged and reported, and a stop during the pause ends it at once.
TEST(WsConsumer, FailedAttemptsAreReportedAndAStopEndsThePause)
{
    WsPeer refusing(json{{"connections", json::array({json{{"refuse", {{"status", 401}}}}})}});
    WsPeer closing_empty(steps(json::array({{{"close", json::object()}}})));
    WsPeer dropping(steps(json::array({{{"drop", true}}})));
    struct Case {
        std::string url;
        std::vector<std::string> lines; // expected in this order, each at least once
    };
    const Case cases[] = {
        {ws_url(refusing), {"WebSocket error: HTTP error: 401 Unauthorized"}},
        {ws_url(closing_empty),
         {"Alert WS: received Close frame from server: None",
          "WebSocket error: Connection closed by server"}},
        // The TCP connection ends without a close frame.
        {ws_url(dropping), {"WebSocket error: WebSocket stream ended"}},
        {"http://127.0.0.1:1/alerts", {"WebSocket error: URL error: unsupported URL scheme \"http\""}},
        {"WS://127.0.0.1:1/alerts", {"WebSocket error: URL error: unsupported URL scheme \"WS\""}},
        {"ws:///alerts", {"WebSocket error: URL error: no host in URL"}},
        {"not a url", {"WebSocket error: URL error: "}},
        {"ws://127.0.0.1:1/alerts",
         {"WebSocket error: Failed to connect to 127.0.0.1:1: Connection refused"}},
        // Without a port: 80 for ws, 443 for wss (nothing listens there on a test machine).
        {"ws://127.0.0.1/alerts", {"WebSocket error: Failed to connect to 127.0.0.1:80: "}},
        {"wss://127.0.0.1?api_key=k", {"WebSocket error: Failed to connect to 127.0.0.1:443: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CapturedLog log;
        ConsumerRun run(c.url);
        std::string event = run.next();
        if (event == "Connected") {
            event = run.next();
        }
        EXPECT_EQ(event, "Disconnected");
        const auto stop_at = std::chrono::steady_clock::now();
        run.stop();
        EXPECT_TRUE(run.ended_within(2s));
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
        EXPECT_EQ(run.next(), "end");
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front().text.rfind("Connecting to WebSocket: ", 0), 0u);
        for (const auto& expected : c.lines) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](auto& l) { return l.text.rfind(expected, 0) == 0; }))
                << expected << "\n"
                << log.dump();
        }
        EXPECT_EQ(log.count("Reconnecting to WebSocket..."), 0u);
    }
}

TEST(WsConsumer, ASignalSetBeforeTheStartMeansNoAttemptAtAll)
{
    CapturedLog log;
    WsPeer peer(steps(json::array()));
    ConsumerRun run(ws_url(peer), {}, RunStart::stopped);
    EXPECT_TRUE(run.ended_within(2s));
    EXPECT_EQ(run.next(), "end");
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "Shutdown requested, stopping WebSocket consumer");
    EXPECT_TRUE(peer.records("request").empty());
}

// A server that accepts the TCP connection and then says nothing: neither the TLS handshake
// nor the upgrade may keep a stop from ending the consumer.
TEST(WsConsumer, AStopEndsAStalledConnect)
{
    SilentServer silent;
    const auto port = std::to_string(silent.port());
    std::size_t connections = 0;
    for (const std::string scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        CapturedLog log;
        ConsumerRun run(scheme + "://127.0.0.1:" + port + "/alerts");
        ASSERT_TRUE(log.wait_for("Connecting to WebSocket: " + scheme + "://127.0.0.1:" + port + "/alerts"));
        // The upgrade request or the TLS hello has gone out: the client waits for the answer.
        ASSERT_TRUE(silent.wait_heard(++connections));
        run.stop();
        EXPECT_TRUE(run.ended_within(2s));
        EXPECT_EQ(run.next(), "end") << "a stop is no failure: no Disconnected";
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    }
}

// A server that sends a close frame and then never completes the closing handshake, nor ends
// the TCP connection: the close is logged and ends the session at once; the server gets its
// 2 s to end the connection, then the socket goes.
TEST(WsConsumer, ACloseThatTheServerNeverCompletesEndsTheSessionAtOnce)
{
    TestCertificates certs("DNS:localhost");
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        CapturedLog log;
        const json scenario = steps(json::array({
            {{"row", {{"symbol", "ZZZ"}}}},
            {{"close", {{"code", 1000}, {"reason", "bye"}, {"keep_open", true}}}},
        }));
        std::optional<WsPeer> peer_holder;
        if (tls) {
            peer_holder.emplace(scenario, WsPeer::Tls{certs.cert, certs.key});
        } else {
            peer_holder.emplace(scenario);
        }
        WsPeer& peer = *peer_holder;
        ConsumerRun run(tls ? "wss://localhost:" + std::to_string(peer.port()) + "/alerts" : ws_url(peer));
        EXPECT_EQ(run.next(), "Connected");
        EXPECT_EQ(run.next(), "Row ZZZ");
        const auto row_at = std::chrono::steady_clock::now();
        EXPECT_EQ(run.next(3s), "Disconnected") << log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - row_at, 1s) << "the session ends at once";
        EXPECT_TRUE(log.has(
            level_enum::info,
            R"(Alert WS: received Close frame from server: CloseFrame { code: 1000, reason: "bye" })"))
            << log.dump();
        EXPECT_TRUE(log.has(level_enum::err, "WebSocket error: Connection closed by server"));

        // The close is answered once; the socket is dropped after the server's 2 s.
        ASSERT_TRUE(peer.wait_for("tcp_closed", 1, 4s)) << log.dump();
        const auto frames = peer.records("silent_frame");
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0]["opcode"], 8);
        EXPECT_EQ(frames[0]["code"], 1000);
        const double closed_at = peer.records("tcp_closed").at(0)["at"];
        if (!tls) {
            // (Over TLS the peer's TLS layer answers the client's close_notify by itself.)
            EXPECT_GE(closed_at, 1.8);
        }
        EXPECT_LT(closed_at, 3.0);

        run.stop();
        EXPECT_TRUE(run.ended_within(1s));
        EXPECT_EQ(run.next(), "end");
    }
    unsetenv("SSL_CERT_FILE");
}

// A frame with a reserved opcode is a protocol error: reported when it arrives, not when the
// server finally ends the TCP connection, which here it never does.
TEST(WsConsumer, AFrameWithAReservedOpcodeEndsTheSessionWhenItArrives)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({
        {{"row", {{"symbol", "ZZZ"}}}},
        {{"silent", true}},
        {{"raw", "8300"}},
    })));
    ConsumerRun run(ws_url(peer));
    EXPECT_EQ(run.next(), "Connected");
    EXPECT_EQ(run.next(), "Row ZZZ");
    const auto row_at = std::chrono::steady_clock::now();
    EXPECT_EQ(run.next(3s), "Disconnected") << log.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - row_at, 1s) << "the session ends at once";
    EXPECT_TRUE(
        log.has(level_enum::err,
                "WebSocket error: WebSocket receive error: The WebSocket frame contained an illegal opcode"))
        << log.dump();
    ASSERT_TRUE(peer.wait_for("tcp_closed", 1, 4s)) << log.dump();
    const auto frames = peer.records("silent_frame");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["opcode"], 8);
    EXPECT_EQ(frames[0]["code"], 1002) << "the client fails the connection as a protocol error";
    run.stop();
    EXPECT_TRUE(run.ended_within(1s));
}

// Whatever the session is doing when the stop comes, against a server that answers nothing, the
// consumer ends at once: the close it sends is written, and its answer is not waited for.
TEST(WsConsumer, AStopEndsEveryStateAgainstAServerThatNeverAnswers)
{
    struct Case {
        std::string name;
        json steps;
        std::vector<std::string> events_before_stop;
    };
    const Case cases[] = {
        {"reading",
         json::array({{{"row", {{"symbol", "ZZZ"}}}}, {{"silent", true}}}),
         {"Connected", "Row ZZZ"}},
        // The server would break the protocol 1.5 s after the stop: the stop is over by then.
        {"a protocol error after the close, the server holding the connection",
         json::array(
             {{{"row", {{"symbol", "ZZZ"}}}}, {{"silent", true}}, {{"sleep", 1.5}}, {{"raw", "8300"}}}),
         {"Connected", "Row ZZZ"}},
        {"in the pause after a close the server never completes",
         json::array({{{"close", {{"code", 1000}, {"reason", "bye"}, {"keep_open", true}}}}}),
         {"Connected", "Disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        WsPeer peer(steps(c.steps));
        ConsumerRun run(ws_url(peer));
        for (const auto& expected : c.events_before_stop) {
            ASSERT_EQ(run.next(), expected) << log.dump();
        }
        const auto stop_at = std::chrono::steady_clock::now();
        run.stop();
        EXPECT_TRUE(run.ended_within(4s)) << log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s) << log.dump();
        EXPECT_EQ(run.next(), "end") << "a stop is no failure: no Disconnected";
    }

    // Waiting for room in a full channel, the server silent meanwhile.
    {
        SCOPED_TRACE("in a hand-over");
        CapturedLog log;
        WsPeer peer(steps(json::array({{{"rows", {{"count", 1100}}}}, {{"silent", true}}})));
        ConsumerRun run(ws_url(peer));
        ASSERT_TRUE(pelloran_test::wait_until([&] { return run.feed().size() == 1000; }, 10s));
        const auto stop_at = std::chrono::steady_clock::now();
        run.stop();
        EXPECT_TRUE(run.ended_within(4s)) << log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
        // The socket went at once. (A server still sending its rows may not read the close frame
        // first: the socket goes with the rows unread, which resets the connection.)
        ASSERT_TRUE(pelloran_test::wait_until(
            [&] { return !peer.records("tcp_closed").empty() || !peer.records("client_close").empty(); },
            2s));
        const auto frames = peer.records("silent_frame");
        if (!frames.empty()) {
            EXPECT_EQ(frames.back()["opcode"], 8);
            EXPECT_EQ(frames.back()["data"], "");
        }
    }

    // Connecting: the server's accept queue is full, so the TCP handshake never completes.
    {
        SCOPED_TRACE("connecting");
        const FullAcceptQueue full;
        ASSERT_NE(full.port(), 0);

        CapturedLog log;
        ConsumerRun run("ws://127.0.0.1:" + std::to_string(full.port()) + "/alerts");
        EXPECT_EQ(run.next(500ms), "none") << "the connect is still under way";
        const auto stop_at = std::chrono::steady_clock::now();
        run.stop();
        EXPECT_TRUE(run.ended_within(4s)) << log.dump();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 1s);
        EXPECT_EQ(run.next(), "end");
        EXPECT_EQ(log.lines().size(), 1u) << log.dump();
    }
}

std::string hex(std::string_view bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// One unmasked frame, as a server sends it, in hex for the peer's "raw" step.
std::string frame_hex(unsigned opcode, bool fin, const std::string& payload)
{
    std::string out = fmt::format("{:02x}", (fin ? 0x80u : 0u) | opcode);
    if (payload.size() < 126) {
        out += fmt::format("{:02x}", payload.size());
    } else if (payload.size() < 65536) {
        out += fmt::format("7e{:04x}", payload.size());
    } else {
        out += fmt::format("7f{:016x}", payload.size());
    }
    return out + hex(payload);
}

std::string text_frame_hex(const std::string& text)
{
    return frame_hex(1, true, text);
}

std::string alert_text(const std::string& symbol, std::initializer_list<test::Entry> more = {})
{
    std::vector<test::Entry> entries = test::required_row_entries();
    entries[1].second = "\"" + symbol + "\"";
    entries.insert(entries.end(), more);
    return R"({"type":"Alert","data":)" + test::object_of(entries) + "}";
}

// However the server's frames fall into the reads (many messages in one, one message over several,
// a message larger than what one read takes, fragments, control frames between them), each
// message arrives whole and in order, and each ping is answered where it stands.
TEST(WsConsumer, FramesAreReadWholeAndInOrderHoweverTheyArrive)
{
    const std::string row = alert_text("ONE");
    const std::string big = alert_text("BIG", {{"padding", "\"" + std::string(200000, 'x') + "\""}});
    const std::string split = text_frame_hex(alert_text("SPLIT"));
    // A row in two fragments, a ping and a pong between them, then a binary message and a row.
    const std::string mixed = frame_hex(1, false, row.substr(0, 40)) + frame_hex(9, true, "in-between") +
                              frame_hex(10, true, "unasked") + frame_hex(0, true, row.substr(40)) +
                              frame_hex(2, true, "\x01\x02") + text_frame_hex(alert_text("TWO"));
    std::string burst;
    for (int i = 0; i < 60; ++i) {
        burst += text_frame_hex(alert_text(fmt::format("B{:02}", i)));
    }
    burst += frame_hex(9, true, "after-burst") + text_frame_hex(alert_text("LAST"));
    WsPeer peer(steps(json::array({
        {{"silent", true}},
        {{"raw", mixed}},
        {{"raw", burst}},
        // Three bytes, 200 more, the rest (two hex digits a byte).
        {{"raw", split.substr(0, 6)}},
        {{"sleep", 0.1}},
        {{"raw", split.substr(6, 400)}},
        {{"sleep", 0.1}},
        {{"raw", split.substr(406)}},
        {{"raw", text_frame_hex(big)}},
    })));
    CapturedLog log;
    ConsumerRun run(ws_url(peer));
    std::vector<std::string> expected{"Connected", "Row ONE", "Row TWO"};
    for (int i = 0; i < 60; ++i) {
        expected.push_back(fmt::format("Row B{:02}", i));
    }
    expected.insert(expected.end(), {"Row LAST", "Row SPLIT", "Row BIG"});
    EXPECT_EQ(run.next_n(expected.size()), expected) << log.dump();

    // The pings' pongs, in the order the pings came, each with its ping's payload.
    ASSERT_TRUE(pelloran_test::wait_until([&] { return peer.records("silent_frame").size() >= 2; }, 5s));
    const auto frames = peer.records("silent_frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["opcode"], 10);
    EXPECT_EQ(frames[0]["data"], hex("in-between"));
    EXPECT_EQ(frames[1]["data"], hex("after-burst"));
    EXPECT_TRUE(log.has(level_enum::debug, "Received binary message (ignored)"));
    EXPECT_TRUE(log.has(level_enum::debug, "Received WebSocket pong"));
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.level, level_enum::warn) << line.text;
    }
}

// The feed's silence watch made short: a ping after 300 ms of silence, the end after 600 ms.
WsConsumerOptions quick_silence(std::chrono::steady_clock::duration reconnect = reconnect_pause)
{
    WsConsumerOptions options;
    options.reconnect_pause = reconnect;
    options.silence_before_ping = 300ms;
    options.close_wait = 2s;
    return options;
}

// A server that upgrades, sends a row and then never reads or writes again, its process alive.
TEST(WsConsumer, ASilentServerIsPingedThenGivenUpAndTheConsumerReconnects)
{
    CapturedLog log;
    WsPeer peer(json{{"connections",
                      json::array({
                          json{{"steps", json::array({{{"row", {{"symbol", "GONE"}}}}, {{"silent", true}}})}},
                          json{{"steps", json::array({{{"row", {{"symbol", "BACK"}}}}})}},
                      })}});
    ConsumerRun run(ws_url(peer), quick_silence(quick_reconnect));
    EXPECT_EQ(run.next(), "Connected");
    EXPECT_EQ(run.next(), "Row GONE");
    const auto row_at = std::chrono::steady_clock::now();
    EXPECT_EQ(run.next(3s), "Disconnected") << log.dump();
    const auto silent_for = std::chrono::steady_clock::now() - row_at;
    EXPECT_GE(silent_for, 550ms);
    EXPECT_LT(silent_for, 1500ms);
    EXPECT_TRUE(log.has(level_enum::err, "WebSocket error: no data from the server for 600 ms"))
        << log.dump();

    // One protocol ping after the first half, then the socket went.
    ASSERT_TRUE(peer.wait_for("tcp_closed"));
    const auto frames = peer.records("silent_frame");
    ASSERT_EQ(frames.size(), 1u) << peer.records().size();
    EXPECT_EQ(frames[0]["opcode"], 9);
    EXPECT_GE(frames[0]["at"].get<double>(), 0.25);
    EXPECT_LT(frames[0]["at"].get<double>(), 0.6);
    EXPECT_LT(peer.records("tcp_closed").at(0)["at"].get<double>(), 1.5);

    // As after any failure: the next attempt after the reconnect pause.
    EXPECT_EQ(run.next(8s), "Connected");
    EXPECT_EQ(run.next(), "Row BACK");
    EXPECT_TRUE(log.has(level_enum::info, "Reconnecting to WebSocket..."));
}

// Pongs, the server's own pings and messages all count as life; only silence ends a session.
TEST(WsConsumer, AnythingFromTheServerCountsAsLife)
{
    const std::string status_frame = text_frame_hex(R"({"type":"Status","data":{"connected":true}})");
    struct Case {
        std::string name;
        json steps;
        std::vector<std::string> events; // within 1.6 s, no Disconnected among them
        bool then_silent;                // the server says nothing more afterwards
    };
    json server_pings = json::array({{{"silent", true}}});
    json messages = json::array({{{"silent", true}}});
    for (int i = 0; i < 8; ++i) {
        server_pings.push_back({{"raw", "8900"}});
        server_pings.push_back({{"sleep", 0.2}});
        messages.push_back({{"raw", status_frame}});
        messages.push_back({{"sleep", 0.2}});
    }
    const Case cases[] = {
        // The peer's library answers the client's pings, and sends nothing else for 1.6 s.
        {"pongs",
         json::array({{{"sleep", 1.6}}, {{"row", {{"symbol", "LATE"}}}}}),
         {"Connected", "Row LATE"},
         false},
        {"the server's pings", server_pings, {"Connected"}, true},
        {"messages", messages, std::vector<std::string>(9, "Connected"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        WsPeer peer(steps(c.steps));
        ConsumerRun run(ws_url(peer), quick_silence());
        const auto start = std::chrono::steady_clock::now();
        for (const auto& expected : c.events) {
            EXPECT_EQ(run.next(3s), expected) << log.dump();
        }
        const auto alive_until = start + 1600ms;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            alive_until - std::chrono::steady_clock::now());
        if (left > 0ms) {
            EXPECT_EQ(run.next(left), "none") << log.dump();
        }
        if (c.then_silent) {
            // Once the signs of life stop, the silence ends the session as usual.
            EXPECT_EQ(run.next(3s), "Disconnected");
            EXPECT_TRUE(log.has(level_enum::err, "WebSocket error: no data from the server for 600 ms"));
        } else {
            for (const auto& line : log.lines()) {
                EXPECT_NE(line.level, level_enum::err) << line.text;
            }
        }
    }
}

// A server that floods application pings and never reads: the pongs back up until one cannot be
// written at all, and the session ends saying so, not as a failed read.
TEST(WsConsumer, APongThatCannotBeWrittenEndsTheSessionSayingSo)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({{{"ping_flood", true}}})));
    ConsumerRun run(ws_url(peer), quick_silence());
    EXPECT_EQ(run.next(), "Connected");
    // Some thousands of pongs fill the buffers first.
    EXPECT_EQ(run.next(30s), "Disconnected");
    std::vector<std::string> errors;
    for (const auto& line : log.lines()) {
        if (line.level == level_enum::err) {
            errors.push_back(line.text);
        }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"WebSocket error: the pong could not be written for 600 ms"});
    ASSERT_TRUE(peer.wait_for("ping_flood_end"));
}

// A main loop that takes no events for a while is the program's own back-pressure: the server,
// whose pongs wait unread meanwhile, is not taken for dead.
TEST(WsConsumer, BackPressureIsNotSilence)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({{{"rows", {{"count", 1100}}}}, {{"sleep", 3}}})));
    ConsumerRun run(ws_url(peer), quick_silence());
    ASSERT_TRUE(pelloran_test::wait_until([&] { return run.feed().size() == 1000; }, 10s));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run.next(), "Connected");
    std::size_t rows = 0;
    for (std::string event = run.next(); event.rfind("Row ", 0) == 0; event = run.next(1s)) {
        ++rows;
        if (rows == 1100) {
            break;
        }
    }
    EXPECT_EQ(rows, 1100u);
    // The server is idle now, but answers pings: the session stays up.
    EXPECT_EQ(run.next(1s), "none") << log.dump();
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, level_enum::err) << line.text;
    }
}

// A connect that does not finish within its limit is given up, saying which step did not finish
// and with whom, and tried again as after any failure: a TCP handshake that is never answered
// (the server's accept queue is full), a server that accepts and then never answers the TLS
// handshake or the upgrade.
TEST(WsConsumer, AConnectThatDoesNotFinishInTimeSaysWhichStepAndWhere)
{
    SilentServer silent;
    const auto port = std::to_string(silent.port());

    const FullAcceptQueue full;
    ASSERT_NE(full.port(), 0);
    const auto full_port = std::to_string(full.port());

    WsConsumerOptions options;
    options.connect_limit = 600ms;
    const std::pair<std::string, std::string> cases[] = {
        {"ws://127.0.0.1:" + full_port,
         "WebSocket error: Failed to connect to 127.0.0.1:" + full_port + ": no answer within 600 ms"},
        {"ws://127.0.0.1:" + port,
         "WebSocket error: WebSocket handshake failed: no answer from 127.0.0.1:" + port + " within 600 ms"},
        {"wss://127.0.0.1:" + port,
         "WebSocket error: TLS error: no answer from 127.0.0.1:" + port + " within 600 ms"},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        CapturedLog log;
        ConsumerRun run(url + "/alerts", options);
        ASSERT_TRUE(log.wait_for("Connecting to WebSocket: " + url + "/alerts"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run.next(3s), "Disconnected") << log.dump();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
        EXPECT_TRUE(log.has(level_enum::err, error)) << log.dump();
        run.stop();
        EXPECT_TRUE(run.ended_within(1s));
    }
}

TEST(WsConsumer, AHandOverIntoAFullChannelEndsOnTheShutdownSignal)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({{{"rows", {{"count", 1100}}}}})));
    ConsumerRun run(ws_url(peer));
    // Nobody receives: the channel fills up and the consumer waits in its hand-over.
    ASSERT_TRUE(pelloran_test::wait_until([&] { return run.feed().size() == 1000; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.feed().size(), 1000u);
    run.stop();
    EXPECT_TRUE(run.ended_within(3s)) << log.dump();
    EXPECT_TRUE(log.has(level_enum::info, "Shutdown signal received, closing WebSocket"));
    EXPECT_TRUE(peer.wait_for("client_close"));
}

TEST(WsConsumer, WithTheMainLoopGoneEventsAreDroppedAndTheConnectionGoesOn)
{
    CapturedLog log;
    WsPeer peer(steps(json::array({
        {{"row", {{"symbol", "LOST"}}}},
        {{"status", true}},
        {{"app_ping", true}},
        {{"expect_text", 3}},
    })));
    ConsumerRun run(ws_url(peer), {}, RunStart::without_main_loop);
    ASSERT_TRUE(log.wait_for("Connecting to WebSocket: " + ws_url(peer)));
    // The pong after the dropped events shows the connection still works.
    ASSERT_TRUE(peer.wait_for("text"));
    run.stop();
    EXPECT_TRUE(run.ended_within(3s));
    for (const auto& line : log.lines()) {
        EXPECT_NE(line.level, level_enum::err) << line.text;
    }
}

// Each fault of a certificate is named, so that a wrong clock tells from an interception.
TEST(WsConsumer, WssVerifiesTheChainAndTheHostNameAndNamesEachFault)
{
    const pelloran_test::FaultyCertificates certs;
    struct Case {
        std::string cert;
        std::string host;
        std::string ca_file;
        std::string verdict; // empty: the connection is made
    };
    const Case cases[] = {
        {"good", "localhost", certs.ca(), ""},
        {"expired", "localhost", certs.ca(), "certificate has expired"},
        {"not-yet-valid", "localhost", certs.ca(), "certificate is not yet valid"},
        {"other-host", "localhost", certs.ca(), "hostname mismatch"},
        {"self-signed", "localhost", certs.ca(), "self-signed certificate"},
        // A chain that leads to no trusted root.
        {"unknown-issuer", "localhost", certs.ca(), "unable to get local issuer certificate"},
        {"good", "localhost", certs.cert("good"), "unable to get local issuer certificate"},
        // The certificate names localhost, not the address.
        {"good", "127.0.0.1", certs.ca(), "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " for " + c.host + " trusting " + c.ca_file);
        WsPeer peer(steps(json::array({{{"row", {{"symbol", "TLS"}}}}})),
                    WsPeer::Tls{certs.cert(c.cert), certs.key()});
        setenv("SSL_CERT_FILE", c.ca_file.c_str(), 1);
        CapturedLog log;
        ConsumerRun run("wss://" + c.host + ":" + std::to_string(peer.port()) + "/alerts");
        if (c.verdict.empty()) {
            EXPECT_EQ(run.next(), "Connected") << log.dump();
            EXPECT_EQ(run.next(), "Row TLS") << log.dump();
        } else {
            EXPECT_EQ(run.next(), "Disconnected") << log.dump();
            EXPECT_TRUE(
                log.has(level_enum::err,
                        "WebSocket error: TLS error: certificate verify failed (SSL routines): " + c.verdict))
                << log.dump();
        }
        run.stop();
        EXPECT_TRUE(run.ended_within(3s));
    }
    unsetenv("SSL_CERT_FILE");
}

TEST(WsConsumer, SocketOptionsAreNoDelayAndKeepAlive30And10)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    ASSERT_TRUE(configure_ws_socket(client));
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(client.native_handle(), IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
    EXPECT_NE(value, 0);
    ASSERT_EQ(getsockopt(client.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
    EXPECT_NE(value, 0);
    ASSERT_EQ(getsockopt(client.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
    EXPECT_EQ(value, 30);
    ASSERT_EQ(getsockopt(client.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &value, &size), 0);
    EXPECT_EQ(value, 10);

    // A socket without a descriptor takes no options: keep-alive is then unavailable.
    asio::ip::tcp::socket closed(io);
    EXPECT_FALSE(configure_ws_socket(closed));
}

} // namespace
} // namespace pelloran_core
