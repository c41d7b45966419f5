#include "pelloran_core/quic_connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <ostream>

#include "quic_peer.hpp"

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::PeerOptions;
using testing::QuicPeer;

PeerOptions with_script(std::string script)
{
    PeerOptions options;
    options.script = std::move(script);
    return options;
}

QuicConnectionSettings settings_for(std::string name)
{
    QuicConnectionSettings s;
    s.server_name = std::move(name);
    s.alpn = "quorvalin-alerts";
    s.idle_timeout = 5s;
    return s;
}

// Runs `body` on a fresh io_context with a strand and gives back its result.
template <class F>
auto run(F body, std::chrono::seconds limit = 30s)
{
    asio::io_context io;
    auto strand = asio::make_strand(io.get_executor());
    auto future = asio::co_spawn(strand, body(QuicConnection::Strand(strand)), asio::use_future);
    io.run_for(limit);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the test's coroutine did not finish";
    return future.get();
}

asio::ip::udp::endpoint loopback(int port)
{
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

std::uint32_t be32(const std::array<std::uint8_t, 4>& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What a limited wait gave, and how long it took.
struct Timed {
    std::string outcome;
    std::chrono::steady_clock::duration took{};
};

template <class T>
asio::awaitable<Timed> timed(asio::awaitable<quorvalin_common::Result<T>> op)
{
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await std::move(op);
    co_return Timed{result.ok() ? std::string("complete") : result.error().message(),
                    std::chrono::steady_clock::now() - start};
}

// Authenticates the way the alert session does and returns the reply line.
asio::awaitable<std::string> authenticate(QuicConnection& conn, QuicStreamId& control)
{
    auto stream = co_await conn.open_bidi_stream();
    EXPECT_TRUE(stream.ok());
    control = *stream;
    auto writing = conn.write(control, "{\"action\":\"auth\",\"api_key\":\"k\"}\n");
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written.ok());
    std::string reply;
    std::array<std::uint8_t, 256> buffer{};
    while (reply.find('\n') == std::string::npos) {
        auto n = co_await conn.read_some(control, buffer);
        if (!n || *n == 0) {
            break;
        }
        reply.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    co_return reply;
}

TEST(QuicConnection, CarriesTheControlStreamAndServerStreamsInOrderAndClosesWithCodeAndReason)
{
    testing::trust_test_ca();
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"{\"status\":\"ok\"}"},
        {"op":"send","text":"first"},
        {"op":"send","text":"second"},
        {"op":"wait_lines","count":1}]]})"));
    auto received = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), settings_for("127.0.0.1"));
        EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message());
        auto hs = co_await conn->handshake();
        EXPECT_TRUE(hs.ok()) << (hs.ok() ? "" : hs.error().message());
        QuicStreamId control = -1;
        out.push_back(co_await authenticate(*conn, control));
        for (int i = 0; i < 2; ++i) {
            auto id = co_await conn->accept_uni_stream();
            EXPECT_TRUE(id.ok());
            std::array<std::uint8_t, 4> prefix{};
            EXPECT_TRUE((co_await conn->read_exact(*id, prefix)).ok());
            std::string body(be32(prefix), '\0');
            EXPECT_TRUE((co_await conn->read_exact(
                             *id, std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size())))
                            .ok());
            out.push_back(std::to_string(*id) + " " + body);
            conn->release_stream(*id);
        }
        auto ponging = conn->write(control, "{\"action\":\"pong\"}\n");
        EXPECT_TRUE((co_await std::move(ponging)).ok());
        EXPECT_TRUE(peer.wait_for("line 0", 5s).has_value());
        auto closing = conn->close(0, "shutdown");
        co_await std::move(closing);
        co_return out;
    });
    EXPECT_EQ(received, (std::vector<std::string>{"{\"status\":\"ok\"}\n", "3 first", "7 second"}));
    EXPECT_EQ(QuicPeer::hex_field(*peer.wait_for("auth 0", 5s)), "{\"action\":\"auth\",\"api_key\":\"k\"}");
    const auto closed = peer.wait_for("closed 0", 5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->substr(0, closed->rfind(' ')), "closed 0 1 0");
    EXPECT_EQ(QuicPeer::hex_field(*closed), "shutdown");
}

TEST(QuicConnection, KeepsAFeedOfManyLargeMessagesFlowingPastEveryInitialLimit)
{
    testing::trust_test_ca();
    // A 1,000,004-byte stream, then 300 streams (three times the stream limit) of 20 kB each:
    // about 7 MB, which only arrives when windows and the stream count are extended as we go.
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"ok"},
        {"op":"send","text":"big","pad_to":1000000},
        {"op":"bulk","count":300,"size":20000}]]})"));
    auto totals = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::pair<int, std::size_t>> {
        auto s = settings_for("127.0.0.1");
        s.connection_window = 2 * 1024 * 1024;
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), s);
        EXPECT_TRUE(conn.ok());
        EXPECT_TRUE((co_await conn->handshake()).ok());
        QuicStreamId control = -1;
        co_await authenticate(*conn, control);
        int streams = 0;
        std::size_t bytes = 0;
        QuicStreamId last = -1;
        while (streams < 301) {
            auto id = co_await conn->accept_uni_stream();
            if (!id) {
                ADD_FAILURE() << id.error().message();
                break;
            }
            EXPECT_GT(*id, last);
            last = *id;
            std::array<std::uint8_t, 4> prefix{};
            EXPECT_TRUE((co_await conn->read_exact(*id, prefix)).ok());
            std::vector<std::uint8_t> body(be32(prefix));
            auto r = co_await conn->read_exact(*id, body, 10s);
            EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
            bytes += body.size();
            ++streams;
            conn->release_stream(*id);
        }
        co_return std::pair{streams, bytes};
    });
    EXPECT_EQ(totals.first, 301);
    EXPECT_EQ(totals.second, 1'000'000u + 300u * 20'000u);
}

TEST(QuicConnection, HoldsNoStateForFinishedStreamsOnALongFeed)
{
    testing::trust_test_ca();
    // A hundred and fifty times the stream limit, read the way the alert session reads them
    // (prefix and body, then release, whether or not the end of the stream has been seen yet).
    // Neither the engine nor ngtcp2 may keep anything of a finished stream: after every message
    // ngtcp2 holds at most the streams the server may have open, and once the feed is quiet it
    // holds none.
    constexpr int messages = 3000;
    constexpr std::uint64_t stream_limit = 20;
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"ok"},
        {"op":"flood","count":3000,"texts":["one","two","three"]},
        {"op":"hang"}]]})"));
    struct Seen {
        int received = 0;
        int first_excess = -1; // the first message after which ngtcp2 held too many
        QuicStreamCounts most{};
        QuicStreamCounts quiet{};
    };
    auto seen = run(
        [&](QuicConnection::Strand strand) -> asio::awaitable<Seen> {
            Seen out;
            auto s = settings_for("127.0.0.1");
            s.max_server_streams = stream_limit;
            auto conn = QuicConnection::connect(strand, loopback(peer.port()), s);
            EXPECT_TRUE(conn.ok());
            EXPECT_TRUE((co_await conn->handshake()).ok());
            QuicStreamId control = -1;
            co_await authenticate(*conn, control);
            for (int i = 0; i < messages; ++i) {
                auto id = co_await conn->accept_uni_stream();
                if (!id) {
                    ADD_FAILURE() << "stream " << i << ": " << id.error().message();
                    break;
                }
                std::array<std::uint8_t, 4> prefix{};
                EXPECT_TRUE((co_await conn->read_exact(*id, prefix, 5s)).ok());
                std::vector<std::uint8_t> body(be32(prefix));
                EXPECT_TRUE((co_await conn->read_exact(*id, body, 5s)).ok());
                conn->release_stream(*id);
                const QuicStreamCounts now = conn->stream_counts();
                out.most.tracked = std::max(out.most.tracked, now.tracked);
                out.most.held_by_quic = std::max(out.most.held_by_quic, now.held_by_quic);
                // A released stream whose end is still on its way is held a moment longer, so
                // the limit twice over; a library that keeps finished streams passes it at once.
                if (now.held_by_quic > 2 * stream_limit && out.first_excess < 0) {
                    out.first_excess = i;
                }
                ++out.received;
            }
            // The server's answers to our last stop requests may still be under way.
            asio::steady_timer pause(strand);
            for (int tries = 0; tries < 50 && conn->stream_counts().held_by_quic > 0; ++tries) {
                pause.expires_after(50ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            out.quiet = conn->stream_counts();
            co_return out;
        },
        60s);
    EXPECT_EQ(seen.received, messages);
    // At most the streams the server may have open at once, plus the control stream.
    EXPECT_LE(seen.most.tracked, stream_limit + 1);
    EXPECT_EQ(seen.first_excess, -1) << "most held by ngtcp2: " << seen.most.held_by_quic;
    EXPECT_EQ(seen.quiet.held_by_quic, 0u);
    EXPECT_EQ(seen.quiet.closed_by_quic, static_cast<std::uint64_t>(messages));
    EXPECT_EQ(seen.quiet.tracked, 1u);
}

TEST(QuicConnection, ReleasingAStreamEarlyLeavesTheFeedGoing)
{
    testing::trust_test_ca();
    // Each oversized stream is dropped after its prefix; the credit for what the server already
    // sent must come back or the small window would close for good.
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"ok"},
        {"op":"stream","prefix":1000001,"fill":400000},
        {"op":"stream","prefix":1000001,"fill":400000},
        {"op":"stream","prefix":1000001,"fill":400000},
        {"op":"send","text":"after"}]]})"));
    auto last = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::string> {
        auto s = settings_for("127.0.0.1");
        s.connection_window = 512 * 1024;
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), s);
        EXPECT_TRUE((co_await conn->handshake()).ok());
        QuicStreamId control = -1;
        co_await authenticate(*conn, control);
        std::string text;
        for (int i = 0; i < 4; ++i) {
            auto id = co_await conn->accept_uni_stream();
            if (!id) {
                ADD_FAILURE() << id.error().message();
                break;
            }
            std::array<std::uint8_t, 4> prefix{};
            EXPECT_TRUE((co_await conn->read_exact(*id, prefix)).ok());
            if (be32(prefix) < 100) {
                text.resize(be32(prefix));
                EXPECT_TRUE((co_await conn->read_exact(
                                 *id, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size())))
                                .ok());
            }
            conn->release_stream(*id);
        }
        co_return text;
    });
    EXPECT_EQ(last, "after");
}

struct HandshakeFailure {
    const char* name;
    bool rogue_ca;
    bool wrong_name;
    const char* alpn;
    const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HandshakeFailure& c, std::ostream* os)
{
    *os << c.name;
}

class QuicHandshakeFailure : public ::testing::TestWithParam<HandshakeFailure> {};

TEST_P(QuicHandshakeFailure, EndsWithTheReason)
{
    const auto& c = GetParam();
    const auto& certs = testing::TestCertificates::get();
    testing::trust_test_ca();
    PeerOptions options;
    options.alpn = c.alpn;
    if (c.rogue_ca) {
        options.cert = certs.rogue_cert;
        options.key = certs.rogue_key;
    }
    if (c.wrong_name) {
        options.cert = certs.wrong_name_cert;
        options.key = certs.wrong_name_key;
    }
    QuicPeer peer(options);
    auto message = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::string> {
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), settings_for("127.0.0.1"));
        EXPECT_TRUE(conn.ok());
        auto hs = co_await conn->handshake();
        co_return hs.ok() ? std::string("connected") : hs.error().message();
    });
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicHandshakeFailure,
    ::testing::Values(
        HandshakeFailure{"UntrustedCa", true, false, "quorvalin-alerts",
                         "certificate verification failed for '127.0.0.1': The certificate is NOT trusted"},
        HandshakeFailure{"WrongName", false, true, "quorvalin-alerts",
                         "The name in the certificate does not match the expected"},
        HandshakeFailure{"WrongAlpn", false, false, "other-protocol",
                         "connection closed by the server: TLS alert 120"}),
    [](const ::testing::TestParamInfo<HandshakeFailure>& p) { return std::string(p.param.name); });

TEST(QuicConnection, NoServerAtThePortFailsAtOnce)
{
    testing::trust_test_ca();
    int port = 0;
    {
        QuicPeer gone{PeerOptions{}};
        port = gone.port();
    }
    const auto started = std::chrono::steady_clock::now();
    auto message = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::string> {
        auto conn = QuicConnection::connect(strand, loopback(port), settings_for("127.0.0.1"));
        auto hs = co_await conn->handshake();
        co_return hs.ok() ? std::string("connected") : hs.error().message();
    });
    EXPECT_EQ(message,
              "no QUIC server answers at 127.0.0.1:" + std::to_string(port) + " (connection refused)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(QuicConnection, AHandshakeNothingAnswersEndsAtTheLibrarysOwnLimitWithItsFigure)
{
    testing::trust_test_ca();
    // A UDP port that swallows everything. ngtcp2 gives up a handshake it never completes after
    // 10 s of its own, well inside the idle timeout; the error must give that figure.
    asio::io_context io;
    asio::ip::udp::socket silent(io, loopback(0));
    const int port = silent.local_endpoint().port();
    auto outcome = run([&](QuicConnection::Strand strand) -> asio::awaitable<Timed> {
        auto settings = settings_for("127.0.0.1");
        settings.idle_timeout = 30s;
        auto conn = QuicConnection::connect(strand, loopback(port), settings);
        auto handshake = timed(conn->handshake());
        co_return co_await std::move(handshake);
    });
    EXPECT_EQ(outcome.outcome,
              "QUIC handshake with 127.0.0.1:" + std::to_string(port) + " not complete within 10 s");
    EXPECT_GE(outcome.took, 9s);
    EXPECT_LT(outcome.took, 25s);
}

TEST(QuicConnection, AServerThatFallsSilentIsGivenUpAtTheIdleTimeoutItAskedFor)
{
    testing::trust_test_ca();
    // Once the handshake is done the shorter of the two sides' idle timeouts is the one in
    // force: the error must give that figure, not ours.
    PeerOptions options = with_script(R"({"connections":[[{"op":"reply","text":"ok"},{"op":"hang"}]]})");
    options.max_idle_ms = 3000;
    QuicPeer peer(options);
    auto outcome = run([&](QuicConnection::Strand strand) -> asio::awaitable<Timed> {
        auto settings = settings_for("127.0.0.1");
        settings.idle_timeout = 30s;
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), settings);
        EXPECT_TRUE((co_await conn->handshake()).ok());
        QuicStreamId control = -1;
        co_await authenticate(*conn, control);
        peer.freeze();
        auto next_stream = timed(conn->accept_uni_stream());
        co_return co_await std::move(next_stream);
    });
    EXPECT_EQ(outcome.outcome, "QUIC connection timed out: nothing from 127.0.0.1:" +
                                   std::to_string(peer.port()) + " for 3 s");
    EXPECT_GE(outcome.took, 2s);
    EXPECT_LT(outcome.took, 15s);
}

TEST(QuicConnection, AStatelessResetFromARestartedServerEndsTheConnectionAtOnce)
{
    testing::trust_test_ca();
    // The npm server never sends a stateless reset; the C++ server does, for a connection it
    // does not know, with a token it derives from a secret it shares with its earlier run.
    testing::FloodPeerOptions options;
    options.reset_secret = "the same secret across restarts";
    std::optional<testing::FloodPeer> first(std::in_place, options);
    options.port = first->port();
    struct Outcome {
        std::string message;
        std::chrono::steady_clock::duration waited{};
    };
    auto outcome = run([&](QuicConnection::Strand strand) -> asio::awaitable<Outcome> {
        Outcome out;
        auto conn = QuicConnection::connect(strand, loopback(options.port), settings_for("127.0.0.1"));
        EXPECT_TRUE(conn.ok());
        EXPECT_TRUE((co_await conn->handshake()).ok());
        QuicStreamId control = -1;
        EXPECT_EQ(co_await authenticate(*conn, control), "{\"status\":\"ok\"}\n");
        for (int i = 0; i < 2; ++i) { // BEGIN and ENDMK
            auto id = co_await conn->accept_uni_stream();
            EXPECT_TRUE(id.ok());
            if (id) {
                conn->release_stream(*id);
            }
        }
        // Let every acknowledgement settle, so that nothing of ours is in flight while the
        // port is closed (that would be refused instead).
        asio::steady_timer settle(strand, 300ms);
        co_await settle.async_wait(asio::use_awaitable);
        first.reset();
        testing::FloodPeer second(options);
        const auto back = std::chrono::steady_clock::now();
        // The client's next packet is its keep-alive ping; the new server answers it with the
        // reset.
        auto next = co_await conn->accept_uni_stream();
        out.waited = std::chrono::steady_clock::now() - back;
        out.message = next.ok() ? std::string("a stream") : next.error().message();
        co_return out;
    });
    EXPECT_EQ(outcome.message, "the QUIC server at 127.0.0.1:" + std::to_string(options.port) +
                                   " reset the connection (stateless reset)");
    // Within the keep-alive interval, far inside the idle timeout.
    EXPECT_LT(outcome.waited, 2s + 1s);
}

TEST(QuicConnection, AStalledStreamFailsItsReadAfterTheLimit)
{
    testing::trust_test_ca();
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"ok"},
        {"op":"stream","prefix":100,"hex":"7b","fin":false},
        {"op":"hang"}]]})"));
    auto message = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::string> {
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), settings_for("127.0.0.1"));
        EXPECT_TRUE((co_await conn->handshake()).ok());
        QuicStreamId control = -1;
        co_await authenticate(*conn, control);
        auto id = co_await conn->accept_uni_stream();
        std::array<std::uint8_t, 100> body{};
        std::array<std::uint8_t, 4> prefix{};
        EXPECT_TRUE((co_await conn->read_exact(*id, prefix, 300ms)).ok());
        auto r = co_await conn->read_exact(*id, body, 300ms);
        co_return r.ok() ? std::string("complete") : r.error().message();
    });
    EXPECT_EQ(message, "QUIC stream 3 stalled: no data for 300 ms");
}

TEST(QuicConnection, LimitedWaitsThatOverlapEachRunOutAtTheirOwnLimit)
{
    testing::trust_test_ca();
    // The stalled message stream and the control stream after its reply: two reads that nothing
    // will ever answer, the longer limit first.
    QuicPeer peer(with_script(R"({"connections":[[
        {"op":"reply","text":"ok"},
        {"op":"stream","prefix":100,"hex":"7b","fin":false},
        {"op":"hang"}]]})"));
    auto ends = run([&](QuicConnection::Strand strand) -> asio::awaitable<std::tuple<Timed, Timed>> {
        using namespace asio::experimental::awaitable_operators;
        auto conn = QuicConnection::connect(strand, loopback(peer.port()), settings_for("127.0.0.1"));
        EXPECT_TRUE((co_await conn->handshake(10s)).ok());
        QuicStreamId control = -1;
        co_await authenticate(*conn, control);
        auto id = co_await conn->accept_uni_stream();
        std::array<std::uint8_t, 5> first{};
        std::array<std::uint8_t, 100> rest{};
        std::array<std::uint8_t, 16> more_reply{};
        EXPECT_TRUE((co_await conn->read_exact(*id, first, 5s)).ok());
        auto longer = timed(conn->read_exact(*id, rest, 900ms));
        auto shorter = timed(conn->read_some(control, more_reply, 300ms));
        auto both = std::move(longer) && std::move(shorter);
        co_return co_await std::move(both);
    });
    const auto& [longer, shorter] = ends;
    EXPECT_EQ(shorter.outcome, "QUIC stream 0 stalled: no data for 300 ms");
    EXPECT_EQ(longer.outcome, "QUIC stream 3 stalled: no data for 900 ms");
    EXPECT_GE(shorter.took, 300ms);
    EXPECT_GE(longer.took, 900ms);
    // Generous: what matters is that the second limit still fires once the first has.
    EXPECT_LT(longer.took, 5s);
}

} // namespace
} // namespace pelloran_core
