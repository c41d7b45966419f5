#pragma once

#include <utility>

#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"

namespace pelloran_core {

// The body of a feed's consumer task: runs the consumer to its end and passes on what `run`
// gives, then releases the consumer with the sending end of the feed channel and the shutdown
// receiver (the task owns all three, so the channel closes only once the task is over).
template <class Consumer>
auto consumer_task(Consumer consumer, FeedSender feed_tx, ShutdownReceiver shutdown_rx)
    -> decltype(consumer.run(std::move(feed_tx), std::move(shutdown_rx)))
{
    // Named before the co_await: g++ 12 may end a temporary's life inside the expression.
    auto running = consumer.run(std::move(feed_tx), std::move(shutdown_rx));
    co_return co_await std::move(running);
}

} // namespace pelloran_core
