#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvalin_common/amqp_arguments.hpp"
#include "quorvalin_common/async_shared_mutex.hpp"
#include "quorvalin_common/consumer_queue_settings.hpp"
#include "quorvalin_common/delivery_stream.hpp"
#include "quorvalin_common/rabbitmq_channel.hpp"
#include "quorvalin_common/rabbitmq_channel_slot.hpp"
#include "quorvalin_common/rabbitmq_pool_config.hpp"
#include "quorvalin_common/rabbitmq_result.hpp"

namespace quorvalin_common {

namespace detail {
class AmqpConnection;
struct QueueWording;
enum class Presence;
} // namespace detail

// The program's one broker connection, a fixed number of channel slots on it and a
// round-robin counter over the slots. Shared by reference counting; every operation takes a
// channel of its own and releases it (closing it on the broker) when it returns. The pool
// reconnects only on demand, inside create_channel. Failures are RabbitMQError values; the
// pool logs its successes and recoveries under "quorvalin_common::rabbitmq" and leaves the
// failures to its callers.
class RabbitMQPool {
public:
    ~RabbitMQPool();
    RabbitMQPool(const RabbitMQPool&) = delete;
    RabbitMQPool& operator=(const RabbitMQPool&) = delete;

    // Connects and opens the slots; either a complete pool or an error. A pool_size of 0 is
    // refused.
    static boost::asio::awaitable<RabbitMQResult<std::shared_ptr<RabbitMQPool>>>
    create(RabbitMQPoolConfig config);

    // A new channel on the current connection, reconnecting first when it is found dead.
    boost::asio::awaitable<RabbitMQResult<RabbitMQChannel>> create_channel();
    // Takes the next slot in turn, replaces its channel when it is closed, then hands out a
    // new channel from create_channel (never the slot's own).
    boost::asio::awaitable<RabbitMQResult<RabbitMQChannel>> get_channel();

    // A durable fanout exchange of that name.
    boost::asio::awaitable<RabbitMQResult<>> declare_fanout_exchange(std::string exchange);
    // Binds the queue with routing key "" to an exchange of KNOWN_EXCHANGES, declaring the
    // exchange first.
    boost::asio::awaitable<RabbitMQResult<>> bind_queue(std::string queue, std::string exchange);

    // The consumer queue (dead-lettering to `dlq` through the default exchange, message TTL,
    // optional expiry) and its dead-letter queue (TTL, optional expiry); a queue the broker
    // holds with other arguments is deleted and declared again.
    boost::asio::awaitable<RabbitMQResult<>>
    declare_queue_with_dlq(std::string queue, std::string dlq, std::uint64_t message_ttl_ms,
                           std::uint64_t dlq_ttl_ms, std::optional<std::uint64_t> queue_expires_ms);

    // Declares the dead-letter queue again with the arguments declare_queue_with_dlq gives it,
    // which renews its idle expiry (nothing consumes from it). It never migrates: a DLQ held
    // with other arguments is left as it is, with the bodies it holds.
    boost::asio::awaitable<RabbitMQResult<>>
    renew_dead_letter_queue(std::string dlq, std::uint64_t dlq_ttl_ms,
                            std::optional<std::uint64_t> queue_expires_ms);

    // Binds the queue again; when the broker reports the queue or the exchange missing, it is
    // re-created first, the queue and its DLQ with the arguments of `settings` as the queue
    // selection declares them, so that a repaired queue is never migrated later.
    boost::asio::awaitable<RabbitMQResult<>>
    verify_and_repair_binding(std::string queue, std::string exchange, ConsumerQueueSettings settings);
    // The repair's declaration of the queue and its DLQ ("{queue}.dlq").
    boost::asio::awaitable<RabbitMQResult<>> recreate_queue_with_dlq(std::string queue, std::string dlq,
                                                                     ConsumerQueueSettings settings);

    // Sets the prefetch on the channel and starts a consumer (acknowledgements required); a
    // body above `max_body_bytes` comes without it (see DeliveryStream).
    boost::asio::awaitable<RabbitMQResult<DeliveryStream>>
    start_consuming(RabbitMQChannel channel, std::string queue, std::string consumer_tag,
                    std::uint16_t prefetch_count, std::size_t max_body_bytes = SIZE_MAX);

    // Settles on the first candidate queue "{exchange}.{base}", "{exchange}.{base}-1", ...
    // that has no consumer or does not exist, declares it with its dead-letter queue and binds
    // it to the exchange. Yields the queue's name.
    boost::asio::awaitable<RabbitMQResult<std::string>>
    setup_fanout_consumer_queue(std::string exchange, std::string base_name, ConsumerQueueSettings settings);

    const RabbitMQPoolConfig& config() const { return config_; }
    std::size_t pool_size() const { return channels_.size(); }

private:
    RabbitMQPool(RabbitMQPoolConfig config, std::shared_ptr<detail::AmqpConnection> connection);

    // The consumer queue on a channel of get_channel, then its DLQ on a fresh channel.
    boost::asio::awaitable<RabbitMQResult<>> declare_queue_pair(std::string queue, std::string dlq,
                                                                std::uint64_t message_ttl_ms,
                                                                std::uint64_t dlq_ttl_ms,
                                                                std::optional<std::uint64_t> queue_expires_ms,
                                                                const detail::QueueWording& queue_wording);
    // Declares `queue` with `arguments` on `channel`. When the broker refuses them and a look
    // shows the queue exists, it is deleted and declared again on a fresh channel (the
    // migration); `shown_ttl_ms` goes into the log lines.
    boost::asio::awaitable<RabbitMQResult<>> declare_migrating(RabbitMQChannel channel, std::string queue,
                                                               AmqpArguments arguments,
                                                               const detail::QueueWording& wording,
                                                               std::uint64_t shown_ttl_ms);
    // Whether the broker holds a queue or an exchange of that name, each looked at passively on
    // a channel of its own.
    boost::asio::awaitable<detail::Presence> queue_presence(std::string queue);
    boost::asio::awaitable<detail::Presence> exchange_presence(std::string exchange);

    RabbitMQPoolConfig config_;
    std::vector<std::unique_ptr<ChannelSlot>> channels_;
    AsyncSharedMutex connection_lock_;
    std::shared_ptr<detail::AmqpConnection> broker_connection_;
    std::atomic<std::size_t> next_channel_{0};
};

} // namespace quorvalin_common
