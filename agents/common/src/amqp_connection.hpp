#pragma once

// The broker connection behind the pool: rabbitmq-c is synchronous and a connection must never
// be used from two threads, so each connection gets one I/O thread that owns it and every
// channel on it. Coroutines post operations to that thread and await their results; the thread
// also reads the broker's frames between operations (deliveries, a channel or connection
// closed by the broker), sends heartbeats and notices a silent broker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <amqp.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvalin_common/amqp_arguments.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common::detail {

namespace asio = boost::asio;

struct ConnectionLimits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::seconds heartbeat{60};
    // A broker that does not answer a method within this time is taken for dead.
    std::chrono::milliseconds rpc_timeout{30000};
};

// A message as the I/O thread reads it, before it is tied to its channel handle.
struct RawDelivery {
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::string body;
};

// The hand-over point between the I/O thread, which pushes what arrives for one consumer, and
// the coroutine that waits for the consumer's next item.
class ConsumerSink {
public:
    // nullopt: the stream ended; an error: the channel or connection went away.
    using Item = std::optional<AmqpResult<RawDelivery>>;
    using Handler = asio::any_completion_handler<void(Item)>;

    // From the I/O thread. Nothing is accepted after the stream ended.
    void push(Item item);

    asio::awaitable<Item> next();

private:
    struct Waiting {
        std::uint64_t id;
        Handler handler;
        asio::executor_work_guard<asio::any_io_executor> work;
    };

    void start_wait(Handler handler, asio::any_io_executor executor);
    static void resume(Waiting& waiting, Item item);
    void cancel_wait(std::uint64_t id);

    std::mutex mutex_;
    std::deque<Item> items_;
    bool ended_ = false;
    std::optional<Waiting> waiting_;
    std::uint64_t next_wait_id_ = 0;
    std::weak_ptr<ConsumerSink> self_;
    friend std::shared_ptr<ConsumerSink> make_consumer_sink();
};

std::shared_ptr<ConsumerSink> make_consumer_sink();

class Io;

// A unit of work for the I/O thread: run there, or aborted when the connection is gone first.
class Op {
public:
    virtual ~Op() = default;
    virtual void run(Io& io) = 0;
    virtual void abort(const std::string& reason) = 0;
};

template <class T>
class CallOp final : public Op {
public:
    using Fn = std::function<AmqpResult<T>(Io&)>;
    using Handler = asio::any_completion_handler<void(AmqpResult<T>)>;

    CallOp(Fn fn, Handler handler, asio::any_io_executor executor)
        : fn_(std::move(fn)), handler_(std::move(handler)), work_(executor)
    {
    }

    void run(Io& io) override { complete(fn_(io)); }
    void abort(const std::string& reason) override { complete(fail(Error(reason))); }

private:
    void complete(AmqpResult<T> result)
    {
        // Whatever the function captured is released here, on the I/O thread, before the
        // waiting coroutine resumes elsewhere.
        fn_ = nullptr;
        asio::post(work_.get_executor(),
                   [handler = std::move(handler_), result = std::move(result)]() mutable {
                       handler(std::move(result));
                   });
        work_.reset();
    }

    Fn fn_;
    Handler handler_;
    asio::executor_work_guard<asio::any_io_executor> work_;
};

// A channel number with the flag that the I/O thread clears when the channel closes.
struct ChannelRef {
    amqp_channel_t number = 0;
    std::shared_ptr<std::atomic<bool>> open;
};

// The I/O thread's side of a connection. Only code running on that thread touches it.
class Io {
public:
    explicit Io(ConnectionLimits limits) : limits_(limits) {}
    ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    amqp_connection_state_t raw() { return conn_; }
    // Safe to read from any thread.
    bool alive() const { return alive_.load(); }

    // Connects and logs in; on failure the text says why, never with the URL.
    AmqpResult<void> open(const std::string& url);
    AmqpResult<ChannelRef> open_channel();
    // Closes the channel when it is still the one `ref` names and still open.
    void close_channel(const ChannelRef& ref);
    // Fails unless the channel is open on a live connection.
    AmqpResult<void> usable(const ChannelRef& ref) const;
    // Reads the reply of the last synchronous method on `channel`: a refusal of the broker
    // closes the channel (answered with close-ok) or the connection; a library failure is
    // taken for a dead connection, since the client's state can no longer be trusted.
    AmqpResult<void> check_reply(amqp_channel_t channel, amqp_rpc_reply_t reply);
    AmqpResult<void> check_status(int status);
    void set_sink(amqp_channel_t channel, std::shared_ptr<ConsumerSink> sink);

    // Reads what the broker sent without waiting. Returns whether anything arrived.
    bool drain();
    void send_heartbeat();
    // Marks the connection dead: every channel closed, every consumer told.
    void die(const std::string& reason);
    const std::string& death_reason() const { return death_reason_; }
    // As agreed with the broker at login (the lower of both wishes); zero when off.
    std::chrono::seconds heartbeat() const { return heartbeat_; }
    // Closes an open connection politely, with a short time limit.
    void close();

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> open;
        std::shared_ptr<ConsumerSink> sink;
    };

    void handle_frame(const amqp_frame_t& frame);
    void channel_closed_by_broker(amqp_channel_t channel, const AmqpError& error);

    ConnectionLimits limits_;
    amqp_connection_state_t conn_ = nullptr;
    std::atomic<bool> alive_{false};
    std::string death_reason_;
    int channel_max_ = 0;
    std::chrono::seconds heartbeat_{0};
    std::map<amqp_channel_t, Entry> channels_;
};

// The owner's handle on one broker connection and its I/O thread. Ops posted after the
// connection died fail at once with the reason it died.
class AmqpConnection {
public:
    static asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>> connect(
        std::string url, ConnectionLimits limits);

    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // The client's local view; nothing is sent.
    bool is_open() const;

    template <class T>
    asio::awaitable<AmqpResult<T>> call(std::function<AmqpResult<T>(Io&)> fn)
    {
        return call_impl<T>(std::move(fn));
    }

    // Fire and forget: nobody waits for it.
    void post(std::function<void(Io&)> fn);

    struct Core;

private:
    explicit AmqpConnection(ConnectionLimits limits);

    template <class T>
    asio::awaitable<AmqpResult<T>> call_impl(std::function<AmqpResult<T>(Io&)> fn)
    {
        // A named initiation that only holds references: a closure with owning captures as a
        // temporary of the co_await expression would be destroyed twice by g++ 12.
        auto initiation = [this, &fn](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            submit(std::make_unique<CallOp<T>>(
                std::move(fn), typename CallOp<T>::Handler(std::move(handler)), executor));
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

// Holds an AMQP field table built from AmqpArguments; the strings stay owned by `arguments`.
class FieldTable {
public:
    explicit FieldTable(const AmqpArguments& arguments);
    FieldTable(const FieldTable&) = delete;
    FieldTable& operator=(const FieldTable&) = delete;
    amqp_table_t table() const;

private:
    std::vector<amqp_table_entry_t> entries_;
};

amqp_bytes_t bytes_of(const std::string& text);

} // namespace quorvalin_common::detail
