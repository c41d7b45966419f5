#include "quorvalin_common/known_exchanges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvalin_common {
namespace {

TEST(KnownExchanges, MatchesExactNamesOnly)
{
    struct Case {
        std::string name;
        bool known;
    };
    const Case cases[] = {
        {"quorvalin.alerts.evaluated", true},
        {"quorvalin.api.commands", true},
        {"quorvalin.ticks", true},
        {"Quorvalin.alerts.evaluated", false},
        {"quorvalin.alerts.evaluated ", false},
        {" quorvalin.alerts.evaluated", false},
        {"quorvalin.alerts.eval", false},
        {"quorvalin.alerts.evaluated.extra", false},
        {"", false},
        {std::string("quorvalin.l2\0", 13), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_known_exchange(c.name), c.known) << '"' << c.name << '"';
    }
}

TEST(KnownExchanges, RefusalListsEveryNameInOrder)
{
    EXPECT_EQ(unknown_exchange_message("x.y"),
              "Unknown exchange 'x.y'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
              "(common/src/rabbitmq). Known exchanges: quorvalin.api.commands, quorvalin.alerts, "
              "quorvalin.alerts.enriched, quorvalin.alerts.evaluated, quorvalin.bars, "
              "quorvalin.candles, quorvalin.config.updates, quorvalin.market-data, "
              "quorvalin.news, quorvalin.news.content, quorvalin.news.context, "
              "quorvalin.pattern-alerts, quorvalin.universe.updates, "
              "quorvalin.volume-acceleration, quorvalin.watchlist.commands, "
              "quorvalin.watchlist.updates, quorvalin.luld, quorvalin.l2, quorvalin.scanner, "
              "quorvalin.ticks");
}

} // namespace
} // namespace quorvalin_common
