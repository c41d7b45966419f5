#pragma once

#include <boost/system/error_code.hpp>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelloran_core/detail/handoff_ring.hpp"
#include "pelloran_core/detail/pending_completion.hpp"
#include "pelloran_core/shutdown_signal.hpp"

namespace pelloran_core {

// The outcome of one hand-over into the channel.
enum class SendOutcome {
    sent,    // queued; the receiver will get it
    closed,  // the receiving end is gone; the value was dropped
    stopped, // the channel was full and a stop was requested while waiting; the value was dropped
};

enum class TrySend { queued, full, closed };

// Why not Asio's experimental::concurrent_channel: it is one object with no ends, open until
// someone calls close(), where a feed needs the end to follow its owners (the receiver sees the
// end once the last sender is gone and the queue is drained; a sender fails at once when the
// receiver is gone). Its capacity counts what is buffered only, where here a batch the main loop
// took keeps its room until it has been handled, so the capacity bounds every event in flight.

namespace detail {

// A bounded first-in first-out queue between sending ends and one receiving end. Senders that
// find it full wait in line and are let in in the order they began to wait. It stays open while
// a sender and the receiver exist: values queued before the last sender went away are still
// delivered, and once the receiver is gone every send fails at once. Values the receiver took
// as a batch keep their room until it comes back for the next one, so the capacity bounds
// everything in flight between the two ends.
template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
public:
    using SendCompletion = PendingCompletion<void(boost::system::error_code, bool)>;
    using ReceiveCompletion = PendingCompletion<void(boost::system::error_code, std::optional<T>)>;
    using ReadyCompletion = PendingCompletion<void(boost::system::error_code)>;

    explicit ChannelState(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity), slots_(capacity_) {}

    std::size_t capacity() const { return capacity_; }

    // What is queued, as the receiver sees it (on the receiver's side).
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return slots_.queued() + slots_.taken();
    }

    bool receiver_alive() const
    {
        std::lock_guard lock(mutex_);
        return receiver_alive_;
    }

    // Queues `value` (moving from it) unless the channel is full or closed; on `full` and
    // `closed` the value is left untouched. What the receiver gave back goes to `reusable` when
    // given one that is empty, and is released otherwise (see give_back).
    TrySend try_send(T& value, std::vector<T>* reusable = nullptr)
    {
        Released released(*this); // declared first: it releases once the lock is let go
        std::unique_lock lock(mutex_);
        released.take(reusable);
        if (!receiver_alive_) {
            return TrySend::closed;
        }
        if (waiting_receiver_) {
            auto completion = take_receiver();
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{}, std::optional<T>(std::move(value)));
            return TrySend::queued;
        }
        if (has_room() && waiting_senders_.empty()) {
            slots_.push(std::move(value));
            wake_ready(lock);
            return TrySend::queued;
        }
        return TrySend::full;
    }

    template <class Handler>
    void start_send(T value, Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        SendCompletion completion(std::forward<Handler>(handler));
        Released released(*this);
        std::unique_lock lock(mutex_);
        released.take();
        if (!receiver_alive_) {
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{}, false);
            return;
        }
        if (waiting_receiver_) {
            auto receiver = take_receiver();
            lock.unlock();
            std::move(receiver).complete(boost::system::error_code{}, std::optional<T>(std::move(value)));
            std::move(completion).complete(boost::system::error_code{}, true);
            return;
        }
        if (has_room() && waiting_senders_.empty()) {
            slots_.push(std::move(value));
            wake_ready(lock);
            std::move(completion).complete(boost::system::error_code{}, true);
            return;
        }
        const std::uint64_t id = next_id_++;
        waiting_senders_.push_back(WaitingSender{id, std::move(value), std::move(completion)});
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(this->weak_from_this(), id);
        }
    }

    // The oldest value, or nothing when the queue is empty (closed or not).
    std::optional<T> try_receive()
    {
        std::unique_lock lock(mutex_);
        if (slots_.taken() == 0 && slots_.queued() == 0) {
            return std::nullopt;
        }
        std::optional<T> value(take_oldest());
        auto admitted = admit_waiting_senders();
        lock.unlock();
        complete_admitted(admitted);
        return value;
    }

    // Moves up to `max` of the oldest values to the back of `out` and returns how many. They
    // keep their room until the next call (or `end_batch`), which means the values of the batch
    // before have all been handled: so a sender waiting for room is let in once per batch rather
    // than once per value, and nothing more is in flight than the capacity allows.
    //
    // The lock is held for no value's move: the receiver takes the whole queue at once and moves
    // the values out after letting go, keeping what it did not take for its next calls
    // (HandoffRing). A sender's hand-over then never waits for a batch to be moved, which, a
    // value being a whole display row, took long enough that nearly every batch made the feed's
    // thread sleep on the lock and be woken again.
    template <class Out>
    std::size_t receive_batch(Out& out, std::size_t max)
    {
        std::unique_lock lock(mutex_);
        if (slots_.taken() == 0) {
            slots_.take_queue();
        }
        // Everything on the receiver's side keeps its room, the batch about to go out included.
        held_ = slots_.taken();
        auto admitted = admit_waiting_senders();
        lock.unlock();
        complete_admitted(admitted);

        const std::size_t n = slots_.taken() < max ? slots_.taken() : max;
        // Storage that came back empty from a give-back takes the batch in one allocation; a
        // caller that appends batch after batch keeps the vector's own growth.
        if constexpr (requires { out.reserve(n); }) {
            if (out.empty()) {
                out.reserve(n);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(slots_.pop_taken());
        }
        return n;
    }

    // Takes the values the receiver is done with, leaving `values` empty (with the storage the
    // senders gave back, when they have): the next sender to come by releases them, on its own
    // thread. What a feed's thread allocated is then freed there, where the allocator serves it
    // from that thread's own cache, instead of on the receiver's thread, whose every such free
    // took the lock of the feed thread's heap and fought its allocations for it. When no sender
    // has come by since the last give-back (the feed is slower than the receiver, or stalled),
    // these are released here instead: no more than one batch ever waits, and the storage
    // passed round stays the size of a batch.
    void give_back(std::vector<T>& values)
    {
        std::unique_lock lock(mutex_);
        if (!returned_.empty()) {
            lock.unlock();
            values.clear();
            return;
        }
        returned_.swap(values);
        if (values.capacity() < spare_.capacity()) {
            values.swap(spare_);
        }
    }

    // The receiver holds no batch any more: its room is free again.
    void end_batch()
    {
        std::unique_lock lock(mutex_);
        held_ = slots_.taken();
        auto admitted = admit_waiting_senders();
        lock.unlock();
        complete_admitted(admitted);
    }

    // True when nothing is queued and no sender is left: a receive would report the end.
    bool drained() const
    {
        std::lock_guard lock(mutex_);
        return slots_.queued() == 0 && slots_.taken() == 0 && senders_ == 0;
    }

    // Completes once a value is queued or the last sender is gone, taking nothing: the receiver
    // then takes its values where they lie (`receive_batch`) instead of having one carried to it
    // through the completion. Like `receive_batch`, it means the last batch has been handled.
    template <class Handler>
    void start_wait_ready(Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        ReadyCompletion completion(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        assert(!waiting_receiver_ && !waiting_ready_ && "one receive at a time");
        held_ = slots_.taken();
        auto admitted = admit_waiting_senders();
        if (slots_.queued() > 0 || slots_.taken() > 0 || senders_ == 0) {
            lock.unlock();
            complete_admitted(admitted);
            std::move(completion).complete(boost::system::error_code{});
            return;
        }
        const std::uint64_t id = next_id_++;
        waiting_ready_.emplace(WaitingReady{id, std::move(completion)});
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(this->weak_from_this(), id);
        }
    }

    template <class Handler>
    void start_receive(Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        ReceiveCompletion completion(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        assert(!waiting_receiver_ && "one receive at a time");
        if (slots_.taken() > 0 || slots_.queued() > 0) {
            std::optional<T> value(take_oldest());
            auto admitted = admit_waiting_senders();
            lock.unlock();
            complete_admitted(admitted);
            std::move(completion).complete(boost::system::error_code{}, std::move(value));
            return;
        }
        if (senders_ == 0) {
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{}, std::optional<T>());
            return;
        }
        const std::uint64_t id = next_id_++;
        waiting_receiver_.emplace(WaitingReceiver{id, std::move(completion)});
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(this->weak_from_this(), id);
        }
    }

    void add_sender()
    {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender()
    {
        std::unique_lock lock(mutex_);
        if (--senders_ != 0) {
            return;
        }
        if (waiting_ready_) {
            wake_ready(lock);
            return;
        }
        if (!waiting_receiver_) {
            return;
        }
        // A receiver waits only on an empty queue: with no sender left, that is the end.
        auto completion = take_receiver();
        lock.unlock();
        std::move(completion).complete(boost::system::error_code{}, std::optional<T>());
    }

    void remove_receiver()
    {
        std::list<WaitingSender> refused;
        {
            std::lock_guard lock(mutex_);
            receiver_alive_ = false;
            slots_.clear();
            refused.swap(waiting_senders_);
        }
        for (auto& w : refused) {
            std::move(w.completion).complete(boost::system::error_code{}, false);
        }
    }

    void cancel(std::uint64_t id)
    {
        std::unique_lock lock(mutex_);
        if (waiting_receiver_ && waiting_receiver_->id == id) {
            auto completion = take_receiver();
            lock.unlock();
            std::move(completion)
                .complete(make_error_code(boost::asio::error::operation_aborted), std::optional<T>());
            return;
        }
        if (waiting_ready_ && waiting_ready_->id == id) {
            ReadyCompletion completion = std::move(waiting_ready_->completion);
            waiting_ready_.reset();
            lock.unlock();
            std::move(completion).complete(make_error_code(boost::asio::error::operation_aborted));
            return;
        }
        for (auto it = waiting_senders_.begin(); it != waiting_senders_.end(); ++it) {
            if (it->id == id) {
                WaitingSender waiter = std::move(*it);
                waiting_senders_.erase(it);
                lock.unlock();
                std::move(waiter.completion)
                    .complete(make_error_code(boost::asio::error::operation_aborted), false);
                return;
            }
        }
    }

private:
    // What the receiver gave back, taken by a sender with the lock held and released by it once
    // the lock is let go; the emptied storage goes back to the receiver (`spare_`).
    class Released {
    public:
        explicit Released(ChannelState& state) : state_(state) {}
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;
        ~Released()
        {
            if (taken_.empty()) {
                return;
            }
            taken_.clear();
            std::lock_guard lock(state_.mutex_);
            if (state_.spare_.capacity() < taken_.capacity()) {
                state_.spare_.swap(taken_);
            }
        }
        // With the lock held. A sender that holds nothing of the last batch still takes this
        // one whole, its storage with it, to use again.
        void take(std::vector<T>* reusable = nullptr)
        {
            if (state_.returned_.empty()) {
                return;
            }
            if (reusable != nullptr && reusable->empty()) {
                reusable->swap(state_.returned_);
            } else {
                taken_.swap(state_.returned_);
            }
        }

    private:
        ChannelState& state_;
        std::vector<T> taken_;
    };

    struct WaitingSender {
        std::uint64_t id;
        T value;
        SendCompletion completion;
    };
    struct WaitingReceiver {
        std::uint64_t id;
        ReceiveCompletion completion;
    };
    struct WaitingReady {
        std::uint64_t id;
        ReadyCompletion completion;
    };
    struct Canceller {
        Canceller(std::weak_ptr<ChannelState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
        void operator()(boost::asio::cancellation_type_t) const
        {
            if (auto s = state.lock()) {
                s->cancel(id);
            }
        }
        std::weak_ptr<ChannelState> state;
        std::uint64_t id;
    };

    ReceiveCompletion take_receiver()
    {
        ReceiveCompletion completion = std::move(waiting_receiver_->completion);
        waiting_receiver_.reset();
        return completion;
    }

    bool has_room() const { return slots_.queued() + held_ < capacity_; }

    // The oldest value, with the lock held, there being one: its room is free at once, as a
    // value taken alone's; a batch still being handled keeps its own.
    T take_oldest()
    {
        if (slots_.taken() > 0) {
            --held_;
            return slots_.pop_taken();
        }
        return slots_.pop_queued();
    }

    // Called with `lock` held once a value is queued or the last sender has gone: a receiver
    // waiting for either is told so. Releases the lock.
    void wake_ready(std::unique_lock<std::mutex>& lock)
    {
        if (!waiting_ready_) {
            lock.unlock();
            return;
        }
        ReadyCompletion completion = std::move(waiting_ready_->completion);
        waiting_ready_.reset();
        lock.unlock();
        std::move(completion).complete(boost::system::error_code{});
    }

    // Called with the lock held after room was freed: lets the longest-waiting senders in, as
    // many as there is room for. Their completions run once the lock is released.
    std::vector<SendCompletion> admit_waiting_senders()
    {
        std::vector<SendCompletion> admitted;
        while (!waiting_senders_.empty() && has_room()) {
            slots_.push(std::move(waiting_senders_.front().value));
            admitted.push_back(std::move(waiting_senders_.front().completion));
            waiting_senders_.pop_front();
        }
        return admitted;
    }

    static void complete_admitted(std::vector<SendCompletion>& admitted)
    {
        for (auto& completion : admitted) {
            std::move(completion).complete(boost::system::error_code{}, true);
        }
    }

    mutable std::mutex mutex_;
    const std::size_t capacity_;
    HandoffRing<T> slots_;
    // A list: a sender that gives up waiting leaves from the middle, and moving the other waiters'
    // completions along (as a deque's erase does) is not something a pending completion allows.
    std::list<WaitingSender> waiting_senders_;
    std::optional<WaitingReceiver> waiting_receiver_;
    std::optional<WaitingReady> waiting_ready_;
    std::size_t held_ = 0;    // values on the receiver's side: its current batch and its run
    std::vector<T> returned_; // given back by the receiver, for the next sender to release
    std::vector<T> spare_;    // storage a sender emptied, for the receiver's next give-back
    std::size_t senders_ = 1;
    bool receiver_alive_ = true;
    std::uint64_t next_id_ = 1;
};

} // namespace detail

template <class T>
class ChannelReceiver;

// A sending end. Copies are further sending ends of the same channel; the channel's end is
// reported to the receiver once every sending end is gone and the queue is empty.
template <class T>
class ChannelSender {
public:
    ChannelSender(const ChannelSender& other) : state_(other.state_)
    {
        if (state_) {
            state_->add_sender();
        }
    }
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ChannelSender()
    {
        if (state_) {
            state_->remove_sender();
        }
    }

    // Queues without waiting. On `full` and `closed` the value is left as it was.
    TrySend try_send(T& value) { return state_->try_send(value); }
    // The same for a sender that uses what the receiver is done with again (a row's storage
    // for the next row it reads): while `reusable` is empty, the next values given back are
    // moved into it instead of being released.
    TrySend try_send(T& value, std::vector<T>& reusable) { return state_->try_send(value, &reusable); }

    // Waits while the channel is full, with no time limit. Completes with true once the value is
    // queued, with false at once when the receiving end is gone (the value is dropped).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_send(T value, Token&& token = {})
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state, T v) {
                state->start_send(std::move(v), std::move(handler));
            },
            token, state_, std::move(value));
    }

    boost::asio::awaitable<bool> send(T value)
    {
        switch (state_->try_send(value)) {
        case TrySend::queued: co_return true;
        case TrySend::closed: co_return false;
        case TrySend::full: break;
        }
        co_return co_await async_send(std::move(value), boost::asio::use_awaitable);
    }

    // A hand-over that cannot outlast a stop: while the channel is full it also watches the
    // shutdown signal, so a consumer never hangs the program's shutdown on a main loop that has
    // stopped receiving.
    boost::asio::awaitable<SendOutcome> send(T value, ShutdownReceiver& shutdown)
    {
        switch (state_->try_send(value)) {
        case TrySend::queued: co_return SendOutcome::sent;
        case TrySend::closed: co_return SendOutcome::closed;
        case TrySend::full: break;
        }
        if (shutdown.stop_requested()) {
            co_return SendOutcome::stopped;
        }
        // Both waits report through error codes: the one that loses is cancelled, and that
        // must not cost an exception on every wait for room.
        const auto executor = co_await boost::asio::this_coro::executor;
        auto first_of_two =
            boost::asio::experimental::make_parallel_group(
                async_send(std::move(value), boost::asio::bind_executor(executor, boost::asio::deferred)),
                shutdown.async_wait_stop(boost::asio::bind_executor(executor, boost::asio::deferred)))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        auto [order, send_error, sent, stop_error] = co_await std::move(first_of_two);
        (void)order;
        (void)stop_error;
        // The send is only cancelled while it still waits: one that was let in just as the stop
        // came reports success, and the value is then queued, not lost.
        if (!send_error) {
            co_return sent ? SendOutcome::sent : SendOutcome::closed;
        }
        co_return SendOutcome::stopped;
    }

    // Whether the receiving end is gone.
    bool is_closed() const { return !state_->receiver_alive(); }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end. Dropping it closes the channel for the senders and releases whatever
// is still queued.
template <class T>
class ChannelReceiver {
public:
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept
    {
        ChannelReceiver old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~ChannelReceiver()
    {
        if (state_) {
            state_->remove_receiver();
        }
    }

    // The oldest value, waiting while the queue is empty; nothing once the queue is empty and
    // every sending end is gone. One receive at a time; cancellable (for a race of waits).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {})
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
                state->start_receive(std::move(handler));
            },
            token, state_);
    }
    boost::asio::awaitable<std::optional<T>> receive()
    {
        // A busy feed keeps the queue non-empty: take from it without parking a handler.
        if (auto value = state_->try_receive()) {
            co_return value;
        }
        co_return co_await async_receive(boost::asio::use_awaitable);
    }

    std::optional<T> try_receive() { return state_->try_receive(); }

    // Takes up to `max` of the oldest values at once, appending them to `out` (see
    // ChannelState::receive_batch): call it again only once `out` has been worked off.
    template <class Out>
    std::size_t receive_batch(Out& out, std::size_t max)
    {
        return state_->receive_batch(out, max);
    }
    // Waits until a value is queued or the last sending end is gone, and takes nothing (see
    // ChannelState::start_wait_ready). Cancellable, and a cancelled wait loses nothing: the
    // values stay queued.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {})
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
                state->start_wait_ready(std::move(handler));
            },
            token, state_);
    }
    // Hands back values it is done with, to be released by the next send on the sender's own
    // thread (see ChannelState::give_back); `values` is left empty, ready for the next batch.
    void give_back(std::vector<T>& values) { state_->give_back(values); }
    // Frees the room of the last batch without taking another.
    void end_batch() { state_->end_batch(); }
    bool drained() const { return state_->drained(); }
    std::size_t size() const { return state_->size(); }
    std::size_t capacity() const { return state_->capacity(); }

private:
    template <class U>
    friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {ChannelSender<T>(state), ChannelReceiver<T>(std::move(state))};
}

} // namespace pelloran_core
