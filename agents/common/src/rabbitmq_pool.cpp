/*
 * Keeps one broker connection with a fixed set of channel slots and hands out channels opened over
 * it. RabbitMQPool::create connects and fills the slots. After that, get_channel picks a slot in
 * turn, replaces its channel if that has closed, and returns a channel newly opened by
 * create_channel, which reconnects first when the connection is down. The callers share
 * broker_connection_ under connection_lock_, and each slot has a lock of its own. A slot's lock is
 * taken before connection_lock_, not after it.
 */
#include "quorvalin_common/rabbitmq_pool.hpp"

#include <functional>
#include <utility>

#include "amqp_connection.hpp"
#include "quorvalin_common/log.hpp"
#include "quorvalin_common/masked_url.hpp"
#include "rabbitmq_topology.hpp"

namespace quorvalin_common {

namespace asio = boost::asio;
using detail::rabbitmq_target;

namespace {

detail::ConnectionLimits limits_of(const RabbitMQPoolConfig& config)
{
    detail::ConnectionLimits limits;
    limits.connect_timeout = config.connect_timeout;
    limits.heartbeat = config.heartbeat;
    limits.rpc_timeout = config.operation_timeout;
    limits.close_timeout = config.close_timeout;
    return limits;
}

// Runs the open through AmqpConnection::call and gives the resulting ChannelState its own share of
// the connection, apart from the one the pool holds.
asio::awaitable<AmqpResult<RabbitMQChannel>> open_channel(std::shared_ptr<detail::AmqpConnection> connection)
{
    std::function<AmqpResult<detail::ChannelRef>(detail::Io&)> open = [](detail::Io& io) {
        return io.open_channel();
    };
    // A channel opened for a caller that gave up waiting is closed again at once.
    detail::CallOp<detail::ChannelRef>::Unclaimed close_unclaimed =
        [](detail::Io& io, AmqpResult<detail::ChannelRef>& opened) {
            if (opened) {
                io.close_channel(*opened);
            }
        };
    auto ref = co_await connection->call<detail::ChannelRef>(std::move(open), detail::WhenGivenUp::skip,
                                                             std::move(close_unclaimed));
    if (!ref) {
        co_return fail(std::move(ref).error());
    }
    co_return RabbitMQChannel(std::make_shared<detail::ChannelState>(std::move(connection), std::move(*ref)));
}

} // namespace

RabbitMQPool::RabbitMQPool(RabbitMQPoolConfig config, std::shared_ptr<detail::AmqpConnection> connection)
    : config_(std::move(config)), broker_connection_(std::move(connection))
{
}

RabbitMQPool::~RabbitMQPool()
{
    // The slots' channels go first, while their connection is still there to close them.
    channels_.clear();
}

asio::awaitable<RabbitMQResult<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(RabbitMQPoolConfig config)
{
    // With no slot, get_channel would have nothing to pick from.
    if (config.pool_size == 0) {
        co_return fail(
            CommonError::rabbitmq_error("Invalid pool size 0: the pool needs at least one channel slot"));
    }
    log::info(rabbitmq_target, "Connecting to RabbitMQ: {}", masked_url(config.url));
    auto connection = co_await detail::AmqpConnection::connect(config.url, limits_of(config));
    if (!connection) {
        co_return fail(
            CommonError::rabbitmq_error(fmt::format("Failed to connect: {}", connection.error().message())));
    }
    log::info(rabbitmq_target, "Connected to RabbitMQ");

    // config is moved from here, so the loop reads pool->config_. The connection is copied,
    // because the loop still opens channels over it.
    std::shared_ptr<RabbitMQPool> pool(new RabbitMQPool(std::move(config), *connection));
    for (std::size_t index = 0; index < pool->config_.pool_size; ++index) {
        // If one open fails, returning drops the local pool, and its destructor lets go of the
        // channels opened so far.
        auto channel = co_await open_channel(*connection);
        if (!channel) {
            co_return fail(CommonError::rabbitmq_error(
                fmt::format("Failed to create channel {}: {}", index, channel.error().message())));
        }
        log::debug(rabbitmq_target, "Created channel {}", index);
        pool->channels_.push_back(std::make_unique<ChannelSlot>(std::move(*channel)));
    }
    co_return pool;
}

// Opens a new channel for the caller. A dead connection is replaced once; if opening the channel
// then fails, the error goes back without another attempt.
asio::awaitable<RabbitMQResult<RabbitMQChannel>> RabbitMQPool::create_channel()
{
    // The read lock must be released before the write lock is asked for below, or this task would
    // wait for itself. Hence the inner block, and a flag that outlives it.
    bool healthy = false;
    {
        auto read = co_await connection_lock_.read();
        healthy = broker_connection_->is_open();
    }
    if (!healthy) {
        auto write = co_await connection_lock_.write();
        // Another task may have reconnected while this one waited for the lock.
        if (!broker_connection_->is_open()) {
            log::warn(rabbitmq_target, "RabbitMQ connection is dead, attempting to reconnect...");
            auto connection = co_await detail::AmqpConnection::connect(config_.url, limits_of(config_));
            if (!connection) {
                co_return fail(CommonError::rabbitmq_error(
                    fmt::format("Failed to reconnect to RabbitMQ: {}", connection.error().message())));
            }
            // Assigned only after a successful connect. On failure the closed connection stays in
            // place, and the next caller tries again.
            broker_connection_ = std::move(*connection);
            log::info(rabbitmq_target, "Successfully reconnected to RabbitMQ");
        }
    }
    // Held until the channel is open, so that no other task swaps broker_connection_ meanwhile.
    auto read = co_await connection_lock_.read();
    auto channel = co_await open_channel(broker_connection_);
    if (!channel) {
        co_return fail(CommonError::rabbitmq_error(
            fmt::format("Failed to create channel: {}", channel.error().message()), channel.error().reply()));
    }
    co_return std::move(*channel);
}

asio::awaitable<RabbitMQResult<RabbitMQChannel>> RabbitMQPool::get_channel()
{
    if (channels_.empty()) {
        co_return fail(CommonError::rabbitmq_error("The pool has no channel slot"));
    }
    // fetch_add returns the count before its increment, so tasks calling at once get different
    // counts. With 4 slots, counts 3, 4 and 5 pick slots 3, 0 and 1.
    const std::size_t index = next_channel_.fetch_add(1) % channels_.size();
    ChannelSlot& slot = *channels_[index];
    {
        auto read = co_await slot.lock.read();
        if (slot.channel.is_open()) {
            // The caller gets a new channel, not the slot's own. The slot's read lock is still
            // held here, which cannot deadlock with create_channel because that takes no slot
            // lock.
            co_return co_await create_channel();
        }
    }
    auto write = co_await slot.lock.write();
    // Another task may have replaced the channel while this one waited for the lock.
    if (slot.channel.is_open()) {
        co_return co_await create_channel();
    }
    // On failure the closed channel stays in the slot, so a later call that lands here tries the
    // replacement again.
    auto replacement = co_await create_channel();
    if (!replacement) {
        co_return fail(
            CommonError::rabbitmq_error(fmt::format("Failed to create replacement channel for slot {}: {}",
                                                    index, common_error_text(replacement.error()))));
    }
    log::warn(rabbitmq_target, "Replaced closed channel in pool slot {} with new channel", index);
    slot.channel = std::move(*replacement);
    // The replacement now belongs to the slot, so the caller needs another channel. If this open
    // fails, the slot still keeps its replacement.
    co_return co_await create_channel();
}

} // namespace quorvalin_common
