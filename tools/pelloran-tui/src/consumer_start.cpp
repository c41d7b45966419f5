#include "pelloran_tui/consumer_start.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "pelloran_core/alert_consumer.hpp"
#include "pelloran_core/quic_consumer.hpp"
#include "pelloran_core/ws_consumer.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/masked_url.hpp"

namespace pelloran_tui {

namespace {

using FeedSender = pelloran_core::ChannelSender<pelloran_core::FeedEvent>;

// Spawns `task` and returns the handle whose channel closes when the task has ended: the
// completion handler holds the only sending end, and releases it once the task is done.
// `make_task` receives the handle's failure slot and returns the task's awaitable.
template <class MakeTask>
ConsumerTask spawn_consumer(const boost::asio::any_io_executor& executor, MakeTask make_task)
{
    auto [ended_tx, ended_rx] = pelloran_core::make_channel<bool>(1);
    ConsumerTask handle{std::move(ended_rx)};
    boost::asio::co_spawn(executor, make_task(handle.failure),
                          [ended = std::move(ended_tx)](std::exception_ptr) mutable {
                              // Releasing `ended` here tells the start-up the task is over.
                          });
    return handle;
}

// A broker consumer whose queue cannot be set up has logged the error already; it is kept so
// that the start-up reports it after the stop and exits with status 1: the program could not
// do its job.
boost::asio::awaitable<void>
run_rabbitmq_consumer(pelloran_core::AlertConsumer consumer, FeedSender feed_tx,
                      pelloran_core::ShutdownReceiver shutdown_rx,
                      std::shared_ptr<std::optional<quorvalin_common::Error>> failure)
{
    auto outcome = co_await pelloran_core::rabbitmq_consumer_task(std::move(consumer), std::move(feed_tx),
                                                                  std::move(shutdown_rx));
    if (!outcome) {
        *failure = std::move(outcome).error();
    }
}

} // namespace

boost::asio::awaitable<quorvalin_common::Result<ConsumerTask>>
start_consumer(boost::asio::any_io_executor workers, FeedKind feed, const ResolvedConnection& connection,
               const pelloran_core::Config& config, FeedSender feed_tx,
               pelloran_core::ShutdownReceiver shutdown_rx, pelloran_core::AlertConsumerOptions broker_timing)
{
    const auto& executor = workers;
    switch (feed) {
    case FeedKind::websocket: {
        pelloran_core::WsConsumer consumer(*connection.websocket_url);
        quorvalin_common::log::info("pelloran_tui", "Using WebSocket consumer");
        co_return spawn_consumer(executor, [&](auto) {
            return pelloran_core::ws_consumer_task(std::move(consumer), std::move(feed_tx),
                                                   std::move(shutdown_rx));
        });
    }
    case FeedKind::quic: {
        // The key goes along even when empty: the server decides what an empty key means.
        pelloran_core::QuicConsumer consumer(connection.quic_url, connection.api_key);
        quorvalin_common::log::info("pelloran_tui", "Using QUIC consumer ({})",
                                    quorvalin_common::masked_url(connection.quic_url));
        co_return spawn_consumer(executor, [&](auto) {
            return pelloran_core::quic_consumer_task(std::move(consumer), std::move(feed_tx),
                                                     std::move(shutdown_rx));
        });
    }
    case FeedKind::rabbitmq: {
        // The connect watches the shutdown signal, so Ctrl+C during a hanging connect stops the
        // program normally.
        auto creating = pelloran_core::AlertConsumer::create(
            config.rabbitmq.url, config.rabbitmq.alerts_exchange, "terminal", config.rabbitmq.prefetch_count,
            shutdown_rx, broker_timing);
        auto created = co_await std::move(creating);
        if (!created) {
            co_return quorvalin_common::fail(
                std::move(created).error().context("Failed to create alert consumer"));
        }
        if (!created->has_value()) {
            // Stopped while connecting: no task, and with `feed_tx` gone the main loop ends at once.
            auto [ended_tx, ended_rx] = pelloran_core::make_channel<bool>(1);
            co_return ConsumerTask{std::move(ended_rx)};
        }
        pelloran_core::AlertConsumer consumer = std::move(**created);
        quorvalin_common::log::info("pelloran_tui", "Consumer created for queue: {}",
                                    consumer.queue_base_name());
        co_return spawn_consumer(executor, [&](auto failure) {
            return run_rabbitmq_consumer(std::move(consumer), std::move(feed_tx), std::move(shutdown_rx),
                                         std::move(failure));
        });
    }
    }
    co_return quorvalin_common::fail("unknown feed");
}

} // namespace pelloran_tui
