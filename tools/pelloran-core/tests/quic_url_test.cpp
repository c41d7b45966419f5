#include "pelloran_core/quic_consumer.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pelloran_core/quic_connection.hpp"

// What needs no server: the address a QUIC URL names, with its host lookup, and the
// authentication line.

namespace pelloran_core {
namespace {

namespace asio = boost::asio;

quorvalin_common::Result<QuicTarget> parse(const char* url)
{
    asio::thread_pool pool(1);
    std::optional<quorvalin_common::Result<QuicTarget>> result;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            auto parsing = parse_quic_url(url);
            result.emplace(co_await std::move(parsing));
        },
        asio::use_future)
        .get();
    return std::move(*result);
}

TEST(ParseQuicUrl, AddressesAndServerNames)
{
    struct Case {
        const char* url;
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        {"quic://192.0.2.7:4433", "192.0.2.7:4433", "192.0.2.7"},
        {"quic://[2001:db8::1]:4433", "[2001:db8::1]:4433", "2001:db8::1"},
        {"quic://2001:db8::1:4433", "[2001:db8::1]:4433", "2001:db8::1"},
        {"quic://192.0.2.7:+4433", "192.0.2.7:4433", "192.0.2.7"},
        {"quic://localhost:4433", "127.0.0.1:4433", "localhost"},
    };
    for (const auto& c : cases) {
        auto target = parse(c.url);
        ASSERT_TRUE(target.ok()) << c.url << ": " << target.error().message();
        EXPECT_EQ(format_endpoint(target->address), c.address) << c.url;
        EXPECT_EQ(target->server_name, c.name) << c.url;
    }
}

// Each lookup's io_context ends the moment its answer is in: the resolver's thread must have let
// go of it by then. (Run under ThreadSanitizer, on one CPU the thread is most often caught
// between its hand-over and its own end.)
TEST(ParseQuicUrl, AHostLookupLeavesNothingOfItselfInTheContextItAnswered)
{
    for (int i = 0; i < 100; ++i) {
        auto target = parse("quic://localhost:4433");
        ASSERT_TRUE(target.ok()) << target.error().message();
        EXPECT_EQ(format_endpoint(target->address), "127.0.0.1:4433");
    }
}

TEST(ParseQuicUrl, Refusals)
{
    struct Case {
        const char* url;
        const char* message;
    };
    const Case cases[] = {
        {"QUIC://192.0.2.7:4433", "QUIC URL must start with quic://"},
        {"https://192.0.2.7:4433", "QUIC URL must start with quic://"},
        {"quic:/", "QUIC URL must start with quic://"},
        {"quic://alerts.example", "QUIC URL must include port: alerts.example"},
        {"quic://192.0.2.7:4433/", "Invalid port '4433/': invalid digit found in string"},
        {"quic://192.0.2.7:4433/feed", "Invalid port '4433/feed': invalid digit found in string"},
        {"quic://192.0.2.7:65536", "Invalid port '65536': number too large to fit in target type"},
        {"quic://192.0.2.7:", "Invalid port '': cannot parse integer from empty string"},
        {"quic://192.0.2.7:+", "Invalid port '+': invalid digit found in string"},
        {"quic://192.0.2.7:-1", "Invalid port '-1': invalid digit found in string"},
        {"quic://192.0.2.7:notaport", "Invalid port 'notaport': invalid digit found in string"},
        {"quic://192.0.2.7:4433x", "Invalid port '4433x': invalid digit found in string"},
        {"quic://192.0.2.7:107537", "Invalid port '107537': number too large to fit in target type"},
        // Port 0 is no server's port: neither as a literal address nor after a host.
        {"quic://192.0.2.7:0", "Invalid port '0': port 0 cannot be connected to"},
        {"quic://[2001:db8::1]:0", "Invalid port '0': port 0 cannot be connected to"},
        {"quic://localhost:+0", "Invalid port '+0': port 0 cannot be connected to"},
        {"quic://localhost:00", "Invalid port '00': port 0 cannot be connected to"},
        // A password written into the URL never reaches the log.
        {"quic://user:secret@alerts.example",
         "Invalid port '***@alerts.example': invalid digit found in string"},
        {"quic://user:secret@alerts.example/",
         "Invalid port '***@alerts.example/': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto target = parse(c.url);
        ASSERT_FALSE(target.ok()) << c.url;
        EXPECT_EQ(target.error().message(), c.message) << c.url;
    }
}

TEST(QuicAuthLine, KeysAreJsonEscaped)
{
    EXPECT_EQ(quic_auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(quic_auth_line("k-123_ABC"), "{\"action\":\"auth\",\"api_key\":\"k-123_ABC\"}\n");
    EXPECT_EQ(quic_auth_line("a\"b\\c\nd\x01"),
              "{\"action\":\"auth\",\"api_key\":\"a\\\"b\\\\c\\nd\\u0001\"}\n");
}

} // namespace
} // namespace pelloran_core
