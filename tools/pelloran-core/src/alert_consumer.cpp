#include "pelloran_core/alert_consumer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pelloran_core/channel.hpp"
#include "pelloran_core/feed_message_limit.hpp"
#include "pelloran_core/reconnect_loop.hpp"
#include "quorvalin_common/common_error.hpp"
#include "quorvalin_common/evaluated_alert.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/rabbitmq_pool_config.hpp"

namespace pelloran_core {

namespace asio = boost::asio;
namespace log = quorvalin_common::log;
using quorvalin_common::CommonError;
using quorvalin_common::DeliveryStream;
using quorvalin_common::Error;
using quorvalin_common::fail;
using quorvalin_common::RabbitMQPool;
using quorvalin_common::RabbitMQResult;
using quorvalin_common::Result;

namespace {

constexpr std::string_view target = consumer_log_target;

// Waits for `work` or for a stop, whichever comes first: nothing on a stop. A stop cancels the
// broker call: the client gives up a waiting connect or call at once and lets it end in the
// background (bounded by the pool's time limits), so a broker that stopped answering never
// holds up the stop.
template <class T>
asio::awaitable<std::optional<T>> until_stop(asio::awaitable<T> work, ShutdownReceiver& shutdown)
{
    if (shutdown.stop_requested()) {
        co_return std::nullopt;
    }
    using namespace asio::experimental::awaitable_operators;
    auto stopped = shutdown.wait_stop();
    auto race = std::move(work) || std::move(stopped);
    auto first = co_await std::move(race);
    if (first.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(first));
}

asio::awaitable<RabbitMQResult<std::string>> select_queue(std::shared_ptr<RabbitMQPool> pool,
                                                          std::string exchange, std::string base_name,
                                                          quorvalin_common::ConsumerQueueSettings settings)
{
    co_return co_await pool->setup_fanout_consumer_queue(std::move(exchange), std::move(base_name), settings);
}

asio::awaitable<RabbitMQResult<>> repair_binding(std::shared_ptr<RabbitMQPool> pool, std::string queue,
                                                 std::string exchange,
                                                 quorvalin_common::ConsumerQueueSettings settings)
{
    co_return co_await pool->verify_and_repair_binding(std::move(queue), std::move(exchange), settings);
}

asio::awaitable<Result<AlertConsumer>> connect(std::string url, std::string exchange, std::string name,
                                               std::uint16_t prefetch_count, AlertConsumerOptions timing)
{
    quorvalin_common::RabbitMQPoolConfig config;
    config.url = std::move(url);
    config.pool_size = 1;
    config.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timing.connect_limit);
    auto pool = co_await RabbitMQPool::create(std::move(config));
    if (!pool) {
        co_return fail(pool.error().to_error().context("Failed to create RabbitMQ pool"));
    }
    co_return AlertConsumer(std::move(*pool), std::move(exchange), std::move(name), prefetch_count, timing);
}

// How a session failed; each way has its own report (see `SessionReport`).
struct SessionFailure {
    enum class Kind {
        connect,        // no channel, or the prefetch or the consume was refused
        consumer_error, // the channel or the connection went away under the consumer
        stream_ended,   // the broker cancelled the consumer
    };
    Kind kind = Kind::connect;
    std::string text;           // the error's display text
    bool queue_missing = false; // the consume was refused because the queue is gone

    const std::string& message() const { return text; }
};

// Success: the session ended on a stop.
using SessionOutcome = quorvalin_common::Result<void, SessionFailure>;

// Each delivery is read, handed over and acknowledged on the broker connection's own thread,
// where the acknowledgement is a direct call: a hand-over to another thread and back for every
// acknowledgement would cap the feed at one such round trip per alert, whatever the prefetch.
// What has to wait is left to the session: an alert that finds the feed channel full is held,
// the session waits for room (watching the stop), and the next dispatch acknowledges it first.
//
// The session's feed sender and shutdown receiver are lent, not shared: the session takes them
// back before it ends, so a connection thread that is held up by a silent broker never keeps
// the feed channel open or touches a session that has gone.
class DeliveryHandover final : public quorvalin_common::InlineDeliveryHandler {
public:
    DeliveryHandover(FeedSender& feed_tx, ShutdownReceiver& shutdown)
        : feed_tx_(&feed_tx), shutdown_(&shutdown)
    {
    }

    quorvalin_common::DispatchVerdict handle(const quorvalin_common::InlineDelivery& delivery) override
    {
        using quorvalin_common::DispatchVerdict;
        std::unique_lock lock(mutex_);
        // A delivery that is already waiting is not taken once a stop has been requested; the
        // broker requeues it with the channel.
        if (feed_tx_ == nullptr || shutdown_->stop_requested()) {
            return DispatchVerdict::stop;
        }
        if (held_ && held_->delivery_tag == delivery.delivery_tag()) {
            if (!held_->handed) {
                return DispatchVerdict::hold;
            }
            held_.reset();
            lock.unlock();
            acknowledge(delivery);
            return DispatchVerdict::done;
        }
        held_.reset();
        lock.unlock();

        // Without requeue, so the broker moves the body to the dead-letter queue instead of
        // handing it back for ever. A failure shows again as the end of the channel.
        if (delivery.body_dropped()) {
            log::feed_error(target, "Failed to parse evaluated alert: {}",
                            fmt::format("message body of {} bytes exceeds the limit of {} bytes",
                                        delivery.body_size(), max_feed_message_bytes));
            (void)delivery.nack(false);
            return DispatchVerdict::done;
        }
        auto alert = quorvalin_common::parse_evaluated_alert(delivery.body());
        if (!alert) {
            log::feed_error(target, "Failed to parse evaluated alert: {}", alert.error().text());
            (void)delivery.nack(false);
            return DispatchVerdict::done;
        }
        FeedEvent event(FeedEvent::Evaluated{std::move(*alert)});
        lock.lock();
        if (feed_tx_ == nullptr) {
            return DispatchVerdict::stop;
        }
        // Acknowledged only once handed over, so the prefetch limit is what holds the broker
        // back while the screen is behind. A channel whose receiver is gone drops the event;
        // the delivery is still acknowledged.
        if (feed_tx_->try_send(event) == TrySend::full) {
            held_.emplace(Held{delivery.delivery_tag(), std::move(event), false});
            return DispatchVerdict::hold;
        }
        lock.unlock();
        acknowledge(delivery);
        return DispatchVerdict::done;
    }

    // The alert that found the channel full, for the session to hand over.
    std::optional<FeedEvent> take_held()
    {
        std::lock_guard lock(mutex_);
        if (!held_ || !held_->event) {
            return std::nullopt;
        }
        std::optional<FeedEvent> event = std::move(held_->event);
        held_->event.reset();
        return event;
    }

    // The held alert is in the channel (or the channel is gone): its delivery can be
    // acknowledged when the dispatch resumes.
    void held_handed_over()
    {
        std::lock_guard lock(mutex_);
        if (held_) {
            held_->handed = true;
        }
    }

    // Takes the lent ends back; the handler stops every dispatch from now on.
    void detach()
    {
        std::lock_guard lock(mutex_);
        feed_tx_ = nullptr;
        shutdown_ = nullptr;
    }

private:
    struct Held {
        std::uint64_t delivery_tag = 0;
        std::optional<FeedEvent> event;
        bool handed = false;
    };

    static void acknowledge(const quorvalin_common::InlineDelivery& delivery)
    {
        if (auto acked = delivery.ack(); !acked) {
            log::error(target, "Failed to ack message: {}", acked.error().message());
        }
    }

    std::mutex mutex_;
    FeedSender* feed_tx_;
    ShutdownReceiver* shutdown_;
    std::optional<Held> held_;
};

// One session's deliveries, until the stream fails or ends (the caller pauses and reconnects)
// or a stop is requested.
class DeliveryLoop {
public:
    DeliveryLoop(DeliveryStream& deliveries, FeedSender& feed_tx, ShutdownReceiver& shutdown)
        : deliveries_(deliveries), feed_tx_(feed_tx), shutdown_(shutdown),
          handover_(std::make_shared<DeliveryHandover>(feed_tx, shutdown))
    {
    }
    ~DeliveryLoop() { handover_->detach(); }
    DeliveryLoop(const DeliveryLoop&) = delete;
    DeliveryLoop& operator=(const DeliveryLoop&) = delete;

    asio::awaitable<SessionOutcome> run()
    {
        using namespace asio::experimental::awaitable_operators;
        using Kind = quorvalin_common::DispatchEnd::Kind;
        for (;;) {
            // A stop is looked for first on every wake-up (the handler does the same before every
            // delivery).
            if (shutdown_.stop_requested()) {
                co_return stopped();
            }
            auto woken = co_await (shutdown_.wait_stop() || deliveries_.dispatch(handover_));
            if (woken.index() == 0) {
                co_return stopped();
            }
            quorvalin_common::DispatchEnd end = std::move(std::get<1>(woken));
            switch (end.kind) {
            case Kind::held: {
                // The feed channel is full: the broker's deliveries wait in the client (no more
                // than the prefetch) while the connection's thread goes on serving heartbeats
                // and other channels.
                std::optional<FeedEvent> event = handover_->take_held();
                if (event) {
                    const SendOutcome sent = co_await feed_tx_.send(std::move(*event), shutdown_);
                    if (sent == SendOutcome::stopped) {
                        co_return stopped();
                    }
                }
                handover_->held_handed_over();
                continue;
            }
            case Kind::stopped:
            case Kind::given_up: continue;
            case Kind::ended:
                co_return quorvalin_common::fail(
                    SessionFailure{SessionFailure::Kind::stream_ended, {}, false});
            case Kind::failed:
                co_return quorvalin_common::fail(
                    SessionFailure{SessionFailure::Kind::consumer_error,
                                   end.error ? end.error->message() : std::string(), false});
            }
        }
    }

private:
    SessionOutcome stopped()
    {
        handover_->detach();
        log::info(target, "Shutdown signal received");
        return {};
    }

    DeliveryStream& deliveries_;
    FeedSender& feed_tx_;
    ShutdownReceiver& shutdown_;
    std::shared_ptr<DeliveryHandover> handover_;
};

// The consume was refused because the queue is gone (a broker restart, an idle expiry).
bool consumed_queue_missing(const CommonError& error)
{
    return quorvalin_common::refused(error.broker_reply(), quorvalin_common::amqp_reply_code::not_found,
                                     quorvalin_common::amqp_method::basic_consume);
}

// Nothing consumes from the dead-letter queue, so the broker would delete it once its idle
// expiry has passed, and drop every body rejected after that. Declaring it again renews the
// expiry: at half of it, for as long as this consumer runs, so it expires only once no copy of
// the program has renewed it for a whole expiry. A failure is retried at the next renewal.
asio::awaitable<void> renew_dlq_lease(std::shared_ptr<RabbitMQPool> pool, std::string dlq,
                                      quorvalin_common::ConsumerQueueSettings settings)
{
    const auto period = std::max<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(*settings.queue_expires_ms / 2), std::chrono::milliseconds(1));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        deadline += period;
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        auto renewing = pool->renew_dead_letter_queue(dlq, settings.dlq_ttl_ms, settings.queue_expires_ms);
        auto renewed = co_await std::move(renewing);
        if (!renewed) {
            log::warn(target, "Failed to renew the lease of DLQ {}, retrying in {} ms: {}", dlq,
                      std::chrono::duration_cast<std::chrono::milliseconds>(period).count(),
                      quorvalin_common::common_error_text(renewed.error()));
        }
        // A renewal that overran its turn is followed by the next one at once, not by a burst.
        deadline = std::max(deadline, std::chrono::steady_clock::now() - period);
    }
}

} // namespace

std::string period_text(std::chrono::steady_clock::duration period)
{
    using namespace std::chrono;
    const auto unit = [](auto count, std::string_view name) {
        return fmt::format("{} {}{}", count, name, count == 1 ? "" : "s");
    };
    if (period >= minutes(1) && period % minutes(1) == steady_clock::duration::zero()) {
        return unit(duration_cast<minutes>(period).count(), "minute");
    }
    if (period >= seconds(1) && period % seconds(1) == steady_clock::duration::zero()) {
        return unit(duration_cast<seconds>(period).count(), "second");
    }
    return unit(duration_cast<milliseconds>(period).count(), "millisecond");
}

quorvalin_common::ConsumerQueueSettings alert_consumer_queue_settings()
{
    quorvalin_common::ConsumerQueueSettings settings;
    settings.queue_expires_ms = 120000;
    settings.dlq_ttl_ms = 60000;
    settings.message_ttl_ms = 5000;
    settings.max_queue_attempts = 10;
    return settings;
}

AlertConsumer::AlertConsumer(std::shared_ptr<RabbitMQPool> pool, std::string exchange, std::string name,
                             std::uint16_t prefetch_count, Options timing)
    : exchange_(std::move(exchange)), name_(std::move(name)), pool_(std::move(pool)),
      prefetch_count_(prefetch_count), timing_(timing)
{
}

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string url, std::string exchange,
                                                             std::string name, std::uint16_t prefetch_count)
{
    auto connecting =
        connect(std::move(url), std::move(exchange), std::move(name), prefetch_count, Options{});
    co_return co_await std::move(connecting);
}

asio::awaitable<Result<std::optional<AlertConsumer>>>
AlertConsumer::create(std::string url, std::string exchange, std::string name, std::uint16_t prefetch_count,
                      ShutdownReceiver& shutdown, Options timing)
{
    auto connecting = connect(std::move(url), std::move(exchange), std::move(name), prefetch_count, timing);
    auto connected = co_await until_stop(std::move(connecting), shutdown);
    if (!connected) {
        co_return std::optional<AlertConsumer>();
    }
    if (!*connected) {
        co_return fail(std::move(*connected).error());
    }
    co_return std::optional<AlertConsumer>(std::move(**connected));
}

std::string AlertConsumer::queue_base_name() const
{
    return "pelloran-" + name_;
}

asio::awaitable<RabbitMQResult<DeliveryStream>>
AlertConsumer::connect_and_consume(std::string queue, std::string consumer_tag) const
{
    // A fresh channel for every session: a slot's channel may be the one that just broke.
    auto channel = co_await pool_->create_channel();
    if (!channel) {
        co_return fail(std::move(channel).error());
    }
    co_return co_await pool_->start_consuming(std::move(*channel), std::move(queue), std::move(consumer_tag),
                                              prefetch_count_, max_feed_message_bytes);
}

void AlertConsumer::start_binding_maintenance(const asio::any_io_executor& executor, std::string queue) const
{
    asio::co_spawn(asio::make_strand(executor),
                   binding_maintenance_task(pool_, std::move(queue), exchange_,
                                            timing_.binding_maintenance_period, timing_.queue_settings),
                   asio::detached);
    log::info(target, "Started periodic binding maintenance task (every {})",
              period_text(timing_.binding_maintenance_period));
}

namespace {

constexpr ReconnectLoopTexts broker_loop_texts{target,
                                               "Shutdown requested, stopping consumer",
                                               {} /* see SessionReport */,
                                               "Reconnecting to RabbitMQ..."};

// One session on the chosen queue, from the consume to its end.
asio::awaitable<SessionOutcome> session(const AlertConsumer& consumer, const std::string& queue,
                                        FeedSender& feed_tx, ShutdownReceiver& shutdown)
{
    auto opening = consumer.connect_and_consume(queue, consumer.queue_base_name());
    auto opened = co_await until_stop(std::move(opening), shutdown);
    if (!opened) {
        log::info(target, "Shutdown requested, stopping consumer");
        co_return SessionOutcome{};
    }
    if (!*opened) {
        co_return quorvalin_common::fail(SessionFailure{SessionFailure::Kind::connect,
                                                        quorvalin_common::common_error_text(opened->error()),
                                                        consumed_queue_missing(opened->error())});
    }
    DeliveryStream deliveries = std::move(**opened);
    opened.reset();
    FeedEvent connected(FeedEvent::Connected{});
    const SendOutcome sent = co_await feed_tx.send(std::move(connected), shutdown);
    if (sent == SendOutcome::stopped) {
        co_return SessionOutcome{};
    }
    log::info(target, "Connected to RabbitMQ, consuming from {}", queue);
    DeliveryLoop loop(deliveries, feed_tx, shutdown);
    co_return co_await loop.run();
}

// Reports a failed session: its log line, and the `Failed` event for an error. A consume
// refused because the queue is gone is repaired at once.
class SessionReport {
public:
    SessionReport(const AlertConsumer& consumer, const std::string& queue, FeedSender& feed_tx,
                  ShutdownReceiver& shutdown)
        : consumer_(consumer), queue_(queue), feed_tx_(feed_tx), shutdown_(shutdown)
    {
    }

    asio::awaitable<AfterFailure> operator()(const SessionFailure& failure)
    {
        const bool retried_at_once = retried_at_once_;
        retried_at_once_ = false;
        switch (failure.kind) {
        case SessionFailure::Kind::stream_ended:
            log::warn(target, "Consumer stream ended");
            co_return AfterFailure::pause;
        case SessionFailure::Kind::consumer_error:
            log::error(target, "Consumer error: {}", failure.text);
            if (co_await hand_over_failed(failure.text) == SendOutcome::stopped) {
                log::info(target, "Shutdown signal received");
                co_return AfterFailure::stopped;
            }
            co_return AfterFailure::pause;
        case SessionFailure::Kind::connect: break;
        }
        log::error(target, "Failed to connect consumer: {}", failure.text);
        if (co_await hand_over_failed(failure.text) == SendOutcome::stopped) {
            co_return AfterFailure::stopped;
        }
        if (!failure.queue_missing) {
            co_return AfterFailure::pause;
        }
        // The queue is gone (a broker restart, an idle expiry): while it is missing the fanout
        // exchange drops every alert, so repair now instead of at the next maintenance tick up
        // to a whole period away, and consume again at once; only once in a row, so a repair
        // that does not hold cannot spin.
        auto repairing =
            repair_binding(consumer_.pool(), queue_, consumer_.exchange(), consumer_.timing().queue_settings);
        auto repaired = co_await until_stop(std::move(repairing), shutdown_);
        if (!repaired) {
            co_return AfterFailure::stopped;
        }
        if (!*repaired) {
            log::warn(target, "Failed to verify binding {} -> {}: {}", queue_, consumer_.exchange(),
                      quorvalin_common::common_error_text(repaired->error()));
            co_return AfterFailure::pause;
        }
        if (retried_at_once) {
            co_return AfterFailure::pause;
        }
        retried_at_once_ = true;
        co_return AfterFailure::retry_at_once;
    }

private:
    asio::awaitable<SendOutcome> hand_over_failed(const std::string& text)
    {
        FeedEvent failed(FeedEvent::Failed{text});
        co_return co_await feed_tx_.send(std::move(failed), shutdown_);
    }

    const AlertConsumer& consumer_;
    const std::string& queue_;
    FeedSender& feed_tx_;
    ShutdownReceiver& shutdown_;
    // The session that just failed was started at once after a repair.
    bool retried_at_once_ = false;
};

// The sessions on the chosen queue, one after another, until a stop.
asio::awaitable<void> sessions(const AlertConsumer& consumer, const std::string& queue, FeedSender& feed_tx,
                               ShutdownReceiver& shutdown)
{
    auto one_session = [&] { return session(consumer, queue, feed_tx, shutdown); };
    SessionReport report(consumer, queue, feed_tx, shutdown);
    auto reporting = [&](const SessionFailure& failure) { return report(failure); };
    co_await run_reconnect_loop(one_session, feed_tx, shutdown, consumer.timing().reconnect_pause,
                                broker_loop_texts, reporting);
}

asio::awaitable<Result<void>> reconnect_loop(const AlertConsumer& consumer, FeedSender& feed_tx,
                                             ShutdownReceiver& shutdown)
{
    const std::string base_name = consumer.queue_base_name();
    const quorvalin_common::ConsumerQueueSettings settings = consumer.timing().queue_settings;

    // The selection is raced against a stop as well: with a broker that stops answering it
    // could otherwise hold the program's end for the length of several broker time-outs.
    auto selecting = select_queue(consumer.pool(), consumer.exchange(), base_name, settings);
    auto selected = co_await until_stop(std::move(selecting), shutdown);
    if (!selected) {
        log::info(target, "Shutdown requested, stopping consumer");
        co_return Result<void>{};
    }
    if (!*selected) {
        Error error = selected->error().to_error().context("Failed to setup fanout consumer queue");
        // Without a queue there is no feed at all: say so, rather than stop quietly.
        log::error(target, "Failed to setup fanout consumer queue: {}",
                   quorvalin_common::common_error_text(selected->error()));
        co_return fail(std::move(error));
    }
    const std::string queue = std::move(**selected);
    log::info(target, "Consuming from queue: {}", queue);
    consumer.start_binding_maintenance(co_await asio::this_coro::executor, queue);

    auto running = sessions(consumer, queue, feed_tx, shutdown);
    if (!settings.queue_expires_ms) {
        co_await std::move(running);
        co_return Result<void>{};
    }
    // The lease lives exactly as long as the sessions: once this copy stops, the DLQ expires on
    // its own unless another copy renews it.
    using namespace asio::experimental::awaitable_operators;
    auto leasing = renew_dlq_lease(consumer.pool(), queue + ".dlq", settings);
    (void)co_await (std::move(running) || std::move(leasing));
    co_return Result<void>{};
}

} // namespace

asio::awaitable<Result<void>> AlertConsumer::run(FeedSender feed_tx, ShutdownReceiver shutdown_rx) const
{
    // The loop's races complete from the broker client's thread and the main program's: one
    // strand keeps the consumer's own steps in order.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto loop = reconnect_loop(*this, feed_tx, shutdown_rx);
    auto outcome = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
    co_return outcome;
}

asio::awaitable<void> binding_maintenance_task(std::shared_ptr<RabbitMQPool> pool, std::string queue,
                                               std::string exchange,
                                               std::chrono::steady_clock::duration period,
                                               quorvalin_common::ConsumerQueueSettings settings)
{
    if (period <= std::chrono::steady_clock::duration::zero()) {
        period = std::chrono::milliseconds(1);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
        // Ticks stay on the grid counted from the first one; a verification that overran a tick
        // is followed by one tick at once, not by a burst of the missed ones.
        const auto now = std::chrono::steady_clock::now();
        deadline = now + period - (now - deadline) % period;
        auto verifying = pool->verify_and_repair_binding(queue, exchange, settings);
        auto verified = co_await std::move(verifying);
        if (!verified) {
            log::warn(target, "Failed to verify binding {} -> {}: {}", queue, exchange,
                      quorvalin_common::common_error_text(verified.error()));
        }
    }
}

} // namespace pelloran_core
