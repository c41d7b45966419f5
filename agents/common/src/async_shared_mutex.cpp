#include "quorvalin_common/async_shared_mutex.hpp"

#include <utility>

#include <algorithm>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvalin_common {

namespace asio = boost::asio;

namespace {

template <class Waiter>
void resume(Waiter& waiter, boost::system::error_code ec)
{
    asio::post(waiter.executor, [handler = std::move(waiter.handler), slot = waiter.slot, ec]() mutable {
        // The task goes on to other waits: this one must not be cancelled any more.
        if (slot.is_connected()) {
            slot.clear();
        }
        handler(ec);
    });
}

template <class Waiters>
void resume(Waiters& granted)
{
    for (auto& w : granted) {
        resume(w, {});
    }
}

} // namespace

bool AsyncSharedMutex::try_read()
{
    std::lock_guard lock(mutex_);
    if (writer_ || !pending_.empty()) {
        return false;
    }
    ++readers_;
    return true;
}

bool AsyncSharedMutex::try_write()
{
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0 || !pending_.empty()) {
        return false;
    }
    writer_ = true;
    return true;
}

void AsyncSharedMutex::enqueue(bool exclusive, Waiter waiter)
{
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        if (waiter.slot.is_connected()) {
            // Emitted on the waiting task's own executor, as the initiation runs.
            waiter.slot.assign([this, id](asio::cancellation_type) { cancel(id); });
        }
        pending_.push_back(Pending{exclusive, id, std::move(waiter)});
        // The lock may have been released between the fast path and here.
        grant_locked(granted);
    }
    resume(granted);
}

void AsyncSharedMutex::grant_locked(std::deque<Waiter>& granted)
{
    while (!pending_.empty() && !writer_) {
        Pending& head = pending_.front();
        if (head.exclusive) {
            if (readers_ > 0) {
                return;
            }
            writer_ = true;
        } else {
            ++readers_;
        }
        granted.push_back(std::move(head.waiter));
        pending_.pop_front();
    }
}

void AsyncSharedMutex::cancel(std::uint64_t id)
{
    std::deque<Waiter> granted;
    std::deque<Waiter> given_up;
    {
        std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
        // Granted already: the task resumes with the lock and releases it as usual.
        if (found == pending_.end()) {
            return;
        }
        given_up.push_back(std::move(found->waiter));
        pending_.erase(found);
        // A writer that gave up may have held back the readers behind it.
        grant_locked(granted);
    }
    resume(given_up.front(), asio::error::operation_aborted);
    resume(granted);
}

void AsyncSharedMutex::release_read()
{
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        --readers_;
        grant_locked(granted);
    }
    resume(granted);
}

void AsyncSharedMutex::release_write()
{
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        writer_ = false;
        grant_locked(granted);
    }
    resume(granted);
}

// The waiter is granted (its reader counted, or the writer marked) before it is resumed; a
// wait given up throws operation_aborted.
asio::awaitable<void> AsyncSharedMutex::wait(bool exclusive)
{
    auto initiation = [this, exclusive](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        enqueue(exclusive, Waiter{std::move(handler), std::move(executor), slot});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        initiation, asio::use_awaitable);
}

asio::awaitable<AsyncSharedMutex::ReadGuard> AsyncSharedMutex::read()
{
    if (!try_read()) {
        co_await wait(false);
    }
    co_return ReadGuard(this);
}

asio::awaitable<AsyncSharedMutex::WriteGuard> AsyncSharedMutex::write()
{
    if (!try_write()) {
        co_await wait(true);
    }
    co_return WriteGuard(this);
}

} // namespace quorvalin_common
