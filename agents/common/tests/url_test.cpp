#include "quorvalin_common/masked_url.hpp"
#include "quorvalin_common/url_port.hpp"
#include "quorvalin_common/url_query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvalin_common {
namespace {

TEST(MaskedUrl, HidesPasswordsAndApiKeys)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // Nothing secret: unchanged.
        {"ws://127.0.0.1:8080/alerts", "ws://127.0.0.1:8080/alerts"},
        {"wss://feed.example/ws?symbols=AAPL", "wss://feed.example/ws?symbols=AAPL"},
        {"amqp://guest@localhost:5672/%2f", "amqp://guest@localhost:5672/%2f"},
        {"", ""},
        // Password in the user information.
        {"amqp://guest:guest@localhost:5672/%2f", "amqp://guest:***@localhost:5672/%2f"},
        {"amqp://user:s3cr%40t@broker", "amqp://user:***@broker"},
        {"amqp://:pw@broker", "amqp://:***@broker"},
        {"amqp://user:@broker", "amqp://user:@broker"},
        // A password with an unencoded "/" still does not leak.
        {"amqp://user:pa/ss@broker/vhost", "amqp://user:***@broker/vhost"},
        {"amqp://user:p@ss@broker", "amqp://user:***@broker"},
        // Every api_key value, wherever it stands in the query.
        {"ws://h/ws?api_key=abc", "ws://h/ws?api_key=***"},
        {"ws://h/ws?x=1&api_key=abc&y=2", "ws://h/ws?x=1&api_key=***&y=2"},
        {"ws://h/ws?api_key=a&api_key=b", "ws://h/ws?api_key=***&api_key=***"},
        {"ws://h/ws?api%5Fkey=abc", "ws://h/ws?api%5Fkey=***"},
        {"ws://h/ws?api_key=a%26b=c#frag", "ws://h/ws?api_key=***#frag"},
        {"ws://h/ws?api_keys=abc&my_api_key=x", "ws://h/ws?api_keys=abc&my_api_key=x"},
        {"ws://u:p@h/ws?api_key=k", "ws://u:***@h/ws?api_key=***"},
        // Not a URL at all: the query is still masked.
        {"localhost:4433?api_key=k", "localhost:4433?api_key=***"},
        // A fragment that merely looks like a query is not sent and not touched.
        {"ws://h/ws#api_key=k", "ws://h/ws#api_key=k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masked_url(c.in), c.out) << c.in;
    }
}

TEST(UrlPort, OnlyDecimalDigitsFrom1To65535AreAPort)
{
    struct Case {
        std::string_view text;
        PortFault fault;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"1", PortFault::none, 1},
        {"4433", PortFault::none, 4433},
        {"65535", PortFault::none, 65535},
        {"05672", PortFault::none, 5672},
        {"", PortFault::empty, 0},
        {"0", PortFault::zero, 0},
        {"000", PortFault::zero, 0},
        {"65536", PortFault::too_large, 0},
        {"107537", PortFault::too_large, 0},
        {"99999999999999999999999", PortFault::too_large, 0},
        {"notaport", PortFault::not_a_number, 0},
        {"4300x", PortFault::not_a_number, 0},
        {"107537x", PortFault::not_a_number, 0}, // the letter, not the size, is what is wrong
        {"+4300", PortFault::not_a_number, 0},
        {"-1", PortFault::not_a_number, 0},
        {" 80", PortFault::not_a_number, 0},
        {"0x50", PortFault::not_a_number, 0},
        {"\xd9\xa1", PortFault::not_a_number, 0}, // an Arabic-Indic digit is no decimal digit here
    };
    for (const auto& c : cases) {
        const PortReading got = read_port(c.text);
        EXPECT_EQ(got.fault, c.fault) << c.text;
        EXPECT_EQ(got.port, c.port) << c.text;
    }
}

TEST(UrlPort, TheAuthorityPortIsTakenAsWritten)
{
    struct Case {
        std::string_view url;
        std::optional<std::string_view> port;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:4300/a", "4300"},
        {"ws://127.0.0.1:4300x/a", "4300x"},
        {"ws://127.0.0.1:notaport/a?api_key=k", "notaport"},
        {"ws://127.0.0.1:/a", ""},
        {"ws://127.0.0.1:?x=1", ""},
        {"ws://127.0.0.1:80#f", "80"},
        {"ws://127.0.0.1/a:80", std::nullopt},
        {"ws://127.0.0.1?x=a:1", std::nullopt},
        {"ws://host", std::nullopt},
        {"amqp://guest:guest@127.0.0.1:5672/%2f", "5672"},
        {"amqp://guest:guest@127.0.0.1/%2f", std::nullopt},
        {"amqp://guest:pass@word@host:1", "1"},
        {"amqp://guest:pa/ss@host:1/", "pa"}, // an unencoded "/" ends the authority
        {"wss://[::1]:443/a", "443"},
        {"wss://[::1]/a", std::nullopt},
        {"wss://[::1]x/a", "x"},
        {"wss://[::1]:/a", ""},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authority_port(c.url), c.port) << c.url;
    }
}

TEST(UrlQuery, PercentEncodesAllButUnreservedCharacters)
{
    EXPECT_EQ(percent_encode_query_value("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode_query_value("a&b=c#d e+f%"), "a%26b%3Dc%23d%20e%2Bf%25");
    EXPECT_EQ(percent_encode_query_value("\xc3\xa9\n"), "%C3%A9%0A");
}

TEST(UrlQuery, AppendsTheApiKeyToTheQuery)
{
    struct Case {
        std::string url;
        std::string key;
        std::string out;
    };
    const Case cases[] = {
        {"ws://h/ws", "k-1", "ws://h/ws?api_key=k-1"},
        {"ws://h/ws?x=1", "k", "ws://h/ws?x=1&api_key=k"},
        {"ws://h/ws", "", "ws://h/ws"},
        {"ws://h/ws?x=1", "a&admin=1", "ws://h/ws?x=1&api_key=a%26admin%3D1"},
        {"ws://h/ws#top", "k", "ws://h/ws?api_key=k#top"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_api_key(c.url, c.key), c.out) << c.url << " + " << c.key;
    }
}

} // namespace
} // namespace quorvalin_common
