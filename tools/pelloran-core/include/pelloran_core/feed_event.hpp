#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/channel.hpp"
#include "pelloran_core/news_context.hpp"
#include "quorvalin_common/evaluated_alert.hpp"

namespace pelloran_core {

// What a feed consumer hands to the main loop. An event owns its payload and is moved along:
// into the feed channel by the consumer, out of it by the main loop.
struct FeedEvent {
    // An alert record read from a broker delivery; the main loop makes the display row.
    struct Evaluated {
        quorvalin_common::EvaluatedAlert alert;
    };
    // A display row exactly as the server sent it.
    struct Row {
        AlertRow row;
    };
    // A news summary for one symbol.
    struct News {
        NewsContext news;
    };
    // The consumer has a working connection to its feed.
    struct Connected {};
    // A connection ended, or the server reported that its upstream connection is down.
    struct Disconnected {};
    // The message of an error met by the broker consumer.
    struct Failed {
        std::string message;
    };

    using Variant = std::variant<Evaluated, Row, News, Connected, Disconnected, Failed>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> FeedEvent(T&& event) : value(std::forward<T>(event)) {}

    Variant value;
};

inline constexpr std::size_t feed_channel_capacity = 1000;

using FeedSender = ChannelSender<FeedEvent>;
using FeedReceiver = ChannelReceiver<FeedEvent>;

// The feed channel, bounded to `feed_channel_capacity` events.
inline std::pair<FeedSender, FeedReceiver> make_feed_channel()
{
    return make_channel<FeedEvent>(feed_channel_capacity);
}

} // namespace pelloran_core
