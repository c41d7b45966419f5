#pragma once

// The I/O thread's queue of operations: what a coroutine posts to the thread (an Op), the call
// whose result the coroutine awaits (a CallOp), and the completion made once (a OneShot) on
// which both ends meet.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "quorvalin_common/amqp_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common::detail {

namespace asio = boost::asio;

class Io;

// A completion made once: by the I/O thread, or earlier by the waiting side when it gives up.
// It keeps the waiting side's executor busy and resumes it through a post.
template <class T>
class OneShot {
public:
    using Handler = asio::any_completion_handler<void(T)>;

    // The completion of an asynchronous operation's `handler`. When the caller's cancellation
    // slot is emitted, the value `given_up()` makes completes it at once; whatever the I/O
    // thread makes later then finds nobody waiting.
    template <class RawHandler, class GivenUp>
    static std::shared_ptr<OneShot> armed(RawHandler raw_handler, GivenUp given_up)
    {
        asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
        auto self = std::make_shared<OneShot>();
        Handler handler(std::move(raw_handler));
        // The type-erased handler offers the caller's cancellation slot.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<OneShot>(self),
                         given_up = std::move(given_up)](asio::cancellation_type) {
                if (auto pending = weak.lock()) {
                    complete(pending, given_up());
                }
            });
        }
        self->handler_.emplace(std::move(handler));
        self->work_.emplace(std::move(executor));
        return self;
    }

    bool waiting()
    {
        std::lock_guard lock(mutex_);
        return handler_.has_value();
    }

    // Hands `value` over, moving from it, unless the wait was completed already: false, and
    // `value` is left as it was for its maker to release.
    static bool complete(const std::shared_ptr<OneShot>& self, T& value)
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
    static bool complete(const std::shared_ptr<OneShot>& self, T&& value) { return complete(self, value); }

private:
    std::mutex mutex_;
    std::optional<Handler> handler_;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work_;
};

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
    // Releases what a result holds when nobody took it (an opened channel, for instance).
    using Unclaimed = std::function<void(Io&, AmqpResult<T>&)>;

    // The caller's side of the call, completed once: by the I/O thread, or at once when the
    // caller gives up waiting.
    using Waiter = OneShot<AmqpResult<T>>;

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
        if (!Waiter::complete(waiter_, result) && unclaimed_) {
            unclaimed_(io, result);
        }
    }

    void abort(const std::string& reason) override
    {
        fn_ = nullptr;
        Waiter::complete(waiter_, fail(AmqpError(reason)));
    }

    bool runs_at_close() const override { return given_up_ == WhenGivenUp::still_send; }

private:
    Fn fn_;
    std::shared_ptr<Waiter> waiter_;
    WhenGivenUp given_up_;
    Unclaimed unclaimed_;
};

} // namespace quorvalin_common::detail
