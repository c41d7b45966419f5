#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvalin_common/amqp_arguments.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

namespace detail {
class ChannelState;
}

class DeliveryStream;

struct ExchangeDeclareFlags {
    bool passive = false;
    bool durable = true;
    bool auto_delete = false;
    bool internal = false;
};

struct QueueDeclareFlags {
    bool passive = false;
    bool durable = false;
    bool exclusive = false;
    bool auto_delete = false;
};

struct QueueDeclareOk {
    std::uint32_t message_count = 0;
    std::uint32_t consumer_count = 0;
};

struct QueueDeleteFlags {
    bool if_unused = false;
    bool if_empty = false;
};

struct ConsumeFlags {
    bool no_local = false;
    bool no_ack = false;
    bool exclusive = false;
};

// One AMQP channel on a broker connection. Copies share the channel; when the last copy is
// released while the channel is still open, the channel is closed on the broker (reply code
// 200). Every method runs on the connection's I/O thread, waits for the broker's reply (no-wait
// is never used) and fails with an AmqpError: the client's error text, which holds the broker's
// reply code and reply text when the broker refused (a refusal also closes the channel), and
// the refusal's reply code, class and method as numbers. A channel whose connection died fails
// every call at once. Every wait can be given up by cancelling it: a question to the broker is
// then not asked, while an acknowledgement, a rejection or a publish is still sent.
class RabbitMQChannel {
public:
    explicit RabbitMQChannel(std::shared_ptr<detail::ChannelState> state);

    // The client's local view: open until the broker or this program closed the channel or
    // the connection died. Nothing is sent to the broker.
    bool is_open() const;
    std::uint16_t number() const;

    boost::asio::awaitable<AmqpResult<void>> declare_exchange(std::string name, std::string type,
                                                              ExchangeDeclareFlags flags = {},
                                                              AmqpArguments arguments = {}) const;
    boost::asio::awaitable<AmqpResult<QueueDeclareOk>>
    declare_queue(std::string name, QueueDeclareFlags flags = {}, AmqpArguments arguments = {}) const;
    // Yields the number of messages deleted with the queue.
    boost::asio::awaitable<AmqpResult<std::uint32_t>> delete_queue(std::string name,
                                                                   QueueDeleteFlags flags = {}) const;
    boost::asio::awaitable<AmqpResult<void>> bind_queue(std::string queue, std::string exchange,
                                                        std::string routing_key = {},
                                                        AmqpArguments arguments = {}) const;
    boost::asio::awaitable<AmqpResult<void>> unbind_queue(std::string queue, std::string exchange,
                                                          std::string routing_key = {},
                                                          AmqpArguments arguments = {}) const;
    boost::asio::awaitable<AmqpResult<void>> delete_exchange(std::string name, bool if_unused = false) const;
    boost::asio::awaitable<AmqpResult<void>> set_qos(std::uint32_t prefetch_size,
                                                     std::uint16_t prefetch_count, bool global) const;
    // Starts a consumer; its deliveries arrive through the returned stream, which keeps this
    // channel open for as long as it is held. A body above `max_body_bytes` is dropped as it
    // arrives (see DeliveryStream).
    boost::asio::awaitable<AmqpResult<DeliveryStream>> consume(std::string queue, std::string consumer_tag,
                                                               ConsumeFlags flags = {},
                                                               AmqpArguments arguments = {},
                                                               std::size_t max_body_bytes = SIZE_MAX) const;
    // Completes once the client has sent the method.
    boost::asio::awaitable<AmqpResult<void>> ack(std::uint64_t delivery_tag, bool multiple) const;
    boost::asio::awaitable<AmqpResult<void>> nack(std::uint64_t delivery_tag, bool multiple,
                                                  bool requeue) const;
    boost::asio::awaitable<AmqpResult<void>> publish(std::string exchange, std::string routing_key,
                                                     std::string body) const;

    friend bool operator==(const RabbitMQChannel&, const RabbitMQChannel&) = default;

private:
    friend class DeliveryStream;
    std::shared_ptr<detail::ChannelState> state_;
};

} // namespace quorvalin_common
