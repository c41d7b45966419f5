#include "quorvalin_common/async_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

} // namespace
} // namespace quorvalin_common
