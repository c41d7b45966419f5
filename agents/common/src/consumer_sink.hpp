#pragma once

// The consumer's delivery sink: where the I/O thread leaves what arrives for one consumer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <amqp.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "amqp_operation.hpp"
#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/delivery_stream.hpp"

namespace quorvalin_common::detail {

namespace asio = boost::asio;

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

} // namespace quorvalin_common::detail
