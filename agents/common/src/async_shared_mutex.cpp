#include "quorvalin_common/async_shared_mutex.hpp"

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvalin_common {

namespace asio = boost::asio;

namespace {

template <class Waiters>
void resume(Waiters& granted)
{
    for (auto& w : granted) {
        asio::post(w.executor, [handler = std::move(w.handler)]() mutable { handler(); });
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
        pending_.push_back(Pending{exclusive, std::move(waiter)});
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

asio::awaitable<AsyncSharedMutex::ReadGuard> AsyncSharedMutex::read()
{
    if (!try_read()) {
        // The waiter is granted (its reader counted) before it is resumed.
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                enqueue(false, Waiter{std::move(handler), std::move(executor)});
            },
            asio::use_awaitable);
    }
    co_return ReadGuard(this);
}

asio::awaitable<AsyncSharedMutex::WriteGuard> AsyncSharedMutex::write()
{
    if (!try_write()) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                enqueue(true, Waiter{std::move(handler), std::move(executor)});
            },
            asio::use_awaitable);
    }
    co_return WriteGuard(this);
}

} // namespace quorvalin_common
