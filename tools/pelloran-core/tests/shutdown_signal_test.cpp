#include "pelloran_core/reconnect_wait.hpp"
#include "pelloran_core/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

TEST(ShutdownSignal, ASetBeforeTheFirstLookIsSeenByReadAndByTheNextWait)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    EXPECT_FALSE(sig.second.value());
    EXPECT_FALSE(sig.second.has_changed());
    EXPECT_TRUE(sig.first.set(true));
    EXPECT_TRUE(sig.second.value());
    EXPECT_TRUE(sig.second.has_changed()) << "reading the value takes no note";
    EXPECT_TRUE(run(io, sig.second.changed()));
    EXPECT_FALSE(sig.second.has_changed()) << "a completed wait takes note";
}

TEST(ShutdownSignal, EverySetWakesTheWaitersEvenWithTheSameValue)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto other = sig.second;
    int wakes = 0;
    auto waiter = [&](ShutdownReceiver& rx) -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            if (co_await rx.changed()) {
                ++wakes;
            }
        }
    };
    asio::co_spawn(io, waiter(sig.second), asio::detached);
    asio::co_spawn(io, waiter(other), asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(wakes, 0);
    sig.first.set(true);
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(wakes, 2);
    sig.first.set(true);
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(wakes, 4);
}

TEST(ShutdownSignal, ASetFromAnotherThreadWakesAWaiter)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto done = asio::co_spawn(io, sig.second.changed(), asio::use_future);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        sig.first.set(true);
    });
    io.run_for(2s);
    setter.join();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

TEST(ShutdownSignal, ASetWithNoReceiverLeftStoresNothingAndIsNoError)
{
    auto sig = make_shutdown_signal();
    auto tx2 = sig.first;
    {
        auto gone = std::move(sig.second);
    }
    EXPECT_FALSE(sig.first.set(true));
    EXPECT_FALSE(tx2.set(true));
}

TEST(ShutdownSignal, AClosedSignalEndsWaitsOnceAndCountsAsAStop)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    auto rx = std::move(sig.second);
    std::optional<bool> first;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await rx.changed(); }, asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(rx.stop_requested());
    {
        auto gone = std::move(sig.first);
    }
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(first, false) << "closed, not a change";
    EXPECT_FALSE(rx.value());
    EXPECT_TRUE(rx.stop_requested());
    EXPECT_FALSE(run(io, rx.changed()));
    run(io, rx.wait_stop());
}

TEST(ShutdownSignal, AnUnseenChangeIsReportedEvenAfterTheSendersAreGone)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    sig.first.set(true);
    {
        auto gone = std::move(sig.first);
    }
    EXPECT_TRUE(run(io, sig.second.changed()));
    EXPECT_FALSE(run(io, sig.second.changed()));
}

TEST(ShutdownSignal, WaitingForAStopTakesNoNote)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    bool stopped = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sig.second.wait_stop();
            stopped = true;
        },
        asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(stopped);
    sig.first.set(false); // a write that is no stop does not end it
    io.restart();
    io.run_for(10ms);
    EXPECT_FALSE(stopped);
    sig.first.set(true);
    io.restart();
    io.run_for(10ms);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(sig.second.has_changed());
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
    sig.first.set(true);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(ended, 3);
}

TEST(ReconnectWait, ThePauseElapsesWhenNoStopIsRequested)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    // A write that asks for no stop does not cut the pause short.
    asio::steady_timer setter(io, 10ms);
    setter.async_wait([&](boost::system::error_code) { sig.first.set(false); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(io, reconnect_wait_select(sig.second, 60ms)), ReconnectWake::elapsed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
}

TEST(ReconnectWait, AShutdownDuringThePauseEndsItAtOnce)
{
    asio::io_context io;
    auto sig = make_shutdown_signal();
    asio::steady_timer setter(io, 20ms);
    setter.async_wait([&](boost::system::error_code) { sig.first.set(true); });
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
