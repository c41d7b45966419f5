#pragma once

// The broker connection behind the pool: rabbitmq-c is synchronous and a connection must never
// be used from two threads, so each connection gets one I/O thread that owns it and every
// channel on it. Coroutines post operations to that thread and await their results; the thread
// also reads the broker's frames between operations (deliveries, a channel or connection
// closed by the broker), sends heartbeats and notices a silent broker. A consumer that must keep
// up with the broker has its deliveries handled on that thread too (a dispatch), so that each
// acknowledgement is a direct call rather than a round trip between threads.

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include <vector>

#include <amqp.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvalin_common/amqp_arguments.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/delivery_stream.hpp"
#include "quorvalin_common/error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common::detail {

namespace asio = boost::asio;

struct ConnectionLimits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::seconds heartbeat{60};
    // A broker that does not answer a method within this time is taken for dead.
    std::chrono::milliseconds rpc_timeout{30000};
    // The most the owner waits for the connection to close when it lets it go; past it the
    // socket is shut down under whatever the I/O thread is still waiting for.
    std::chrono::milliseconds close_timeout{2000};
};

// A message as the I/O thread reads it, before it is tied to its channel handle.
struct RawDelivery {
    std::uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routing_key;
    std::string body;
    // As the content header announced it; above the consumer's limit the body was not kept.
    std::uint64_t body_size = 0;
    bool body_dropped = false;
};

// A channel number with the flag that the I/O thread clears when the channel closes.
struct ChannelRef {
    amqp_channel_t number = 0;
    std::shared_ptr<std::atomic<bool>> open;
};

// A completion made once: by the I/O thread, or earlier by the waiting side when it gives up.
// It keeps the waiting side's executor busy and resumes it through a post.
template <class T>
class OneShot {
public:
    using Handler = asio::any_completion_handler<void(T)>;

    void arm(Handler handler, asio::any_io_executor executor)
    {
        std::lock_guard lock(mutex_);
        handler_.emplace(std::move(handler));
        work_.emplace(std::move(executor));
    }

    // Whether `value` was handed over (false when the wait was completed already).
    static bool complete(const std::shared_ptr<OneShot>& self, T value)
    {
        std::optional<Handler> handler;
        std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
        {
            std::lock_guard lock(self->mutex_);
            handler.swap(self->handler_);
            if (self->work_) {
                work.emplace(std::move(*self->work_));
                self->work_.reset();
            }
        }
        if (!handler || !work) {
            return false;
        }
        asio::post(work->get_executor(),
                   [h = std::move(*handler), value = std::move(value)]() mutable { h(std::move(value)); });
        work->reset();
        return true;
    }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
};

class Io;

// The hand-over point between the I/O thread, which pushes what arrives for one consumer, and
// whoever takes it: a coroutine that waits for the consumer's next item, or a handler that the
// I/O thread itself runs for every delivery (a dispatch).
class ConsumerSink {
public:
    // nullopt: the stream ended; an error: the channel or connection went away.
    using Item = std::optional<AmqpResult<RawDelivery>>;
    using Handler = asio::any_completion_handler<void(Item)>;
    using DispatchDone = OneShot<DispatchEnd>;

    // From the I/O thread. Nothing is accepted after the stream ended.
    void push(Item item);

    asio::awaitable<Item> next();

    // The largest body kept for this consumer; set before the consume, read on the I/O thread.
    void limit_body(std::size_t max_body_bytes) { max_body_bytes_ = max_body_bytes; }
    std::size_t max_body_bytes() const { return max_body_bytes_; }

    // The rest runs on the I/O thread only.
    // The channel the consumer runs on; its deliveries are offered only while it is open.
    void bind(ChannelRef channel) { channel_ = std::move(channel); }
    // Starts or resumes a dispatch to `handler`, which ends by completing `done`.
    void start_dispatch(Io& io, std::shared_ptr<InlineDeliveryHandler> handler,
                        std::shared_ptr<DispatchDone> done);
    // Offers what has arrived to the handler of a running dispatch.
    void pump(Io& io);

private:
    struct Waiting {
        std::uint64_t id;
        Handler handler;
        asio::executor_work_guard<asio::any_io_executor> work;
    };

    void start_wait(Handler handler, asio::any_io_executor executor);
    static void resume(Waiting& waiting, Item item);
    void cancel_wait(std::uint64_t id);
    void end_dispatch(DispatchEnd end);

    std::mutex mutex_;
    std::deque<Item> items_;
    bool ended_ = false;
    std::optional<Waiting> waiting_;
    std::uint64_t next_wait_id_ = 0;
    std::weak_ptr<ConsumerSink> self_;
    friend std::shared_ptr<ConsumerSink> make_consumer_sink();

    // Already in the I/O thread's list of sinks to pump; only that thread reads it.
    bool due_ = false;
    friend class Io;

    std::size_t max_body_bytes_ = SIZE_MAX;
    ChannelRef channel_;
    std::shared_ptr<InlineDeliveryHandler> handler_;
    std::shared_ptr<DispatchDone> dispatch_done_;
    bool dispatch_paused_ = true;
};

std::shared_ptr<ConsumerSink> make_consumer_sink();

// A unit of work for the I/O thread: run there, or aborted when the connection is gone first.
class Op {
public:
    virtual ~Op() = default;
    virtual void run(Io& io) = 0;
    virtual void abort(const std::string& reason) = 0;
    // Whether the op still runs when the connection is being closed: a message the broker must
    // still get (an acknowledgement) rather than a question nobody waits for any more.
    virtual bool runs_at_close() const { return false; }
};

// What becomes of a call whose caller stopped waiting (a stop won the race) before it ran.
enum class WhenGivenUp {
    // A question whose answer nobody wants any more: it is not asked.
    skip,
    // A message the broker must still get, such as the acknowledgement of an alert already
    // shown: it is sent when its turn comes, also while the connection is being closed.
    still_send,
};

template <class T>
class CallOp final : public Op {
public:
    using Fn = std::function<AmqpResult<T>(Io&)>;
    using Handler = asio::any_completion_handler<void(AmqpResult<T>)>;
    // Releases what a result holds when nobody took it (an opened channel, for instance).
    using Unclaimed = std::function<void(Io&, AmqpResult<T>&)>;

    // The caller's side of the call, completed once: by the I/O thread, or at once when the
    // caller gives up waiting.
    struct Waiter {
        std::mutex mutex;
        std::optional<Handler> handler;
        std::optional<asio::executor_work_guard<asio::any_io_executor>> work;

        bool waiting()
        {
            std::lock_guard lock(mutex);
            return handler.has_value();
        }

        // Hands `result` over (moving from it) unless the wait was completed already.
        static bool deliver(const std::shared_ptr<Waiter>& waiter, AmqpResult<T>& result)
        {
            std::optional<Handler> taken;
            std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
            {
                std::lock_guard lock(waiter->mutex);
                taken.swap(waiter->handler);
                if (waiter->work) {
                    work.emplace(std::move(*waiter->work));
                    waiter->work.reset();
                }
            }
            if (!taken || !work) {
                return false;
            }
            asio::post(work->get_executor(),
                       [handler = std::move(*taken), result = std::move(result)]() mutable {
                           handler(std::move(result));
                       });
            work->reset();
            return true;
        }
    };

    CallOp(Fn fn, std::shared_ptr<Waiter> waiter, WhenGivenUp given_up, Unclaimed unclaimed)
        : fn_(std::move(fn)), waiter_(std::move(waiter)), given_up_(given_up),
          unclaimed_(std::move(unclaimed))
    {
    }

    void run(Io& io) override
    {
        if (given_up_ == WhenGivenUp::skip && !waiter_->waiting()) {
            fn_ = nullptr;
            return;
        }
        AmqpResult<T> result = fn_(io);
        // Whatever the function captured is released here, on the I/O thread, before the
        // waiting coroutine resumes elsewhere.
        fn_ = nullptr;
        if (!Waiter::deliver(waiter_, result) && unclaimed_) {
            unclaimed_(io, result);
        }
    }

    void abort(const std::string& reason) override
    {
        fn_ = nullptr;
        AmqpResult<T> aborted = fail(AmqpError(reason));
        Waiter::deliver(waiter_, aborted);
    }

    bool runs_at_close() const override { return given_up_ == WhenGivenUp::still_send; }

private:
    Fn fn_;
    std::shared_ptr<Waiter> waiter_;
    WhenGivenUp given_up_;
    Unclaimed unclaimed_;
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
    // Offers what arrived since the last call to the handlers of running dispatches.
    void pump_due();

    // Takes what the broker sent without waiting, reading the socket when `read_socket` says
    // it has data. Returns whether anything arrived.
    bool drain(bool read_socket);
    // Whether the client holds frames or bytes already taken off the socket, which poll cannot
    // see: a method sent while the socket's send buffer is full makes the client read what the
    // broker sent meanwhile, so an acknowledgement can leave deliveries waiting there.
    bool holds_unread() const;
    void send_heartbeat();
    // Marks the connection dead: every channel closed, every consumer told.
    void die(const std::string& reason);
    const std::string& death_reason() const { return death_reason_; }
    // As agreed with the broker at login (the lower of both wishes); zero when off.
    std::chrono::seconds heartbeat() const { return heartbeat_; }
    // Closes an open connection politely, with a short time limit.
    void close();
    // From any thread: ends every wait on the socket at once (both directions shut down; what
    // was already written still goes out, in order). The last resort of a bounded close.
    void force_shutdown() const;

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> open;
        std::shared_ptr<ConsumerSink> sink;
        // We sent channel.close; the number stays taken until the broker's close-ok.
        bool closing = false;
    };

    void handle_frame(const amqp_frame_t& frame);
    // Reads the content (header and body frames) that follows a basic.deliver on `channel` into
    // `delivery`, keeping the body only up to `max_body_bytes`. False when the channel or the
    // connection ended instead (already handled).
    bool read_content(amqp_channel_t channel, std::size_t max_body_bytes, RawDelivery& delivery);
    void channel_closed_by_broker(amqp_channel_t channel, const AmqpError& error);
    // Pushes to a consumer; a running dispatch is given the item by the next pump_due().
    void hand_to(const std::shared_ptr<ConsumerSink>& sink, ConsumerSink::Item item);

    ConnectionLimits limits_;
    amqp_connection_state_t conn_ = nullptr;
    std::atomic<bool> alive_{false};
    std::string death_reason_;
    int channel_max_ = 0;
    bool tls_ = false;
    std::chrono::seconds heartbeat_{0};
    std::map<amqp_channel_t, Entry> channels_;
    std::vector<std::shared_ptr<ConsumerSink>> due_;
    // A second descriptor of the connection's socket, so that force_shutdown() never reaches a
    // descriptor number the client closed and the system gave to something else.
    std::atomic<int> shutdown_fd_{-1};
};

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
            asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
            auto waiter = std::make_shared<Waiter>();
            waiter->handler.emplace(std::move(raw_handler));
            waiter->work.emplace(executor);
            // The type-erased handler offers the caller's cancellation slot.
            auto slot = asio::get_associated_cancellation_slot(*waiter->handler);
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                    if (auto pending = weak.lock()) {
                        AmqpResult<T> given_up_result =
                            fail(AmqpError("the wait for the broker was given up"));
                        Waiter::deliver(pending, given_up_result);
                    }
                });
            }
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
