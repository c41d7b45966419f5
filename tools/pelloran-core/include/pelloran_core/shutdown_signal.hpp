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

// Behind the shutdown signal: whether a stop was requested, how many senders are left, and the
// tasks waiting for a stop.
class ShutdownState : public std::enable_shared_from_this<ShutdownState> {
public:
    using StopCompletion = PendingCompletion<void(boost::system::error_code)>;

    explicit ShutdownState(bool requested) : requested_(requested) {}

    void request_stop()
    {
        std::vector<StopCompletion> stopped;
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
            stopped = take_waiters();
        }
        for (auto& c : stopped) {
            std::move(c).complete(boost::system::error_code{});
        }
    }

    bool stop_requested() const
    {
        std::lock_guard lock(mutex_);
        return requested_ || senders_ == 0;
    }

    void add_sender()
    {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender()
    {
        std::vector<StopCompletion> stopped;
        {
            std::lock_guard lock(mutex_);
            if (--senders_ != 0) {
                return;
            }
            stopped = take_waiters();
        }
        for (auto& c : stopped) {
            std::move(c).complete(boost::system::error_code{});
        }
    }

    template <class Handler>
    void start_stop_wait(Handler&& handler)
    {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        StopCompletion completion(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (requested_ || senders_ == 0) {
            lock.unlock();
            std::move(completion).complete(boost::system::error_code{});
            return;
        }
        const std::uint64_t id = next_id_++;
        waiters_.push_back(StopWaiter{id, std::move(completion)});
        // Registered under the lock, so a cancellation cannot slip in before the waiter exists.
        if (slot.is_connected()) {
            slot.template emplace<Canceller>(weak_from_this(), id);
        }
    }

    void cancel(std::uint64_t id)
    {
        std::unique_lock lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->id == id) {
                auto completion = std::move(it->completion);
                waiters_.erase(it);
                lock.unlock();
                std::move(completion).complete(make_error_code(boost::asio::error::operation_aborted));
                return;
            }
        }
    }

private:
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

    // Called with the lock held; the caller completes them once it has let go of it.
    std::vector<StopCompletion> take_waiters()
    {
        std::vector<StopCompletion> taken;
        for (auto& w : waiters_) {
            taken.push_back(std::move(w.completion));
        }
        waiters_.clear();
        return taken;
    }

    mutable std::mutex mutex_;
    bool requested_;
    std::size_t senders_ = 1;
    std::uint64_t next_id_ = 1;
    // A list, not a vector: a waiter leaving from the middle must not move the others. Moving a
    // waiting completion by assignment re-wraps its handler (Boost 1.81), which takes over the
    // waiting operation's cancellation slot from our canceller, so that waiter could no longer be
    // cancelled and would outlive its operation.
    std::list<StopWaiter> waiters_;
};

} // namespace detail

class ShutdownReceiver;

// The main program's side of the shutdown signal: it asks for a stop. Copies share the one
// signal (the Ctrl+C watcher holds one); when the last sender is gone nobody is left who could
// ask, and the receivers take that as a stop.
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

    // Wakes every task waiting for a stop; asking again, or after the consumer has ended, does
    // nothing more.
    void request_stop() const { state_->request_stop(); }

private:
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool stop_requested);
    explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ShutdownState> state_;
};

// The consumer's side of the shutdown signal: whether a stop is requested, and a wait for one.
// Neither keeps any note of what it has seen, so no race between the two can lose a stop.
class ShutdownReceiver {
public:
    // True once a stop was requested, and also once every sender is gone.
    bool stop_requested() const { return state_->stop_requested(); }

    // Completes once stop_requested() holds (at once when it already does). For every wait that
    // must not outlast a stop: the next message, room in the feed channel, a connect, the pause
    // between two sessions.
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
    friend std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool stop_requested);
    explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ShutdownState> state_;
};

// A new signal, with a stop already requested when `stop_requested` is true.
inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown_signal(bool stop_requested = false)
{
    auto state = std::make_shared<detail::ShutdownState>(stop_requested);
    return {ShutdownSender(state), ShutdownReceiver(state)};
}

} // namespace pelloran_core
