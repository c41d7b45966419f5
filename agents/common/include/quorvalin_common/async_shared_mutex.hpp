#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace quorvalin_common {

// A read-write lock for coroutines: a task that waits for it suspends instead of blocking its
// thread. Readers share it; a writer excludes readers and other writers. Waiters are served in
// arrival order (a waiting writer holds back readers that come after it), so a writer is never
// starved by a stream of readers.
//
// A wait can be given up: when the waiting task is cancelled (it lost a race against a stop, say)
// its wait ends at once with operation_aborted, thrown, and it never gets the lock. A stop must
// not wait for whatever another task does while it holds the lock, such as a connect into a
// broker that does not answer.
class AsyncSharedMutex {
public:
    class ReadGuard;
    class WriteGuard;

    AsyncSharedMutex() = default;
    AsyncSharedMutex(const AsyncSharedMutex&) = delete;
    AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

    boost::asio::awaitable<ReadGuard> read();
    boost::asio::awaitable<WriteGuard> write();

private:
    struct Waiter {
        boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
        boost::asio::any_io_executor executor;
        // The waiting task's cancellation slot, cleared before it resumes.
        boost::asio::cancellation_slot slot;
    };
    struct Pending {
        bool exclusive;
        std::uint64_t id;
        Waiter waiter;
    };

    boost::asio::awaitable<void> wait(bool exclusive);
    bool try_read();
    bool try_write();
    void enqueue(bool exclusive, Waiter waiter);
    // Takes a waiter that has not been granted the lock out of the queue and ends its wait.
    void cancel(std::uint64_t id);
    void release_read();
    void release_write();
    // Grants the lock to the waiters at the head of the queue; called with mutex_ held.
    void grant_locked(std::deque<Waiter>& granted);

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Pending> pending_;
    std::uint64_t next_id_ = 0;
};

class AsyncSharedMutex::ReadGuard {
public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock()
    {
        if (owner_ != nullptr) {
            owner_->release_read();
            owner_ = nullptr;
        }
    }

private:
    friend class AsyncSharedMutex;
    explicit ReadGuard(AsyncSharedMutex* owner) : owner_(owner) {}
    AsyncSharedMutex* owner_;
};

class AsyncSharedMutex::WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock()
    {
        if (owner_ != nullptr) {
            owner_->release_write();
            owner_ = nullptr;
        }
    }

private:
    friend class AsyncSharedMutex;
    explicit WriteGuard(AsyncSharedMutex* owner) : owner_(owner) {}
    AsyncSharedMutex* owner_;
};

} // namespace quorvalin_common
