#pragma once

#include <optional>
#include <string_view>

#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/server_message.hpp"

namespace pelloran_core {

// How a feed words the server messages it notes in its log.
struct ServerMessageLog {
    std::string_view target;        // the feed's log target
    std::string_view news_prefix;   // put before a news summary's symbol
    std::string_view status_prefix; // put before the status's "true" or "false"
};

// What a server message hands to the main loop: `Row` for an alert, `News` for a news summary,
// `Connected` or `Disconnected` for a status (both noted at DEBUG). Nothing for a `Ping`, which
// each feed answers on its own connection.
std::optional<FeedEvent> to_feed_event(ServerMessage message, const ServerMessageLog& log);

} // namespace pelloran_core
