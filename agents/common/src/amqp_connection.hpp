#pragma once

// The broker connection behind the pool: rabbitmq-c is synchronous and a connection must never
// be used from two threads, so each connection gets one I/O thread that owns it and every
// channel on it. Coroutines post operations to that thread and await their results; the thread
// also reads the broker's frames between operations (deliveries, a channel or connection
// closed by the broker), sends heartbeats and notices a silent broker. A consumer that must keep
// up with the broker has its deliveries handled on that thread too (a dispatch), so that each
// acknowledgement is a direct call rather than a round trip between threads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "amqp_io.hpp"
#include "amqp_operation.hpp"
#include "consumer_sink.hpp"
#include "field_table.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/delivery_stream.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common::detail {

namespace asio = boost::asio;

// The owner's handle on one broker connection and its I/O thread. Ops posted after the
// connection died fail at once with the reason it died.
class AmqpConnection {
public:
    static asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>> connect(std::string url,
                                                                                ConnectionLimits limits);

    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // The client's local view; nothing is sent.
    bool is_open() const;

    // Runs `fn` on the I/O thread. The wait can be given up (per-operation cancellation, so a
    // call can be raced against a stop): it then yields an error at once, and the call is
    // skipped or still sent as `given_up` says; an unclaimed result goes to `unclaimed`.
    template <class T>
    asio::awaitable<AmqpResult<T>> call(std::function<AmqpResult<T>(Io&)> fn,
                                        WhenGivenUp given_up = WhenGivenUp::skip,
                                        typename CallOp<T>::Unclaimed unclaimed = nullptr)
    {
        return call_impl<T>(std::move(fn), given_up, std::move(unclaimed));
    }

    // Fire and forget: nobody waits for it.
    void post(std::function<void(Io&)> fn);

    // Runs a dispatch of `sink` to `handler` on the I/O thread (see DeliveryStream::dispatch).
    asio::awaitable<DispatchEnd> dispatch(std::shared_ptr<ConsumerSink> sink,
                                          std::shared_ptr<InlineDeliveryHandler> handler);

    struct Core;

private:
    explicit AmqpConnection(ConnectionLimits limits);

    template <class T>
    asio::awaitable<AmqpResult<T>> call_impl(std::function<AmqpResult<T>(Io&)> fn, WhenGivenUp given_up,
                                             typename CallOp<T>::Unclaimed unclaimed)
    {
        using Waiter = typename CallOp<T>::Waiter;
        // A named initiation that only holds references: the g++ 12 rule in README.md, "Layout
        // and data flow".
        auto initiation = [this, &fn, &unclaimed, given_up](auto raw_handler) {
            auto waiter = Waiter::armed(std::move(raw_handler), []() -> AmqpResult<T> {
                return fail(AmqpError("the wait for the broker was given up"));
            });
            submit(std::make_unique<CallOp<T>>(std::move(fn), std::move(waiter), given_up,
                                               std::move(unclaimed)));
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AmqpResult<T>)>(
            initiation, asio::use_awaitable);
    }

    void submit(std::unique_ptr<Op> op);

    std::shared_ptr<Core> core_;
    std::thread thread_;
};

// What a channel handle shares: the connection (kept alive by it) and the channel's number.
class ChannelState {
public:
    ChannelState(std::shared_ptr<AmqpConnection> connection, ChannelRef ref)
        : connection_(std::move(connection)), ref_(std::move(ref))
    {
    }
    ~ChannelState();
    ChannelState(const ChannelState&) = delete;
    ChannelState& operator=(const ChannelState&) = delete;

    bool is_open() const { return ref_.open->load() && connection_->is_open(); }
    const ChannelRef& ref() const { return ref_; }
    AmqpConnection& connection() const { return *connection_; }

private:
    std::shared_ptr<AmqpConnection> connection_;
    ChannelRef ref_;
};

} // namespace quorvalin_common::detail
