/*
 * Passes one consumer's deliveries from the I/O thread to a waiting coroutine or to a handler run
 * on the I/O thread itself. push() gives an item straight to a pending wait or else queues it;
 * next() takes from the queue or registers a wait, and pump() offers queued items to the handler
 * of a running dispatch. The mutex guards the queue, the wait and the dispatch state, and is
 * released before any handler is run or posted. A wait is registered only while the queue is
 * empty, so a pending wait and queued items do not occur together.
 */
#include "consumer_sink.hpp"

#include <exception>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "amqp_io.hpp"

namespace quorvalin_common::detail {

std::shared_ptr<ConsumerSink> make_consumer_sink()
{
    auto sink = std::make_shared<ConsumerSink>();
    // The sink knows itself weakly, so a cancellation hook can reach it without keeping it alive.
    // A sink made any other way would ignore cancellations.
    sink->self_ = sink;
    return sink;
}

void ConsumerSink::resume(Waiting& waiting, Item item)
{
    asio::post(waiting.work.get_executor(), [handler = std::move(waiting.handler),
                                             item = std::move(item)]() mutable { handler(std::move(item)); });
    // Given up only after the post, so the waiter's executor does not run out of work before the
    // handler is queued.
    waiting.work.reset();
}

void ConsumerSink::push(Item item)
{
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        // The end or error is itself still delivered; only what follows it is dropped.
        if (!item || !item->ok()) {
            ended_ = true;
        }
        if (!waiting_) {
            items_.push_back(std::move(item));
            return;
        }
        // Taken out under the lock, so that either push() or cancel_wait() completes this wait,
        // not both.
        waiting.emplace(std::move(*waiting_));
        waiting_.reset();
    }
    resume(*waiting, std::move(item));
}

asio::awaitable<ConsumerSink::Item> ConsumerSink::next()
{
    {
        // What has already arrived is handed over without a trip through the scheduler.
        std::lock_guard lock(mutex_);
        if (!waiting_ && !items_.empty()) {
            Item ready = std::move(items_.front());
            items_.pop_front();
            co_return ready;
        }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Item)>(
        [this](auto raw_handler) {
            // Read before the handler is moved from in the next step.
            asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
            // The type-erased handler takes over the caller's cancellation slot and offers a
            // slot of its own, so the cancellation is hooked onto that one.
            Handler handler(std::move(raw_handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                // The id ties the hook to this wait, so a late cancellation cannot hit a newer
                // one.
                const std::uint64_t id = [this] {
                    std::lock_guard lock(mutex_);
                    return ++next_wait_id_;
                }();
                slot.assign([weak = self_, id](asio::cancellation_type) {
                    if (auto sink = weak.lock()) {
                        sink->cancel_wait(id);
                    }
                });
            }
            start_wait(std::move(handler), executor);
        },
        asio::use_awaitable);
}

void ConsumerSink::start_wait(Handler handler, asio::any_io_executor executor)
{
    // Stays empty if the stream has ended and the queue is drained, so every further wait reports
    // the end again.
    Item ready;
    {
        // The queue is looked at again because push() may have run since next() released the lock.
        std::lock_guard lock(mutex_);
        if (waiting_) {
            // One consumer, one reader: a second wait would silently replace the first.
            ready = Item(fail(AmqpError("another wait for the next delivery is pending")));
        } else if (items_.empty() && !ended_) {
            waiting_.emplace(Waiting{next_wait_id_, std::move(handler),
                                     asio::executor_work_guard<asio::any_io_executor>(executor)});
            return;
        } else if (!items_.empty()) {
            ready = std::move(items_.front());
            items_.pop_front();
        }
    }
    // Posted rather than called, as a completion handler must not run inside the function that
    // starts the operation.
    asio::post(executor, [handler = std::move(handler), ready = std::move(ready)]() mutable {
        handler(std::move(ready));
    });
}

void ConsumerSink::cancel_wait(std::uint64_t id)
{
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        // The wait was already served, or another one has taken its place.
        if (!waiting_ || waiting_->id != id) {
            return;
        }
        waiting.emplace(std::move(*waiting_));
        waiting_.reset();
    }
    resume(*waiting, Item(fail(AmqpError("the wait for the next delivery was cancelled"))));
}

void ConsumerSink::start_dispatch(Io& io, std::shared_ptr<InlineDeliveryHandler> handler,
                                  std::shared_ptr<DispatchDone> done)
{
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        dispatch_done_ = std::move(done);
        dispatch_paused_ = false;
    }
    // Items may have been queued before the dispatch began, and no new push would be needed to
    // offer them.
    pump(io);
}

void ConsumerSink::end_dispatch(DispatchEnd end)
{
    std::shared_ptr<DispatchDone> done;
    {
        std::lock_guard lock(mutex_);
        dispatch_paused_ = true;
        // Swapping leaves the member empty, so one dispatch is completed at most once.
        done.swap(dispatch_done_);
    }
    if (done) {
        DispatchDone::complete(done, std::move(end));
    }
}

void ConsumerSink::pump(Io& io)
{
    for (;;) {
        std::unique_lock lock(mutex_);
        if (!handler_ || dispatch_paused_ || items_.empty()) {
            return;
        }
        Item& front = items_.front();
        if (!front || !front->ok()) {
            // The end stays in place: a later dispatch reports it again.
            DispatchEnd end;
            if (front) {
                end.kind = DispatchEnd::Kind::failed;
                end.error = front->error();
            } else {
                end.kind = DispatchEnd::Kind::ended;
            }
            lock.unlock();
            end_dispatch(std::move(end));
            return;
        }
        if (!io.usable(channel_)) {
            // It could no longer be acknowledged, and the broker hands it out again: showing it
            // now would show it twice.
            items_.pop_front();
            continue;
        }
        // Only this thread adds to or takes from the queue during a dispatch, and adding keeps
        // the front where it is.
        const RawDelivery& raw = front->value();
        // This copy keeps the handler alive even if a new dispatch replaces the member during the
        // call.
        auto handler = handler_;
        // Released so that the handler can run without blocking users of the sink or locking the
        // mutex twice.
        lock.unlock();
        DispatchVerdict verdict = DispatchVerdict::stop;
        std::optional<AmqpError> failure;
        try {
            verdict = handler->handle(InlineDelivery(io, channel_, raw));
        } catch (const std::exception& e) {
            failure.emplace(fmt::format("the delivery handler failed: {}", e.what()));
        }
        if (failure) {
            end_dispatch(DispatchEnd{DispatchEnd::Kind::failed, std::move(failure)});
            return;
        }
        if (verdict == DispatchVerdict::done) {
            lock.lock();
            // Removed only after the handler is done with it: a delivery that is held, stopped at
            // or failed on stays in front for the next dispatch.
            items_.pop_front();
            continue;
        }
        end_dispatch(DispatchEnd{verdict == DispatchVerdict::hold ? DispatchEnd::Kind::held
                                                                  : DispatchEnd::Kind::stopped,
                                 std::nullopt});
        return;
    }
}

} // namespace quorvalin_common::detail
