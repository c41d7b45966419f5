#include "pelloran_tui/main_loop.hpp"

#include <array>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelloran_tui/handle_feed_event.hpp"

namespace pelloran_tui {

namespace {

enum class Source { tick, feed, keys };

struct Ready {
    bool tick = false;
    std::optional<KeyEvent> key;
};

// Events are taken from the feed channel this many at a time and then handled one per pass, as
// if each had been taken alone. A producer that waits for room is woken once per batch instead
// of once per row, and the batch keeps its room in the channel until it has been worked off.
constexpr std::size_t feed_batch = 32;

// Passes that find work ready one after the other give the loop's context to its other work
// (the terminal writer's word that it has room for frames again, the shell's job control) after
// this many.
constexpr int passes_before_yield = 32;

// The events taken from the channel and not handled yet. What is left when the loop ends is
// dropped undrawn, like everything else still queued, and its room goes back to the channel.
class FeedBatch {
public:
    explicit FeedBatch(FeedReceiver& feed_rx) : feed_rx_(feed_rx) { events_.reserve(feed_batch); }
    FeedBatch(const FeedBatch&) = delete;
    FeedBatch& operator=(const FeedBatch&) = delete;
    ~FeedBatch()
    {
        events_.clear();
        feed_rx_.end_batch();
    }

    // The next event, taking a new batch when this one is worked off; null when none is queued.
    pelloran_core::FeedEvent* next()
    {
        if (taken_ == events_.size()) {
            // What the handled events hold now goes back to the feed's thread, which made it
            // (handle_feed_event).
            if (!events_.empty()) {
                feed_rx_.give_back(events_);
            }
            taken_ = 0;
            feed_rx_.receive_batch(events_, feed_batch);
        }
        return taken_ == events_.size() ? nullptr : &events_[taken_];
    }
    // The event `next` gave has been handled.
    void pop() { ++taken_; }

    // Waits until the channel has events or has ended; the batch must have been worked off.
    template <class Token>
    auto async_wait_ready(Token&& token)
    {
        return feed_rx_.async_wait_ready(std::forward<Token>(token));
    }

private:
    FeedReceiver& feed_rx_;
    // Of the batch's size: it and the storage the feed's thread gives back take turns, so that a
    // batch allocates nothing of its own.
    std::vector<pelloran_core::FeedEvent> events_;
    std::size_t taken_ = 0;
};

} // namespace

boost::asio::awaitable<LoopEnd> main_loop(AlertDisplay& display, FeedReceiver& feed_rx, KeyReceiver& keys,
                                          RedrawInterval& interval,
                                          const pelloran_core::ShutdownSender& shutdown_tx)
{
    // The receives below complete on this loop's own executor, so a hand-over from another
    // thread wakes this thread directly.
    const auto executor = co_await boost::asio::this_coro::executor;
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, 2);
    constexpr std::array<Source, 3> sources{Source::tick, Source::feed, Source::keys};
    FeedBatch batch(feed_rx);

    // Acts on one result; returns the end of the loop when it was one.
    auto act = [&](Source source, Ready& ready) -> std::optional<LoopEnd> {
        switch (source) {
        case Source::tick:
            if (ready.tick) {
                ready.tick = false;
                display.render();
            }
            break;
        case Source::feed:
            // Events are only ever taken where they lie in the batch, at the top of a pass.
            break;
        case Source::keys:
            if (ready.key) {
                const KeyEvent key = *ready.key;
                ready.key.reset();
                if (is_stop_key(key)) {
                    shutdown_tx.request_stop();
                    return LoopEnd::stop_key;
                }
            }
            break;
        }
        return std::nullopt;
    };

    int busy_passes = 0;
    for (;;) {
        const int start = pick(random);

        // First whatever is ready now, in the rotating order: a busy feed cannot delay a
        // redraw or a key press for long.
        bool acted = false;
        for (int i = 0; i < 3 && !acted; ++i) {
            const Source source = sources[static_cast<std::size_t>((start + i) % 3)];
            Ready ready;
            switch (source) {
            case Source::tick: ready.tick = interval.take_due_tick(); break;
            case Source::feed:
                // Handled where it lies in the batch: a row is moved as few times as possible.
                if (pelloran_core::FeedEvent* event = batch.next()) {
                    handle_feed_event(display, *event);
                    batch.pop();
                    acted = true;
                } else if (feed_rx.drained()) {
                    co_return LoopEnd::feed_closed;
                }
                break;
            case Source::keys:
                if (auto key = keys.try_receive()) {
                    ready.key = *key;
                }
                break;
            }
            if (ready.tick || ready.key) {
                acted = true;
                if (auto end = act(source, ready)) {
                    co_return *end;
                }
            }
        }
        if (acted) {
            if (++busy_passes == passes_before_yield) {
                busy_passes = 0;
                auto yield = boost::asio::post(executor, boost::asio::use_awaitable);
                co_await std::move(yield);
            }
            continue;
        }
        busy_passes = 0;

        // Nothing ready: wait for the first of the three. The others are cancelled, but a
        // result that was already on its way is still reported, so nothing is lost. The feed's
        // wait only says that events are there (or that the feed has ended): the next pass
        // takes them from the channel where they lie, as a busy feed's are taken, instead of
        // having each carried here through the wait's completion.
        // Named before the co_await: see "Layout and data flow" in the README.
        auto first_of_three =
            boost::asio::experimental::make_parallel_group(
                interval.arm().async_wait(boost::asio::deferred),
                batch.async_wait_ready(boost::asio::bind_executor(executor, boost::asio::deferred)),
                keys.async_receive(boost::asio::bind_executor(executor, boost::asio::deferred)))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        auto [order, timer_error, feed_error, key_error, key_item] = co_await std::move(first_of_three);
        (void)order;
        (void)feed_error;
        Ready ready;
        if (!timer_error) {
            interval.tick_taken();
            ready.tick = true;
        }
        if (!key_error && key_item) {
            ready.key = *key_item;
        }
        for (int i = 0; i < 3; ++i) {
            if (auto end = act(sources[static_cast<std::size_t>((start + i) % 3)], ready)) {
                co_return *end;
            }
        }
    }
}

} // namespace pelloran_tui
