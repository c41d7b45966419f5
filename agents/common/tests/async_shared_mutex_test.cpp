#include "quorvalin_common/async_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvalin_common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Each task takes the lock, notes when it got and left it, and holds it a while.
struct Trace {
    std::vector<std::string> events;
    int inside_readers = 0;
    int max_inside_readers = 0;
    bool writer_inside = false;
    bool overlap = false;
};

asio::awaitable<void> reader(AsyncSharedMutex& mutex, Trace& trace, std::string name)
{
    auto guard = co_await mutex.read();
    trace.overlap |= trace.writer_inside;
    ++trace.inside_readers;
    trace.max_inside_readers = std::max(trace.max_inside_readers, trace.inside_readers);
    trace.events.push_back(name);
    co_await pause(20ms);
    --trace.inside_readers;
}

asio::awaitable<void> writer(AsyncSharedMutex& mutex, Trace& trace, std::string name)
{
    auto guard = co_await mutex.write();
    trace.overlap |= trace.writer_inside || trace.inside_readers > 0;
    trace.writer_inside = true;
    trace.events.push_back(name);
    co_await pause(20ms);
    trace.writer_inside = false;
}

TEST(AsyncSharedMutex, ReadersShareWritersExcludeAndArrivalOrderHolds)
{
    asio::io_context io;
    AsyncSharedMutex mutex;
    Trace trace;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, reader(mutex, trace, "r1"), asio::detached);
            asio::co_spawn(ex, reader(mutex, trace, "r2"), asio::detached);
            co_await pause(5ms);
            asio::co_spawn(ex, writer(mutex, trace, "w1"), asio::detached);
            co_await pause(5ms);
            // Arrives after the waiting writer: must not overtake it.
            asio::co_spawn(ex, reader(mutex, trace, "r3"), asio::detached);
            asio::co_spawn(ex, writer(mutex, trace, "w2"), asio::detached);
        },
        asio::detached);
    io.run_for(5s);

    EXPECT_FALSE(trace.overlap);
    EXPECT_EQ(trace.max_inside_readers, 2);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"r1", "r2", "w1", "r3", "w2"}));
}

TEST(AsyncSharedMutex, GuardReleasesOnScopeExitAndOnUnlock)
{
    asio::io_context io;
    AsyncSharedMutex mutex;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            {
                auto w = co_await mutex.write();
            }
            auto r1 = co_await mutex.read();
            auto r2 = co_await mutex.read();
            r1.unlock();
            r2.unlock();
            auto w = co_await mutex.write();
            w.unlock();
            w.unlock();
            auto w2 = co_await mutex.write();
            done = true;
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(done);
}

// A task that loses a race while it waits for the lock ends at once, without the lock, and the
// waiters behind it are served as if it had never come: a stop must not wait for whatever the
// holder does with the lock (a connect into a silent broker, say).
TEST(AsyncSharedMutex, AWaitThatLosesARaceEndsAtOnceWithoutTheLock)
{
    struct Case {
        const char* name;
        bool holder_writes; // what the holder took
        bool waiter_writes; // what the task that gives up asks for
        bool later_writes;  // what a task asks for after it
        bool later_at_once; // the later task is served as soon as the first gives up
    };
    const Case cases[] = {
        {"reader behind a writer", true, false, false, false},
        {"writer behind a writer", true, true, true, false},
        // With the writer gone, a reader after it shares the holder's read lock.
        {"writer behind a reader", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        AsyncSharedMutex mutex;
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        std::optional<std::size_t> winner;
        Clock::duration race_took{};
        Clock::duration later_waited{};
        bool overlap = false;
        bool holder_inside = false;
        auto hold = [&]() -> asio::awaitable<void> {
            if (c.holder_writes) {
                auto guard = co_await mutex.write();
                holder_inside = true;
                co_await pause(400ms);
                holder_inside = false;
            } else {
                auto guard = co_await mutex.read();
                holder_inside = true;
                co_await pause(400ms);
                holder_inside = false;
            }
        };
        // The lock is taken and let go at once: winning the race means it was granted.
        auto take = [&]() -> asio::awaitable<bool> {
            if (c.waiter_writes) {
                auto guard = co_await mutex.write();
            } else {
                auto guard = co_await mutex.read();
            }
            co_return true;
        };
        auto give_up = [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await pause(10ms);
            const auto from = Clock::now();
            auto race = take() || pause(50ms);
            auto first = co_await std::move(race);
            winner = first.index();
            race_took = Clock::now() - from;
        };
        auto later = [&]() -> asio::awaitable<void> {
            co_await pause(20ms);
            const auto from = Clock::now();
            if (c.later_writes) {
                auto guard = co_await mutex.write();
                overlap |= holder_inside;
            } else {
                auto guard = co_await mutex.read();
                overlap |= holder_inside && c.holder_writes;
            }
            later_waited = Clock::now() - from;
        };
        asio::co_spawn(io, hold(), asio::detached);
        asio::co_spawn(io, give_up(), asio::detached);
        asio::co_spawn(io, later(), asio::detached);
        io.run_for(5s);

        ASSERT_TRUE(winner.has_value());
        EXPECT_EQ(*winner, 1U) << "the lock was granted to the task that gave up";
        EXPECT_LT(race_took, 200ms);
        EXPECT_FALSE(overlap);
        if (c.later_at_once) {
            EXPECT_LT(later_waited, 200ms);
        } else {
            EXPECT_GE(later_waited, 300ms);
        }
        // Nothing is left behind: the lock is free for a writer at once.
        bool free_again = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await mutex.write();
                free_again = true;
            },
            asio::detached);
        io.restart();
        io.run_for(1s);
        EXPECT_TRUE(free_again);
        EXPECT_LT(Clock::now() - started, 2s);
    }
}

} // namespace
} // namespace quorvalin_common
