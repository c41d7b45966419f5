#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "pelloran_core/consumer_task.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "quorvalin_common/consumer_queue_settings.hpp"
#include "quorvalin_common/delivery_stream.hpp"
#include "quorvalin_common/rabbitmq_pool.hpp"
#include "quorvalin_common/rabbitmq_result.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

inline constexpr std::string_view consumer_log_target = "pelloran_core::consumer";

// The binding of the consumer queue is checked and repaired this often, the first time at once.
// The broker tells a consumer nothing when the exchange goes with the queue's binding, and an
// exchange declared again drops every alert until the check binds the queue again: the period
// is what a trader can lose. A check that finds the binding in place costs two round trips
// (channel.open, then the idempotent queue.bind; the channel's close is not waited for), under
// a millisecond against a broker on the same machine (0.7 ms median, 0.9 ms at the 90th
// percentile).
inline constexpr std::chrono::seconds binding_maintenance_period{30};

// "5 minutes", "30 seconds", "1 second", "1500 milliseconds": the period as the log states it.
std::string period_text(std::chrono::steady_clock::duration period);

// The queue arguments every copy of the program asks for, so that copies agree and a restart
// finds its own queue again: idle expiry 120 s, DLQ TTL 60 s, message TTL 5 s, ten candidates.
quorvalin_common::ConsumerQueueSettings alert_consumer_queue_settings();

// The waits of the broker consumer and the lifetimes of its queues; tests shorten them.
struct AlertConsumerOptions {
    std::chrono::steady_clock::duration reconnect_pause = pelloran_core::reconnect_pause;
    // Each connect of the broker pool that `create` makes (TCP, TLS, the AMQP handshake), the
    // first and every reconnect.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
    std::chrono::steady_clock::duration binding_maintenance_period =
        pelloran_core::binding_maintenance_period;
    quorvalin_common::ConsumerQueueSettings queue_settings = alert_consumer_queue_settings();
};

// Takes evaluated alerts from the broker: settles once per run on a consumer queue of its own
// bound to the fanout exchange of evaluated alerts, keeps that binding repaired in a detached
// task, and consumes in sessions. Each delivery is handed to the main loop as
// FeedEvent::Evaluated and acknowledged after the hand-over; a body that is not an evaluated
// alert is rejected without requeue (the broker dead-letters it). A failed session is followed
// by a new one on a fresh channel after the reconnect pause, until the shutdown signal is set.
class AlertConsumer {
public:
    using Options = AlertConsumerOptions;

    // Connects the broker pool (the URL, one channel slot). Fails with "Failed to create
    // RabbitMQ pool" over the pool's error.
    static boost::asio::awaitable<quorvalin_common::Result<AlertConsumer>>
    create(std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count);

    // The same, given up as soon as a stop is requested, so that Ctrl+C during a hanging
    // connect ends the program normally: nothing then, and no error. A connect still under way
    // finishes in the background and its connection is released.
    static boost::asio::awaitable<quorvalin_common::Result<std::optional<AlertConsumer>>>
    create(std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
           ShutdownReceiver& shutdown, Options timing = {});

    // Over a pool that is already connected.
    AlertConsumer(std::shared_ptr<quorvalin_common::RabbitMQPool> pool, std::string exchange,
                  std::string name, std::uint16_t prefetch_count, Options timing = {});

    // "pelloran-{name}": the base of the candidate queue names and the tag of every consume.
    std::string queue_base_name() const;

    const std::string& exchange() const noexcept { return exchange_; }
    const std::string& name() const noexcept { return name_; }
    std::uint16_t prefetch_count() const noexcept { return prefetch_count_; }
    const std::shared_ptr<quorvalin_common::RabbitMQPool>& pool() const noexcept { return pool_; }
    const Options& timing() const noexcept { return timing_; }

    // Selects the consumer queue, starts the binding maintenance, then runs sessions until the
    // shutdown signal is set (success). Fails only when the consumer queue cannot be set up:
    // "Failed to setup fanout consumer queue" over the broker's error, also logged as an error,
    // since the program then has no feed at all.
    boost::asio::awaitable<quorvalin_common::Result<void>> run(FeedSender feed_tx,
                                                               ShutdownReceiver shutdown_rx) const;

    // A fresh channel with the prefetch set and a consumer started on `queue`.
    boost::asio::awaitable<quorvalin_common::RabbitMQResult<quorvalin_common::DeliveryStream>>
    connect_and_consume(std::string queue, std::string consumer_tag) const;

    // Spawns the detached task that checks and repairs the binding of `queue` at once and then
    // every maintenance period, for as long as the runtime runs; returns at once.
    void start_binding_maintenance(const boost::asio::any_io_executor& executor, std::string queue) const;

private:
    std::string exchange_;
    std::string name_;
    std::shared_ptr<quorvalin_common::RabbitMQPool> pool_;
    std::uint16_t prefetch_count_;
    Options timing_;
};

// The body of the consumer task that the start-up spawns; it yields the outcome of `run`.
inline constexpr auto* rabbitmq_consumer_task = &consumer_task<AlertConsumer>;

// The body of the maintenance task; never returns on its own. A queue it re-creates gets the
// arguments of `settings`, as the queue selection declared it.
boost::asio::awaitable<void>
binding_maintenance_task(std::shared_ptr<quorvalin_common::RabbitMQPool> pool, std::string queue,
                         std::string exchange,
                         std::chrono::steady_clock::duration period = binding_maintenance_period,
                         quorvalin_common::ConsumerQueueSettings settings = alert_consumer_queue_settings());

} // namespace pelloran_core
