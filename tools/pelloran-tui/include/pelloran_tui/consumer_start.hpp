#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/alert_consumer.hpp"
#include "pelloran_core/channel.hpp"
#include "pelloran_core/config.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "pelloran_tui/connection_choice.hpp"
#include "quorvalin_common/error.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_tui {

// The handle of the one consumer task: its channel reports closed once the task has ended,
// however it ended. A task that ends because it could not do its job at all (the broker
// consumer's queue could not be set up) leaves its error in `failure` before it ends; read it
// only after `ended` has closed.
struct ConsumerTask {
    pelloran_core::ChannelReceiver<bool> ended;
    std::shared_ptr<std::optional<quorvalin_common::Error>> failure =
        std::make_shared<std::optional<quorvalin_common::Error>>();
};

// Builds the chosen consumer and spawns its task on `workers`; the task takes over the feed
// channel's sending end and the shutdown receiver. Fails when the consumer cannot be built.
// A stop requested while the broker consumer connects gives a task that has already ended.
// (The executor is taken by value: the coroutine keeps its parameters, not the caller's.)
boost::asio::awaitable<quorvalin_common::Result<ConsumerTask>> start_consumer(
    boost::asio::any_io_executor workers, FeedKind feed, const ResolvedConnection& connection,
    const pelloran_core::Config& config, pelloran_core::ChannelSender<pelloran_core::FeedEvent> feed_tx,
    pelloran_core::ShutdownReceiver shutdown_rx, pelloran_core::AlertConsumerOptions broker_timing);

} // namespace pelloran_tui
