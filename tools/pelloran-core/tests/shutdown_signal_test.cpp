#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 5s)
{
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(limit);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "coroutine did not finish";
    return future.get();
}

// Runs the runtime for `time` and says whether the waiter had set `woken` by then.
bool woken_within(asio::io_context& io, std::chrono::milliseconds time, const bool& woken)
{
    io.restart();
    io.run_for(time);
    return woken;
}

TEST(ShutdownSignal, AStopRequestedBeforeTheFirstLookIsSeenByTheAskAndByEveryLaterWait)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    EXPECT_FALSE(sig.second.stop_requested());
    sig.first.request_stop();
    EXPECT_TRUE(sig.second.stop_requested());
    // Asking again and waiting take no note of anything: each later wait ends at once too.
    run(io, sig.second.wait_stop());
    run(io, sig.second.wait_stop());
    EXPECT_TRUE(sig.second.stop_requested());

    auto already = make_shutdown_signal(true);
    EXPECT_TRUE(already.second.stop_requested());
    run(io, already.second.wait_stop());
}

TEST(ShutdownSignal, ARequestWakesEveryWaiterAndAskingAgainIsHarmless)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto other = sig.second;
    int woken = 0;
    auto waiter = [&](ShutdownReceiver& rx) -> asio::awaitable<void> {
        co_await rx.wait_stop();
        ++woken;
    };
    asio::co_spawn(io, waiter(sig.second), asio::detached);
    asio::co_spawn(io, waiter(other), asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(woken, 0);
    sig.first.request_stop();
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(woken, 2);
    sig.first.request_stop();
    asio::co_spawn(io, waiter(other), asio::detached);
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(woken, 3) << "a wait begun after the stop ends at once";
}

TEST(ShutdownSignal, ARequestFromAnotherThreadWakesAWaiter)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto done = asio::co_spawn(io, sig.second.wait_stop(), asio::use_future);
    std::thread requester([&] {
        std::this_thread::sleep_for(20ms);
        sig.first.request_stop();
    });
    io.run_for(2s);
    requester.join();
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

// The consumer has ended and taken its receiver with it; Ctrl+C still asks for a stop.
TEST(ShutdownSignal, ARequestWithNoReceiverLeftIsNoError)
{
    auto sig = make_shutdown_signal();
    auto tx2 = sig.first;
    {
        auto gone = std::move(sig.second);
    }
    EXPECT_NO_THROW(sig.first.request_stop());
    EXPECT_NO_THROW(tx2.request_stop()) << "asking again";
}

TEST(ShutdownSignal, WhenEverySenderIsGoneAStopIsRequested)
{
    // Nobody is left who could ask for one: a consumer must not wait for ever.
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto rx = std::move(sig.second);
    auto watcher = std::make_optional(sig.first);
    bool woken = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await rx.wait_stop();
            woken = true;
        },
        asio::detached);
    EXPECT_FALSE(woken_within(io, 10ms, woken));
    watcher.reset();
    EXPECT_FALSE(woken_within(io, 10ms, woken)) << "one sender of two gone is no stop";
    EXPECT_FALSE(rx.stop_requested());
    {
        auto gone = std::move(sig.first);
    }
    EXPECT_TRUE(woken_within(io, 10ms, woken));
    EXPECT_TRUE(rx.stop_requested());
    run(io, rx.wait_stop());
}

// Waits that give up in the order they began: each one that leaves must leave the others
// cancellable, or a race that a timer won would wait for its stop forever.
TEST(ShutdownSignal, WaitsForAStopLeaveInAnyOrder)
{
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto sig = make_shutdown_signal();
    int ended = 0;
    for (int i = 1; i <= 3; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, i * 10ms);
                co_await (timer.async_wait(asio::use_awaitable) || sig.second.wait_stop());
                ++ended;
            },
            asio::detached);
    }
    io.run_for(500ms);
    EXPECT_EQ(ended, 3);
    sig.first.request_stop();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(ended, 3);
}

TEST(ReconnectWait, ThePauseElapsesWhenNoStopIsRequested)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    // The Ctrl+C watcher ending (its copy of the sender gone) does not cut the pause short.
    auto watcher = std::make_optional(sig.first);
    asio::steady_timer ender(io, 10ms);
    ender.async_wait([&](boost::system::error_code) { watcher.reset(); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, reconnect_wait_select(sig.second, 60ms)), ReconnectWake::elapsed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(ReconnectWait, AShutdownDuringThePauseEndsItAtOnce)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    asio::steady_timer setter(io, 20ms);
    setter.async_wait([&](boost::system::error_code) { sig.first.request_stop(); });
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer pause(io, reconnect_pause);
    EXPECT_EQ(run(io, reconnect_wait_select(pause, sig.second)), ReconnectWake::shutdown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A stop already requested ends the next pause at once too (here: every sender gone).
    {
        auto gone = std::move(sig.first);
    }
    EXPECT_EQ(run(io, reconnect_wait_select(sig.second)), ReconnectWake::shutdown);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

} // namespace
} // namespace pelloran_core
