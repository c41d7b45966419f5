#include "pelloran_core/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs one coroutine to its end on a single-threaded context, failing the test rather than
// hanging when it does not finish in time.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 5s)
{
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run_for(limit);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "coroutine did not finish";
    return future.get();
}

using FeedChannelReceiverOfInts = ChannelReceiver<int>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d)
{
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(FeedChannel, FullChannelMakesTheNextSendWaitUntilOneIsTaken)
{
    asio::io_context io;
    auto ch = make_channel<int>(1000);
    auto& tx = ch.first;
    auto& rx = ch.second;
    for (int i = 0; i < 1000; ++i) {
        int v = i;
        ASSERT_EQ(tx.try_send(v), TrySend::queued);
    }
    int extra = 1000;
    EXPECT_EQ(tx.try_send(extra), TrySend::full);
    EXPECT_EQ(extra, 1000) << "a refused value is left to the caller";

    bool sent = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sent = co_await tx.send(1000); }, asio::detached);
    io.run_for(50ms);
    EXPECT_FALSE(sent) << "the 1001st send must wait";

    EXPECT_EQ(rx.try_receive(), 0);
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(sent);
    EXPECT_EQ(rx.size(), 1000u);

    std::vector<int> got;
    while (auto v = rx.try_receive()) {
        got.push_back(*v);
    }
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], i + 1);
    }
}

TEST(FeedChannel, WaitingSendersAreLetInInTheOrderTheyBeganToWait)
{
    asio::io_context io;
    auto ch = make_channel<std::string>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    std::string first = "queued";
    ASSERT_EQ(tx.try_send(first), TrySend::queued);
    for (const char* name : {"a", "b", "c"}) {
        asio::co_spawn(io, tx.send(std::string(name)), asio::detached);
        io.restart();
        io.run_for(10ms);
    }
    const auto received = run(io, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i) {
            out.push_back(*co_await rx.receive());
        }
        co_return out;
    }());
    EXPECT_EQ(received, (std::vector<std::string>{"queued", "a", "b", "c"}));
}

TEST(FeedChannel, SendFailsAtOnceWhenTheReceiverIsGone)
{
    asio::io_context io;
    auto ch = make_channel<int>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::queued);
    // One sender is already waiting for room when the receiver goes.
    std::optional<bool> waiting_result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { waiting_result = co_await tx.send(2); }, asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(waiting_result.has_value());

    {
        auto gone = std::move(rx);
    }
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(waiting_result, false) << "a waiting sender is released when the receiver goes";

    EXPECT_TRUE(tx.is_closed());
    int w = 3;
    EXPECT_EQ(tx.try_send(w), TrySend::closed);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(io, tx.send(4)));
    auto shutdown = make_shutdown_signal();
    EXPECT_EQ(run(io, tx.send(5, shutdown.second)), SendOutcome::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(FeedChannel, EventsQueuedBeforeTheLastSenderWentAreDeliveredThenTheEnd)
{
    asio::io_context io;
    auto ch = make_channel<int>(10);
    auto& tx = ch.first;
    auto& rx = ch.second;
    {
        auto second = tx;
        auto sender = std::move(tx);
        for (int i = 1; i <= 3; ++i) {
            int v = i;
            ASSERT_EQ(sender.try_send(v), TrySend::queued);
        }
        int v = 4;
        ASSERT_EQ(second.try_send(v), TrySend::queued);
    }
    EXPECT_FALSE(rx.drained());
    const auto received = run(io, [&]() -> asio::awaitable<std::vector<std::optional<int>>> {
        std::vector<std::optional<int>> out;
        for (int i = 0; i < 6; ++i) {
            out.push_back(co_await rx.receive());
        }
        co_return out;
    }());
    EXPECT_EQ(received, (std::vector<std::optional<int>>{1, 2, 3, 4, std::nullopt, std::nullopt}));
    EXPECT_TRUE(rx.drained());
}

TEST(FeedChannel, AWaitingReceiveEndsWhenTheLastSenderGoes)
{
    asio::io_context io;
    auto channel = make_channel<int>(10);
    auto rx = std::move(channel.second);
    std::optional<std::optional<int>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await rx.receive(); }, asio::detached);
    io.run_for(10ms);
    EXPECT_FALSE(result.has_value());
    {
        auto gone = std::move(channel.first);
    }
    io.restart();
    io.run_for(10ms);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
}

TEST(FeedChannel, ACancelledReceiveLosesNoEvent)
{
    asio::io_context io;
    auto ch = make_channel<int>(10);
    auto& tx = ch.first;
    auto& rx = ch.second;
    // The receive loses a race against a short timer, as in a main loop's three-way wait.
    const bool timer_won = run(io, [&]() -> asio::awaitable<bool> {
        auto r = co_await (sleep_for(5ms) || rx.receive());
        co_return r.index() == 0;
    }());
    EXPECT_TRUE(timer_won);
    int v = 7;
    ASSERT_EQ(tx.try_send(v), TrySend::queued);
    const auto got = run(io, [&]() -> asio::awaitable<std::optional<int>> {
        auto r = co_await (sleep_for(1s) || rx.receive());
        co_return r.index() == 1 ? std::get<1>(r) : std::nullopt;
    }());
    EXPECT_EQ(got, 7);
}

TEST(FeedChannel, AHandOverIntoAFullChannelEndsOnTheShutdownSignal)
{
    asio::io_context io;
    auto ch = make_channel<int>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    auto sig = make_shutdown_signal();
    auto& stop_tx = sig.first;
    auto& stop_rx = sig.second;
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::queued);

    std::optional<SendOutcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await tx.send(2, stop_rx); }, asio::detached);
    io.run_for(20ms);
    EXPECT_FALSE(outcome.has_value());
    stop_tx.request_stop();
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(outcome, SendOutcome::stopped);
    EXPECT_EQ(rx.size(), 1u) << "the abandoned value is not queued";

    // Already stopping and still full: no wait at all. With room, the value still goes in.
    EXPECT_EQ(run(io, tx.send(3, stop_rx)), SendOutcome::stopped);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(run(io, tx.send(4, stop_rx)), SendOutcome::sent);
}

TEST(FeedChannel, AHandOverThatWaitedGetsInWhenRoomIsMade)
{
    asio::io_context io;
    auto ch = make_channel<int>(1);
    auto& tx = ch.first;
    auto& rx = ch.second;
    auto sig = make_shutdown_signal();
    auto& stop_tx = sig.first;
    auto& stop_rx = sig.second;
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::queued);
    std::optional<SendOutcome> outcome;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { outcome = co_await tx.send(2, stop_rx); }, asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(rx.try_receive(), 1);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(outcome, SendOutcome::sent);
    EXPECT_EQ(rx.try_receive(), 2);
    stop_tx.request_stop(); // the cancelled stop wait left nothing behind that could misfire
    io.restart();
    io.run_for(10ms);
    EXPECT_EQ(rx.size(), 0u);
}

TEST(FeedChannel, ABatchKeepsItsRoomUntilItHasBeenWorkedOff)
{
    asio::io_context io;
    auto ch = make_channel<int>(4);
    auto& tx = ch.first;
    auto& rx = ch.second;
    for (int i = 0; i < 4; ++i) {
        int v = i;
        ASSERT_EQ(tx.try_send(v), TrySend::queued);
    }
    std::vector<bool> sent(3, false);
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                sent[static_cast<std::size_t>(i)] = co_await tx.send(4 + i);
            },
            asio::detached);
    }
    io.run_for(20ms);

    std::deque<int> batch;
    EXPECT_EQ(rx.receive_batch(batch, 2), 2u);
    EXPECT_EQ(batch, (std::deque<int>{0, 1}));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(sent, (std::vector<bool>{false, false, false})) << "the batch still takes its room";
    int v = 9;
    EXPECT_EQ(tx.try_send(v), TrySend::full);

    // Coming back for more means the batch was worked off: both waiting senders it made room
    // for are let in at once, in the order they began to wait, and nothing jumps the queue.
    batch.clear();
    EXPECT_EQ(rx.receive_batch(batch, 3), 2u);
    EXPECT_EQ(batch, (std::deque<int>{2, 3}));
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(sent, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(rx.size(), 2u);

    // Giving the batch up without taking another frees its room as well.
    rx.end_batch();
    io.restart();
    io.run_for(20ms);
    EXPECT_EQ(sent, (std::vector<bool>{true, true, true}));
    std::vector<int> rest;
    while (auto r = rx.try_receive()) {
        rest.push_back(*r);
    }
    EXPECT_EQ(rest, (std::vector<int>{4, 5, 6}));
}

// The receiver takes the queue as a run of its own and the senders queue behind it in the same
// slots: with a capacity of 5, both wrap round the slots' end again and again, taken in batches
// of every size and one at a time between them, and the room is shared all the while. Values
// long enough to live on the heap show one lost, doubled or written over a slot still being
// read.
TEST(FeedChannel, ValuesGoThroughInOrderAcrossTheSlotsEndWhateverTheReceiverTakes)
{
    auto ch = make_channel<std::string>(5);
    auto& tx = ch.first;
    auto& rx = ch.second;
    const auto value = [](int i) { return "value " + std::to_string(i) + " long enough for the heap"; };
    int sent = 0;
    std::vector<std::string> got;
    std::vector<std::string> batch;
    for (int round = 0; round < 300; ++round) {
        for (;;) {
            std::string v = value(sent);
            if (tx.try_send(v) != TrySend::queued) {
                EXPECT_EQ(v, value(sent)) << "a refused value is left as it was";
                break;
            }
            ++sent;
        }
        ASSERT_LE(sent - static_cast<int>(got.size()), 5 + static_cast<int>(batch.size()));
        batch.clear();
        switch (round % 4) {
        case 0: rx.receive_batch(batch, 2); break;
        case 1:
            if (auto v = rx.try_receive()) {
                batch.push_back(std::move(*v));
            }
            break;
        case 2: rx.receive_batch(batch, 7); break;
        default: rx.receive_batch(batch, 1); break;
        }
        got.insert(got.end(), batch.begin(), batch.end());
    }
    rx.end_batch();
    while (auto v = rx.try_receive()) {
        got.push_back(std::move(*v));
    }
    ASSERT_EQ(static_cast<int>(got.size()), sent);
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(got[static_cast<std::size_t>(i)], value(i));
    }
}

// The main loop's way of waiting: told that events are there, it takes them where they lie.
TEST(FeedChannel, AWaitForEventsTakesNothingAndEndsOnAValueOrOnTheLastSender)
{
    asio::io_context io;
    auto ch = make_channel<int>(4);
    auto& tx = ch.first;
    auto& rx = ch.second;
    auto wait = [&]() -> asio::awaitable<bool> {
        auto [error] = co_await rx.async_wait_ready(asio::as_tuple(asio::use_awaitable));
        co_return !error;
    };

    // A value already queued: at once, and the value stays for the batch.
    int v = 1;
    ASSERT_EQ(tx.try_send(v), TrySend::queued);
    EXPECT_TRUE(run(io, wait()));
    std::deque<int> batch;
    EXPECT_EQ(rx.receive_batch(batch, 4), 1u);

    // Nothing queued: the wait lasts until a send, which queues rather than hands over.
    bool woken = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await wait(); }, asio::detached);
    io.restart();
    io.run_for(20ms);
    EXPECT_FALSE(woken);
    v = 2;
    EXPECT_EQ(tx.try_send(v), TrySend::queued);
    io.restart();
    io.run_for(20ms);
    EXPECT_TRUE(woken);
    EXPECT_EQ(rx.size(), 1u);

    // A wait given up (the main loop's race of three) loses nothing: the value stays queued.
    batch.clear();
    EXPECT_EQ(rx.receive_batch(batch, 4), 1u);
    std::optional<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto raced = co_await (wait() || sleep_for(10ms));
            (void)raced;
            v = 3;
            (void)tx.try_send(v);
            got = rx.try_receive();
        },
        asio::detached);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(got, 3);

    // The last sender gone ends a wait on an empty channel, which has then ended.
    woken = false;
    batch.clear();
    rx.end_batch();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await wait(); }, asio::detached);
    io.restart();
    io.run_for(20ms);
    EXPECT_FALSE(woken);
    {
        auto last = std::move(tx);
    }
    io.restart();
    io.run_for(20ms);
    EXPECT_TRUE(woken);
    EXPECT_TRUE(rx.drained());
}

// A value that notes the thread that releases it.
class Noted {
public:
    explicit Noted(std::vector<std::thread::id>& released) : released_(&released) {}
    Noted(Noted&& other) noexcept : released_(std::exchange(other.released_, nullptr)) {}
    Noted& operator=(Noted&& other) noexcept
    {
        std::swap(released_, other.released_);
        return *this;
    }
    ~Noted()
    {
        if (released_ != nullptr) {
            released_->push_back(std::this_thread::get_id());
        }
    }

private:
    std::vector<std::thread::id>* released_;
};

// What the receiver is done with goes back to be released by the next send, on the sender's
// thread, and the storage that held it comes back for a later batch; what no sender takes is
// released with the channel.
TEST(FeedChannel, WhatTheReceiverGivesBackIsReleasedByTheNextSendOnItsThread)
{
    std::vector<std::thread::id> released; // written by one thread at a time, each joined
    auto ch = make_channel<Noted>(8);
    auto& tx = ch.first;
    auto& rx = ch.second;
    std::thread::id sender;
    const auto send_from_a_thread = [&](int n) {
        std::thread([&] {
            sender = std::this_thread::get_id();
            for (int i = 0; i < n; ++i) {
                Noted value(released);
                ASSERT_EQ(tx.try_send(value), TrySend::queued);
            }
        }).join();
    };

    send_from_a_thread(3);
    std::vector<Noted> batch;
    ASSERT_EQ(rx.receive_batch(batch, 8), 3u);
    rx.give_back(batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_TRUE(released.empty()) << "given back, not yet released";

    send_from_a_thread(1);
    EXPECT_EQ(released, std::vector<std::thread::id>(3, sender));

    ASSERT_EQ(rx.receive_batch(batch, 8), 1u);
    rx.give_back(batch);
    EXPECT_GE(batch.capacity(), 3u) << "the storage the sender emptied came back";
    EXPECT_EQ(released.size(), 3u);

    {
        auto gone = std::move(ch);
    }
    EXPECT_EQ(released.size(), 4u);
    EXPECT_EQ(released.back(), std::this_thread::get_id());
}

// A batch given back before any sender took the one before is released at once, on the
// receiver's thread: what waits for a sender is never more than one batch, however long the
// feed is stalled.
TEST(FeedChannel, WhatIsGivenBackBeforeASenderTookTheBatchBeforeIsReleasedAtOnce)
{
    std::vector<std::thread::id> released; // written by one thread at a time, each joined
    auto [tx, rx] = make_channel<Noted>(8);
    for (int i = 0; i < 6; ++i) {
        Noted value(released);
        ASSERT_EQ(tx.try_send(value), TrySend::queued);
    }
    std::vector<Noted> batch;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rx.receive_batch(batch, 2), 2u);
        rx.give_back(batch);
        EXPECT_TRUE(batch.empty());
    }
    EXPECT_EQ(released, std::vector<std::thread::id>(4, std::this_thread::get_id()))
        << "the second and third batches were released by the receiver";

    std::thread::id sender;
    std::thread([&] {
        sender = std::this_thread::get_id();
        Noted value(released);
        ASSERT_EQ(tx.try_send(value), TrySend::queued);
    }).join();
    ASSERT_EQ(released.size(), 6u);
    EXPECT_EQ(released[4], sender) << "the first batch waited for the next send";
    EXPECT_EQ(released[5], sender);
}

// A sender that keeps what comes back, to use it again, is handed the batch given back instead
// of releasing it, when it holds none still; otherwise the batch is released as before.
TEST(FeedChannel, ASenderThatUsesWhatComesBackAgainIsHandedTheBatchGivenBack)
{
    std::vector<std::thread::id> released;
    auto [tx, rx] = make_channel<Noted>(8);
    for (int i = 0; i < 3; ++i) {
        Noted value(released);
        ASSERT_EQ(tx.try_send(value), TrySend::queued);
    }
    std::vector<Noted> batch;
    ASSERT_EQ(rx.receive_batch(batch, 8), 3u);
    rx.give_back(batch);

    std::vector<Noted> reusable;
    Noted fourth(released);
    ASSERT_EQ(tx.try_send(fourth, reusable), TrySend::queued);
    EXPECT_EQ(reusable.size(), 3u) << "handed to the sender";
    EXPECT_TRUE(released.empty()) << "nothing released";

    ASSERT_EQ(rx.receive_batch(batch, 8), 1u);
    rx.give_back(batch);
    EXPECT_TRUE(batch.empty());
    Noted fifth(released);
    ASSERT_EQ(tx.try_send(fifth, reusable), TrySend::queued);
    EXPECT_EQ(reusable.size(), 3u) << "the sender still held the batch before";
    EXPECT_EQ(released.size(), 1u) << "so this one was released";

    reusable.clear();
    EXPECT_EQ(released.size(), 4u);
}

// Takes every value in order until the channel ends; the count taken, or -1 on a value out of
// order. One receive at a time, or the main loop's way: wait to be told, then take a batch.
asio::awaitable<int> receive_one_at_a_time(FeedChannelReceiverOfInts& rx)
{
    int expected = 0;
    while (auto v = co_await rx.receive()) {
        if (*v != expected) {
            co_return -1;
        }
        ++expected;
    }
    co_return expected;
}

asio::awaitable<int> receive_in_batches(FeedChannelReceiverOfInts& rx)
{
    int expected = 0;
    std::vector<int> batch;
    for (;;) {
        batch.clear();
        if (rx.receive_batch(batch, 32) == 0) {
            if (rx.drained()) {
                co_return expected;
            }
            co_await rx.async_wait_ready(asio::use_awaitable);
            continue;
        }
        for (int v : batch) {
            if (v != expected) {
                co_return -1;
            }
            ++expected;
        }
    }
}

TEST(FeedChannel, ThreadsHandOverEveryEventInOrder)
{
    constexpr int count = 100000;
    for (auto receive : {receive_one_at_a_time, receive_in_batches}) {
        asio::thread_pool pool(4);
        auto ch = make_channel<int>(1000);
        auto& tx = ch.first;
        auto& rx = ch.second;
        auto producer = asio::co_spawn(
            pool,
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < count; ++i) {
                    co_await tx.send(i);
                }
            },
            asio::use_future);
        auto consumer = asio::co_spawn(pool, receive(rx), asio::use_future);
        ASSERT_EQ(consumer.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(consumer.get(), count);
        producer.get();
        pool.join();
    }
}

} // namespace
} // namespace pelloran_core
