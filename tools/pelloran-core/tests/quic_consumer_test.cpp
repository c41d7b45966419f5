#include "pelloran_core/quic_consumer.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

#include "child_process.hpp"
#include "feed_test_support.hpp"
#include "own_network.hpp"
#include "pelloran_core/quic_connection.hpp"
#include "pelloran_core/server_message.hpp"
#include "quic_peer.hpp"
#include "row_json.hpp"

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PeerOptions;
using testing::QuicPeer;

// ---- the session against the peer ----------------------------------------------------------

QuicConsumerOptions fast_options()
{
    QuicConsumerOptions o;
    o.reconnect_pause = 300ms;
    o.stalled_stream_limit = 400ms;
    o.idle_timeout = 5s;
    return o;
}

// One QUIC consumer task, trusting the peer's certificate.
class ConsumerRun : public testing::ConsumerRun<QuicConsumer> {
public:
    ConsumerRun(std::string url, std::optional<std::string> key = "test-key",
                QuicConsumerOptions options = fast_options())
        : testing::ConsumerRun<QuicConsumer>(trusting(std::move(url), std::move(key), options))
    {
    }

private:
    static QuicConsumer trusting(std::string url, std::optional<std::string> key, QuicConsumerOptions options)
    {
        testing::trust_test_ca();
        return QuicConsumer(std::move(url), std::move(key), options);
    }
};

std::string url_of(const QuicPeer& peer)
{
    return "quic://127.0.0.1:" + std::to_string(peer.port());
}

// A JSON string literal of `text`, for the peer's script.
std::string js(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

std::string send(const std::string& message)
{
    return R"({"op":"send","text":)" + js(message) + "}";
}
std::string reply(const std::string& text)
{
    return R"({"op":"reply","text":)" + js(text) + "}";
}
std::string script(const std::vector<std::vector<std::string>>& connections)
{
    std::string out = R"({"connections":[)";
    for (std::size_t i = 0; i < connections.size(); ++i) {
        out += i ? ",[" : "[";
        for (std::size_t j = 0; j < connections[i].size(); ++j) {
            out += (j ? "," : "") + connections[i][j];
        }
        out += "]";
    }
    return out + "]}";
}

PeerOptions peer_with(const std::string& text)
{
    PeerOptions options;
    options.script = text;
    return options;
}

std::string alert(const std::string& symbol)
{
    return R"({"type":"Alert","data":)" + test::row_json({{"symbol", js(symbol)}}) + "}";
}

const std::string news =
    R"({"type":"NewsContext","data":{"symbol":"QNEWS","timestamp":"2024-03-01T09:30:00-05:00",)"
    R"("has_breaking_news":true,"articles":[],"lookback_minutes":60,"keywords":[],"news_sentiment":0.5}})";
const std::string status_down = R"({"type":"Status","data":{"connected":false}})";
const std::string status_up = R"({"type":"Status","data":{"connected":true}})";

TEST(QuicConsumer, DeliversEveryKindOfMessageAndAnswersPings)
{
    LogCapture log;
    const std::string not_json = "not json";
    QuicPeer peer(peer_with(script({{
        reply(R"({"status":"ok"})"),
        send(alert("QROW")),
        send(news),
        send(status_down),
        send(R"({"type":"Ping"})"),
        R"({"op":"wait_lines","count":1})",
        send(not_json),
        R"({"op":"stream","prefix":0})",
        R"({"op":"stream","prefix":2,"hex":"fffe"})",
        // Cut short before its length, and before its payload: both dropped without a word.
        R"({"op":"stream","raw":true,"hex":"0000"})",
        R"({"op":"stream","prefix":50,"hex":"7b"})",
        // Exactly the limit is read; one byte more is refused unread.
        R"({"op":"send","text":)" + js(status_up) + R"(,"pad_to":1000000})",
        R"({"op":"stream","prefix":1000001,"fill":10})",
        // Bytes behind the announced length are ignored.
        R"({"op":"stream","prefix":)" + std::to_string(alert("QEXTRA").size()) + R"(,"hex":")" +
            hex(alert("QEXTRA") + "trailing junk") + R"("})",
        // A stream that stops delivering is given up after the stall limit.
        R"({"op":"stream","prefix":100,"hex":"7b","fin":false})",
        send(alert("QLAST")),
        R"({"op":"hang"})",
    }})));
    ConsumerRun run(url_of(peer), "key \"with\" quote");
    EXPECT_EQ(run.next_n(7), (std::vector<std::string>{"Connected", "Row QROW", "News QNEWS", "Disconnected",
                                                       "Connected", "Row QEXTRA", "Row QLAST"}))
        << log.dump();
    EXPECT_EQ(run.next(300ms), "none");

    EXPECT_EQ(QuicPeer::hex_field(*peer.wait_for("auth 0", 1s)),
              R"({"action":"auth","api_key":"key \"with\" quote"})");
    EXPECT_EQ(peer.lines_with("line 0"), (std::vector<std::string>{"line 0 " + hex(R"({"action":"pong"})")}));

    const std::string port = std::to_string(peer.port());
    EXPECT_TRUE(log.has("INFO QUIC alerts: connected to 127.0.0.1:" + port));
    EXPECT_TRUE(log.has("INFO QUIC alerts: authenticated"));
    EXPECT_TRUE(log.has("DEBUG QUIC alert: received NewsContext for QNEWS"));
    EXPECT_TRUE(log.has("DEBUG QUIC alert: status connected=false"));
    EXPECT_TRUE(log.has("DEBUG QUIC alert: status connected=true"));
    auto warned_about = [&](const std::string& payload_tail) {
        for (const auto& line : log.lines()) {
            if (line.rfind("WARN QUIC alert: failed to parse message: ", 0) == 0 &&
                line.size() >= payload_tail.size() &&
                line.compare(line.size() - payload_tail.size(), payload_tail.size(), payload_tail) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(warned_about(" at line 1 column 2 - not json")) << log.dump();
    // The empty payload: the reader's error, then nothing after the dash.
    EXPECT_TRUE(
        log.has("WARN QUIC alert: failed to parse message: EOF while parsing a value at line 1 column 0 - "))
        << log.dump();
    EXPECT_TRUE(log.has("DEBUG QUIC alert: invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"));
    EXPECT_TRUE(log.has("WARN QUIC alert: payload too large: 1000001 bytes"));

    run.stop();
    EXPECT_TRUE(run.ended_within(5s));
    EXPECT_TRUE(log.has("INFO QUIC alerts: shutdown signal"));
    const auto closed = peer.wait_for("closed 0", 5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->substr(0, closed->rfind(' ')), "closed 0 1 0");
    EXPECT_EQ(QuicPeer::hex_field(*closed), "shutdown");
    EXPECT_EQ(run.next(), "end");
    EXPECT_FALSE(log.has_prefix("INFO Shutdown requested"));
    EXPECT_FALSE(log.has_prefix("ERROR"));
}

// The payload's UTF-8 check passes over runs of ASCII several bytes at a time: a bad byte is
// named at its own index wherever it falls in such a run, and non-ASCII text behind one is read.
TEST(QuicConsumer, NamesTheFirstInvalidUtf8ByteWhereverItStands)
{
    LogCapture log;
    auto raw = [](const std::string& payload) {
        return R"({"op":"stream","prefix":)" + std::to_string(payload.size()) + R"(,"hex":")" + hex(payload) +
               R"("})";
    };
    const std::string accented =
        R"({"type":"Alert","data":)" +
        test::row_json({{"symbol", js("QUTF8")}, {"company_name", "\"Soci\xc3\xa9t\xc3\xa9\""}}) + "}";
    QuicPeer peer(peer_with(script({{
        reply(R"({"status":"ok"})"),
        raw("1234567\xff"),
        raw("12345678\xff"),
        raw("123456789abcdef\xc0\x80"),
        raw("12345678\xe2\x82"),
        raw("12345678\xe2\x82\xac\xed\xa0\x80"),
        raw(accented),
        send(alert("QLAST")),
        R"({"op":"hang"})",
    }})));
    ConsumerRun run(url_of(peer), "key");
    EXPECT_EQ(run.next_n(3), (std::vector<std::string>{"Connected", "Row QUTF8", "Row QLAST"})) << log.dump();
    for (const char* text :
         {"invalid utf-8 sequence of 1 bytes from index 7", "invalid utf-8 sequence of 1 bytes from index 8",
          "invalid utf-8 sequence of 1 bytes from index 15", "incomplete utf-8 byte sequence from index 8",
          "invalid utf-8 sequence of 1 bytes from index 11"}) {
        EXPECT_TRUE(log.has(std::string("DEBUG QUIC alert: invalid UTF-8: ") + text)) << text << "\n"
                                                                                      << log.dump();
    }
    run.stop();
    EXPECT_TRUE(run.ended_within(5s));
}

TEST(QuicConsumer, RepliesThatFailAuthenticationEndTheSessionAndTheNextSessionFollows)
{
    LogCapture log;
    const std::string longest_ok = "\"ok\"" + std::string(4092, 'x');
    QuicPeer peer(peer_with(script({
        {reply("status: ok")},
        {reply(std::string(4097, 'y'))},
        {R"({"op":"reply_raw","hex":")" + hex("\"ok\" but no line feed") + R"(","end":true})"},
        {reply("\"ok\"\r"), R"({"op":"sleep","ms":300})", R"({"op":"close","code":7,"reason":"bye"})"},
        {reply(longest_ok), send(alert("QAFTER")), R"({"op":"hang"})"},
    })));
    ConsumerRun run(url_of(peer), std::nullopt);
    EXPECT_EQ(run.next_n(6), (std::vector<std::string>{"Disconnected", "Disconnected", "Disconnected",
                                                       "Connected", "Disconnected", "Connected"}))
        << log.dump();
    EXPECT_EQ(run.next(), "Row QAFTER");
    EXPECT_TRUE(log.has("ERROR QUIC alert error: QUIC auth failed: status: ok"));
    EXPECT_TRUE(log.has("ERROR QUIC alert error: Response too large"));
    EXPECT_TRUE(log.has_prefix("ERROR QUIC alert error: read_line failed: ")) << log.dump();
    EXPECT_TRUE(log.has("ERROR QUIC alert error: QUIC uni stream error: connection closed by the server: "
                        "application error 7: \"bye\""));
    EXPECT_TRUE(log.has("INFO Reconnecting to QUIC alerts..."));
    EXPECT_EQ(QuicPeer::hex_field(*peer.wait_for("auth 0", 1s)), R"({"action":"auth","api_key":""})");
}

struct HandshakeCase {
    const char* name;
    int cert; // 0 the good one, 1 from an untrusted CA, 2 for another name
    const char* alpn;
    const char* error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuicConsumerHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(QuicConsumerHandshake, FailsTheSessionWithItsReasonAndTriesAgain)
{
    const auto& c = GetParam();
    const auto& certs = testing::TestCertificates::get();
    LogCapture log;
    PeerOptions options;
    options.alpn = c.alpn;
    if (c.cert == 1) {
        options.cert = certs.rogue_cert;
        options.key = certs.rogue_key;
    } else if (c.cert == 2) {
        options.cert = certs.wrong_name_cert;
        options.key = certs.wrong_name_key;
    }
    QuicPeer peer(options);
    ConsumerRun run(url_of(peer));
    EXPECT_EQ(run.next(), "Disconnected");
    EXPECT_EQ(run.next(), "Disconnected");
    EXPECT_TRUE(log.has_prefix(std::string("ERROR QUIC alert error: ") + c.error)) << log.dump();
    EXPECT_TRUE(log.has("INFO Reconnecting to QUIC alerts..."));
    EXPECT_FALSE(log.has("INFO QUIC alerts: authenticated"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicConsumerHandshake,
    ::testing::Values(
        HandshakeCase{"WrongCa", 1, "quorvalin-alerts",
                      "certificate verification failed for '127.0.0.1': The certificate is NOT trusted"},
        HandshakeCase{"WrongName", 2, "quorvalin-alerts", "certificate verification failed for '127.0.0.1'"},
        HandshakeCase{"WrongAlpn", 0, "h3", "connection closed by the server: TLS alert 120"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& p) { return std::string(p.param.name); });

// The server stays away for several pauses, so that at least one attempt finds its port closed
// even on a loaded machine.
TEST(QuicConsumer, AServerThatGoesAwayAndComesBackIsFoundAgain)
{
    LogCapture log;
    QuicPeer peer(peer_with(script({
        {reply("\"ok\""), send(alert("QBEFORE")), R"({"op":"sleep","ms":200})",
         R"({"op":"restart","down_ms":2000})"},
        {reply("\"ok\""), send(alert("QAGAIN")), R"({"op":"hang"})"},
    })));
    ConsumerRun run(url_of(peer));
    EXPECT_EQ(run.next_n(3), (std::vector<std::string>{"Connected", "Row QBEFORE", "Disconnected"}));
    std::string event;
    int refused = 0;
    while ((event = run.next()) == "Disconnected") {
        ++refused;
    }
    EXPECT_EQ(event, "Connected") << log.dump();
    EXPECT_EQ(run.next(), "Row QAGAIN");
    EXPECT_GE(refused, 1);
    EXPECT_TRUE(
        log.has("ERROR QUIC alert: uni stream accept error: connection closed by the server: application "
                "error 0: \"restart\""))
        << log.dump();
    EXPECT_TRUE(log.has("ERROR QUIC alert error: QUIC uni stream error: connection closed by the server: "
                        "application error 0: \"restart\""));
    EXPECT_TRUE(log.has_prefix("ERROR QUIC alert error: no QUIC server answers at 127.0.0.1:"));
}

TEST(QuicConsumer, AServerKilledAndStartedAgainIsFoundWithinOnePause)
{
    LogCapture log;
    QuicConsumerOptions options = fast_options();
    options.reconnect_pause = 2s;
    // What users get: a killed server says nothing, so only the client's own checks can tell.
    options.idle_timeout = 30s;
    std::vector<std::string> ticking = {reply("\"ok\"")};
    // A named pause, copied in: moving the temporary made g++ 12 report an -Warray-bounds
    // overlap inside libstdc++ in the Release build.
    const std::string nap = R"({"op":"sleep","ms":100})";
    for (int i = 0; i < 300; ++i) {
        ticking.push_back(send(alert("QTICK")));
        ticking.push_back(nap);
    }
    std::optional<QuicPeer> first(std::in_place, peer_with(script({ticking})));
    const int port = first->port();
    ConsumerRun run("quic://127.0.0.1:" + std::to_string(port), "test-key", options);
    ASSERT_EQ(run.next_n(2), (std::vector<std::string>{"Connected", "Row QTICK"}));
    first.reset(); // killed: no close, no reset, the port simply closes
    // The server is back only once the client has told that it went away.
    std::string gone;
    for (int i = 0; i < 100 && (gone = run.next(10s)) == "Row QTICK"; ++i) {
    }
    ASSERT_EQ(gone, "Disconnected") << log.dump();
    PeerOptions again = peer_with(script({{reply("\"ok\""), send(alert("QBACK")), R"({"op":"hang"})"}}));
    again.port = port;
    QuicPeer second(again);
    const auto back = std::chrono::steady_clock::now();
    std::string event;
    for (int i = 0; i < 100 && event != "Row QBACK" && event != "none" && event != "end"; ++i) {
        event = run.next(20s);
    }
    const auto waited = std::chrono::steady_clock::now() - back;
    EXPECT_EQ(event, "Row QBACK") << log.dump();
    RecordProperty("seconds_to_next_row",
                   fmt::format("{:.2f}", std::chrono::duration<double>(waited).count()));
    // The server went away while the client could still tell (its port refused the client's
    // next packet), so the next session starts one pause later, whatever the idle timeout.
    EXPECT_LT(waited, options.reconnect_pause + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n"
        << log.dump();
    EXPECT_TRUE(log.has("ERROR QUIC alert error: QUIC uni stream error: the QUIC server at 127.0.0.1:" +
                        std::to_string(port) + " has gone away (connection refused)"))
        << log.dump();
}

TEST(QuicConsumer, KeepsUpWithALongFeedOfLargeMessages)
{
    QuicPeer peer(peer_with(
        script({{reply("\"ok\""), R"({"op":"bulk","count":260,"size":20000})", R"({"op":"hang"})"}})));
    ConsumerRun run(url_of(peer));
    EXPECT_EQ(run.next(), "Connected");
    std::vector<std::string> events = run.next_n(260);
    EXPECT_EQ(events.front(), "Disconnected");
    EXPECT_EQ(events.back(), "Connected");
    EXPECT_EQ(std::count(events.begin(), events.end(), "Connected"), 130);
    EXPECT_EQ(std::count(events.begin(), events.end(), "Disconnected"), 130);
}

// The main loop gives back the events it is done with, and the session reads its next rows into
// them: each row handed on must be its message's alone, nothing of the row it was read into.
// The peer pauses between groups of rows so that each group is read after the last was given
// back.
TEST(QuicConsumer, RowsReadIntoTheRowsGivenBackAreEachTheirMessagesOwn)
{
    std::vector<std::string> messages;
    std::vector<std::string> steps{reply("\"ok\"")};
    const std::vector<std::string> shapes = test::rows_of_every_shape();
    for (int group = 0; group < 4; ++group) {
        for (std::size_t i = 0; i < 2 * shapes.size(); ++i) {
            // Each shape after each other one, across the groups.
            const std::string& row =
                shapes[(i * (group + 1) + static_cast<std::size_t>(group)) % shapes.size()];
            messages.push_back(R"({"type":"Alert","data":)" + row + "}");
            steps.push_back(send(messages.back()));
        }
        steps.push_back(R"({"op":"sleep","ms":300})");
    }
    steps.push_back(R"({"op":"hang"})");
    QuicPeer peer(peer_with(script({steps})));
    ConsumerRun run(url_of(peer));
    ASSERT_EQ(run.next(), "Connected");

    // The rows given back are marked by a text storage no row read afresh has.
    constexpr std::size_t marked = 4096;
    bool read_into_one = false;
    std::size_t checked = 0;
    std::vector<FeedEvent> batch;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (checked < messages.size() && std::chrono::steady_clock::now() < give_up) {
        if (run.feed().receive_batch(batch, 4) == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        for (FeedEvent& event : batch) {
            auto* row = std::get_if<FeedEvent::Row>(&event.value);
            ASSERT_NE(row, nullptr) << "event " << checked;
            AlertRow fresh;
            ASSERT_TRUE(parse_alert_message(messages[checked], fresh));
            EXPECT_EQ(row->row, fresh) << "row " << checked << ": " << messages[checked];
            read_into_one = read_into_one || row->row.details.capacity() >= marked;
            row->row.details.reserve(marked);
            ++checked;
        }
        run.feed().give_back(batch);
    }
    EXPECT_EQ(checked, messages.size());
    EXPECT_TRUE(read_into_one) << "no row was read into a row given back";
}

TEST(QuicConsumer, ConnectsOverIpv6)
{
    PeerOptions options;
    options.host = "::1";
    options.script = script({{reply("\"ok\""), send(alert("QSIX")), R"({"op":"hang"})"}});
    QuicPeer peer(options);
    ConsumerRun run("quic://[::1]:" + std::to_string(peer.port()));
    EXPECT_EQ(run.next_n(2), (std::vector<std::string>{"Connected", "Row QSIX"}));
}

TEST(QuicConsumer, StopsAtOnceWhileTheHandshakeGoesUnanswered)
{
    LogCapture log;
    // A UDP port that swallows everything: the handshake never completes.
    asio::io_context io;
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ConsumerRun run("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    EXPECT_EQ(run.next(300ms), "none");
    run.stop();
    EXPECT_TRUE(run.ended_within(2s));
    EXPECT_EQ(run.next(), "end");
    EXPECT_FALSE(log.has_prefix("INFO Shutdown requested")) << log.dump();
    EXPECT_FALSE(log.has_prefix("ERROR"));
}

TEST(QuicConsumer, StopsAtOnceWhileTheReplyIsAwaited)
{
    LogCapture log;
    QuicPeer peer(peer_with(script({{R"({"op":"hang"})"}})));
    ConsumerRun run(url_of(peer));
    ASSERT_TRUE(peer.wait_for("auth 0", 5s).has_value());
    run.stop();
    EXPECT_TRUE(run.ended_within(2s));
    EXPECT_EQ(run.next(), "end");
    const auto closed = peer.wait_for("closed 0", 5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(QuicPeer::hex_field(*closed), "shutdown");
    EXPECT_FALSE(log.has_prefix("ERROR")) << log.dump();
}

// A server that keeps the connection up (its QUIC stack answers the keep-alive pings) but stops
// answering at one step of the session: each such wait is bounded, the session ends with an
// error naming what went unanswered, and the next session follows after the pause.
TEST(QuicConsumer, AServerThatStopsAnsweringEndsTheSessionAfterTheLimit)
{
    struct Case {
        const char* name;
        enum { peer, silent_port } server;
        int control_window; // the credit the peer gives the control stream; -1 its default
        const char* error;  // after "ERROR QUIC alert error: "; {} is the server's address
    };
    const Case cases[] = {
        // It reads the authentication line and stays silent.
        {"no reply", Case::peer, -1,
         "read_line failed: the server did not answer the authentication line within 600 ms"},
        // It gives the control stream no room, so the authentication line cannot go out.
        {"no room for the authentication line", Case::peer, 0,
         "QUIC stream 0 not written within 600 ms: the server gives it no room"},
        // Nothing ever answers the handshake; only the handshake's own limit is shorter than
        // the idle timeout here.
        {"no handshake", Case::silent_port, -1, "QUIC handshake with {} not complete within 600 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::optional<QuicPeer> peer;
        asio::io_context io;
        std::optional<asio::ip::udp::socket> silent;
        std::string url;
        if (c.server == Case::peer) {
            PeerOptions options = peer_with(script({{R"({"op":"hang"})"}}));
            options.control_window = c.control_window;
            peer.emplace(options);
            url = url_of(*peer);
        } else {
            silent.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            url = "quic://127.0.0.1:" + std::to_string(silent->local_endpoint().port());
        }
        QuicConsumerOptions options = fast_options();
        options.idle_timeout = 30s;
        options.connect_limit = 600ms;
        options.control_stream_limit = 600ms;
        ConsumerRun run(url, "test-key", options);
        if (c.control_window < 0 && peer) {
            ASSERT_TRUE(peer->wait_for("auth 0", 10s).has_value());
        }
        EXPECT_EQ(run.next(8s), "Disconnected") << log.dump();
        EXPECT_EQ(run.next(8s), "Disconnected") << log.dump();
        const std::string address = url.substr(std::string("quic://").size());
        std::string error = c.error;
        if (const auto at = error.find("{}"); at != std::string::npos) {
            error.replace(at, 2, address);
        }
        EXPECT_TRUE(log.has("ERROR QUIC alert error: " + error)) << log.dump();
        EXPECT_TRUE(log.has("INFO Reconnecting to QUIC alerts..."));
        if (c.control_window < 0 && peer) {
            EXPECT_TRUE(peer->wait_for("auth 1", 5s).has_value()) << "no second session";
        }
        run.stop();
        EXPECT_TRUE(run.ended_within(2s));
    }
}

TEST(QuicConsumer, AStopDuringThePauseEndsItAtOnce)
{
    LogCapture log;
    QuicConsumerOptions options = fast_options();
    options.reconnect_pause = 5s;
    ConsumerRun run("quic://192.0.2.7:", "k", options);
    EXPECT_EQ(run.next(), "Disconnected");
    run.stop();
    EXPECT_TRUE(run.ended_within(1s));
    EXPECT_TRUE(log.has("ERROR QUIC alert error: Invalid port '': cannot parse integer from empty string"));
    EXPECT_FALSE(log.has_prefix("INFO Reconnecting"));
}

// In a child with a network and a mount namespace of its own, /etc/resolv.conf names a local
// server that hears every question and answers none: the lookup of a host name hangs for as
// long as the resolver's time limit (30 s here). 0 when the stop ended the consumer within 2 s,
// 1 when it did not, 2 when the lookup was answered after all, 77 when no namespace can be made.
int stop_during_a_lookup_never_answered(const char* resolv_conf)
{
    if (!pelloran_test::enter_own_network_with_a_silent_resolver(resolv_conf)) {
        return 77;
    }
    ConsumerRun run("quic://alerts.example.invalid:4433");
    if (run.next(500ms) != "none") {
        return 2;
    }
    run.stop();
    return run.ended_within(2s) ? 0 : 1;
}

TEST(QuicConsumer, AStopEndsALookupThatIsNeverAnswered)
{
    const pelloran_test::ResolverFolder resolver("timeout:30 attempts:1");
    ASSERT_TRUE(resolver.made());
    const std::string conf = resolver.conf_path();
    // The certificates are made here, not in the child, which ends without the destructor
    // that removes their folder.
    testing::trust_test_ca();
    const pelloran_test::ChildEnd child = pelloran_test::run_in_child(
        [&] { return stop_during_a_lookup_never_answered(conf.c_str()); }, std::chrono::milliseconds(10000));
    ASSERT_TRUE(child.ended) << "the child hung";
    ASSERT_TRUE(child.exited());
    if (child.exit_code() == 77) {
        GTEST_SKIP() << "no private network and mount namespace here";
    }
    EXPECT_NE(child.exit_code(), 2) << "the lookup was answered: the test proves nothing";
    EXPECT_EQ(child.exit_code(), 0) << "a stop during the lookup did not end the consumer within 2 s";
}

} // namespace
} // namespace pelloran_core
