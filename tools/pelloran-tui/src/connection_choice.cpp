/*
 * Selects the feed from the resolved connection settings and words the matching start-up line;
 * both functions need the same connection, since the WebSocket case dereferences a URL that only
 * the choice has checked.
 */
#include "pelloran_tui/connection_choice.hpp"

#include "quorvalin_common/masked_url.hpp"

namespace pelloran_tui {

FeedKind choose_feed(const ResolvedConnection& connection)
{
    // QUIC wins even when a WebSocket URL is also set; with neither, the choice falls to RabbitMQ.
    if (connection.protocol == "quic") {
        return FeedKind::quic;
    }
    if (connection.websocket_url) {
        return FeedKind::websocket;
    }
    return FeedKind::rabbitmq;
}

std::string connection_line(FeedKind feed, const ResolvedConnection& connection,
                            const pelloran_core::RabbitMQConfig& rabbitmq)
{
    switch (feed) {
    case FeedKind::quic:
        return "Connection: QUIC (" + quorvalin_common::masked_url(connection.quic_url) + ")" +
               (connection.api_key ? " (with auth)" : "");
    case FeedKind::websocket: {
        const std::string& url = *connection.websocket_url;
        // Without a "?" in the URL, find gives npos and substr keeps the whole text.
        if (connection.api_key) {
            // The query holds the key: show the URL up to it. The marker is part of the value,
            // inside the parentheses.
            const std::string base = url.substr(0, url.find('?'));
            return "Connection: WebSocket (" + quorvalin_common::masked_url(base) + " (with auth))";
        }
        return "Connection: WebSocket (" + quorvalin_common::masked_url(url) + ")";
    }
    case FeedKind::rabbitmq:
        return "Connection: RabbitMQ (" + quorvalin_common::masked_url(rabbitmq.url) + ")";
    }
    return {};
}

} // namespace pelloran_tui
