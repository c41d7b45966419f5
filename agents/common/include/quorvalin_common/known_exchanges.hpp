#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvalin_common {

// The exchanges a queue may be bound to. A binding to any other name is refused before any
// broker traffic, so a typo in the settings cannot create a stray exchange on a shared broker.
// The order is the order of the refusal's list.
inline constexpr std::array<std::string_view, 20> KNOWN_EXCHANGES = {
    "quorvalin.api.commands",
    "quorvalin.alerts",
    "quorvalin.alerts.enriched",
    "quorvalin.alerts.evaluated",
    "quorvalin.bars",
    "quorvalin.candles",
    "quorvalin.config.updates",
    "quorvalin.market-data",
    "quorvalin.news",
    "quorvalin.news.content",
    "quorvalin.news.context",
    "quorvalin.pattern-alerts",
    "quorvalin.universe.updates",
    "quorvalin.volume-acceleration",
    "quorvalin.watchlist.commands",
    "quorvalin.watchlist.updates",
    "quorvalin.luld",
    "quorvalin.l2",
    "quorvalin.scanner",
    "quorvalin.ticks",
};

// Exact, byte-for-byte match: no trimming, no case folding, no prefixes.
bool is_known_exchange(std::string_view name);

// The refusal's message for a name outside KNOWN_EXCHANGES.
std::string unknown_exchange_message(std::string_view name);

} // namespace quorvalin_common
