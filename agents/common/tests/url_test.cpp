#include "quorvalin_common/masked_url.hpp"
#include "quorvalin_common/url_query.hpp"

#include <gtest/gtest.h>

#include <string>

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
