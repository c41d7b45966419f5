/*
 * Converts a parsed server message into the event for the feed channel, moving the payload out of
 * it; a Ping yields no event, and the caller has to answer it itself.
 */
#include "pelloran_core/server_message_event.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "quorvalin_common/log.hpp"

namespace pelloran_core {

std::optional<FeedEvent> to_feed_event(ServerMessage message, const ServerMessageLog& log)
{
    return std::visit(
        [&log](auto& m) -> std::optional<FeedEvent> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, AlertRowWrapper>) {
                return FeedEvent::Row{std::move(m.row)};
            } else if constexpr (std::is_same_v<M, NewsContext>) {
                // Logged before the next statement, which moves `m` and its symbol away.
                quorvalin_common::log::debug(log.target, "{}{}", log.news_prefix, m.symbol);
                return FeedEvent::News{std::move(m)};
            } else if constexpr (std::is_same_v<M, ServerMessage::Status>) {
                quorvalin_common::log::debug(log.target, "{}{}", log.status_prefix, m.connected);
                if (m.connected) {
                    return FeedEvent::Connected{};
                }
                return FeedEvent::Disconnected{};
            } else {
                // An alternative added to the payload stops the build here instead of being taken
                // for a Ping.
                static_assert(std::is_same_v<M, ServerMessage::Ping>);
                return std::nullopt;
            }
        },
        message.payload);
}

} // namespace pelloran_core
