#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelloran_core/detail/pending_completion.hpp"

namespace pelloran_core {

namespace detail {

// The watched value behind the shutdown signal: a boolean, a version that grows with every set,
// and the tasks waiting for either a change or a stop.
class ShutdownState : public std::enable_shared_from_this<ShutdownState> {
public:
    using ChangeCompletion = PendingCompletion<void(boost::system::error_code, bool)>;
    using StopCompletion = PendingCompletion<void(boost::system::error_code)>;

    explicit ShutdownState(bool initial) : value_(initial) {}

    bool set(bool value)
    {
        std::vector<ChangeCompletion> changed;
        std::vector<StopCompletion> stopped;
        {
            std::lock_guard lock(mutex_);
            if (receivers_ == 0) {
                return false;
            }
            value_ = value;
            ++version_;
            for (auto& w : change_waiters_) {
                *w.seen = version_;
                changed.push_back(std::move(w.completion));
            }
            change_waiters_.clear();
            if (value_) {
                for (auto& w : stop_waiters_) {
                    stopped.push_back(std::move(w.completion));
                }
                stop_waiters_.clear();
            }
        }
        for (auto& c : changed) {
            std::move(c).complete(boost::system::error_code{}, true);
        }
        for (auto& c : stopped) {
            std::move(c).complete(boost::system::error_code{});
        }
        return true;
    }

    bool value() const
    {
        std::lock_guard lock(mutex_);
        return value_;
    }

    bool stop_requested() const
    {
        std::lock_guard lock(mutex_);
        return value_ || senders_ == 0;
    }

    std::uint64_t seen_of(const std::uint64_t& seen) const
    {
        std::lock_guard lock(mutex_);
        return seen;
    }

    bool has_unseen_change(const std::uint64_t& seen) const
    {
        std::lock_guard lock(mutex_);
        return seen != version_;
    }

    std::uint64_t version() const
    {
        std::lock_guard lock(mutex_);
        return version_;
    }

    void add_sender()
    {
        std::lock_guard lock(mutex_);
        ++senders_;
    }
    void add_receiver()
    {
        std::lock_guard lock(mutex_);
        ++receivers_;
    }
    void remove_receiver()
    {
        std::lock_guard lock(mutex_);
        --receivers_;
    }

    void remove_sender()
    {
        std::vector<ChangeCompletion> closed;
        std::vector<StopCompletion> stopped;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ != 0) {
                return;
            }
            // Whoever waits now has seen every change there was: report the signal closed.
            for (auto& w : change_waiters_) {
                closed.push_back(std::move(w.completion));
            }
            change_waiters_.clear();
            for (auto& w : stop_waiters_) {
                stopped.push_back(std::move(w.completion));
            }
            stop_waiters_.clear();
        }
        for (auto& c : closed) {
            std::move(c).complete(boost::system::error_code{}, false);
        }
        for (auto& c : stopped) {
            std::move(c).complete(boost::system::error_code{});
        }
    }

    template <class Handler>
    void start_change_wait(std::shared_ptr<std::uint64_t> seen, Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        ChangeCompletion completion(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (*seen != version_) {
            *seen = version_;
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{}, true);
            return;
        }
        if (senders_ == 0) {
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{}, false);
            return;
        }
        const std::uint64_t id = next_id_++;
        change_waiters_.push_back(ChangeWaiter{id, std::move(seen), std::move(completion)});
        // Registered under the lock, so a cancellation cannot slip in before the waiter exists.
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(weak_from_this(), id);
        }
    }

    template <class Handler>
    void start_stop_wait(Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        StopCompletion completion(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (value_ || senders_ == 0) {
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{});
            return;
        }
        const std::uint64_t id = next_id_++;
        stop_waiters_.push_back(StopWaiter{id, std::move(completion)});
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(weak_from_this(), id);
        }
    }

    void cancel(std::uint64_t id)
    {
        std::unique_lock lock(mutex_);
        for (auto it = change_waiters_.begin(); it != change_waiters_.end(); ++it) {
            if (it->id == id) {
                auto completion = std::move(it->completion);
                change_waiters_.erase(it);
                lock.unlock();
                std::move(completion).complete(make_error_code(boost::asio::error::operation_aborted), false);
                return;
            }
        }
        for (auto it = stop_waiters_.begin(); it != stop_waiters_.end(); ++it) {
            if (it->id == id) {
                auto completion = std::move(it->completion);
                stop_waiters_.erase(it);
                lock.unlock();
                std::move(completion).complete(make_error_code(boost::asio::error::operation_aborted));
                return;
            }
        }
    }

private:
    struct ChangeWaiter {
        std::uint64_t id;
        std::shared_ptr<std::uint64_t> seen;
        ChangeCompletion completion;
    };
    struct StopWaiter {
        std::uint64_t id;
        StopCompletion completion;
    };
    struct Canceller {
        Canceller(std::weak_ptr<ShutdownState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
        void operator()(boost::asio::cancellation_type_t) const
        {
            if (auto s = state.lock()) {
                s->cancel(id);
            }
        }
        std::weak_ptr<ShutdownState> state;
        std::uint64_t id;
    };

    mutable std::mutex mutex_;
    bool value_;
    std::uint64_t version_ = 0;
    std::size_t senders_ = 1;
    std::size_t receivers_ = 1;
    std::uint64_t next_id_ = 1;
    // Lists, not vectors: a waiter leaving from the middle must not move the others. Moving a
    // waiting completion by assignment re-wraps its handler (Boost 1.81), which takes over the
    // waiting operation's cancellation slot from our canceller, so that waiter could no longer be
    // cancelled and would outlive its operation.
    std::list<ChangeWaiter> change_waiters_;
    std::list<StopWaiter> stop_waiters_;
};

} // namespace detail

class ShutdownReceiver;

// The main program's side of the shutdown signal. Copies share the one signal; the signal is
// closed when the last sender is gone.
class ShutdownSender {
public:
    ShutdownSender(const ShutdownSender& other) : state_(other.state_)
    {
        if (state_) {
            state_->add_sender();
        }
    }
    ShutdownSender(ShutdownSender&& other) noexcept = default;
    ShutdownSender& operator=(ShutdownSender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~ShutdownSender()
    {
        if (state_) {
            state_->remove_sender();
        }
    }

    // Stores the value and wakes every waiting receiver, even when the value does not change.
    // Returns false, storing nothing, when no receiver exists any more.
    bool set(bool value = true) const { return state_->set(value); }

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool initial);
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ShutdownState> state_;
};

// The consumer's side of the shutdown signal. What a consumer wants to know is whether a stop is
// requested (`stop_requested`) and to be woken when one is (`wait_stop`); neither takes or needs
// any note of the signal's changes, so no race between them can lose a stop. The change notes
// (`has_changed`, `changed`) are the watched value's own contract, for a caller that must see
// every write; a copy starts out having seen what the original has seen.
class ShutdownReceiver {
public:
    ShutdownReceiver(const ShutdownReceiver& other)
        : state_(other.state_), seen_(std::make_shared<std::uint64_t>(other.seen_version()))
    {
        if (state_) {
            state_->add_receiver();
        }
    }
    ShutdownReceiver(ShutdownReceiver&& other) noexcept = default;
    ShutdownReceiver& operator=(ShutdownReceiver other) noexcept
    {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~ShutdownReceiver()
    {
        if (state_) {
            state_->remove_receiver();
        }
    }

    // The current value, without taking note of a change.
    bool value() const { return state_->value(); }

    // True once the value is true, and also once every sender is gone: nobody is left who could
    // ask for a stop, and a closed signal must not be mistaken for a fresh change again and again.
    bool stop_requested() const { return state_->stop_requested(); }

    // Whether the value was written since this receiver last took note.
    bool has_changed() const { return state_->has_unseen_change(*seen_); }

    // Waits for a write that this receiver has not taken note of yet and takes note of it.
    // Completes with true for a change, with false when every sender is gone and no unseen
    // change remains (the signal is closed).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_changed(Token&& token = {})
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
            [](auto handler, std::shared_ptr<detail::ShutdownState> state,
               std::shared_ptr<std::uint64_t> seen) {
                state->start_change_wait(std::move(seen), std::move(handler));
            },
            token, state_, seen_);
    }
    boost::asio::awaitable<bool> changed() { return async_changed(boost::asio::use_awaitable); }

    // Waits until stop_requested() holds, without taking note of any change. For waits that
    // must not outlast a stop (a connect, a hand-over into a full channel).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait_stop(Token&& token = {})
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<detail::ShutdownState> state) {
                state->start_stop_wait(std::move(handler));
            },
            token, state_);
    }
    boost::asio::awaitable<void> wait_stop() { return async_wait_stop(boost::asio::use_awaitable); }

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool initial);
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state)
        : state_(std::move(state)), seen_(std::make_shared<std::uint64_t>(state_->version()))
    {
    }
    std::uint64_t seen_version() const { return state_ ? state_->seen_of(*seen_) : 0; }

    std::shared_ptr<detail::ShutdownState> state_;
    // Shared with a pending change wait, which updates it when it completes.
    std::shared_ptr<std::uint64_t> seen_;
};

// A new signal holding `initial`; the receiver starts out having seen it.
inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool initial = false)
{
    auto state = std::make_shared<detail::ShutdownState>(initial);
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

} // namespace pelloran_core
