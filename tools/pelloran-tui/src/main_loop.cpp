#include "pelloran_tui/main_loop.hpp"

#include <array>
#include <optional>
#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelloran_tui {

namespace {

enum class Source { tick, feed, keys };

struct Ready {
    bool tick = false;
    std::optional<std::optional<pelloran_core::FeedEvent>> feed; // inner nullopt: closed
    std::optional<KeyEvent> key;
};

} // namespace

boost::asio::awaitable<LoopEnd> main_loop(AlertDisplay& display, FeedReceiver& feed_rx, KeyReceiver& keys,
                                          RedrawInterval& interval, const pelloran_core::ShutdownSender& shutdown_tx)
{
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> pick(0, 2);
    constexpr std::array<Source, 3> sources{Source::tick, Source::feed, Source::keys};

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
            if (ready.feed) {
                auto item = std::move(*ready.feed);
                ready.feed.reset();
                if (!item) {
                    return LoopEnd::feed_closed;
                }
                handle_feed_event(display, std::move(*item));
            }
            break;
        case Source::keys:
            if (ready.key) {
                const KeyEvent key = *ready.key;
                ready.key.reset();
                if (is_stop_key(key)) {
                    (void)shutdown_tx.set(true);
                    return LoopEnd::stop_key;
                }
            }
            break;
        }
        return std::nullopt;
    };

    for (;;) {
        const int start = pick(random);

        // First whatever is ready now, in the rotating order: a busy feed cannot delay a
        // redraw or a key press for long.
        bool acted = false;
        for (int i = 0; i < 3 && !acted; ++i) {
            Ready ready;
            switch (sources[static_cast<std::size_t>((start + i) % 3)]) {
            case Source::tick: ready.tick = interval.take_due_tick(); break;
            case Source::feed:
                if (auto event = feed_rx.try_receive()) {
                    ready.feed.emplace(std::move(event));
                } else if (feed_rx.drained()) {
                    ready.feed.emplace(std::nullopt);
                }
                break;
            case Source::keys:
                if (auto key = keys.try_receive()) {
                    ready.key = *key;
                }
                break;
            }
            if (ready.tick || ready.feed || ready.key) {
                acted = true;
                if (auto end = act(sources[static_cast<std::size_t>((start + i) % 3)], ready)) {
                    co_return *end;
                }
            }
        }
        if (acted) {
            continue;
        }

        // Nothing ready: wait for the first of the three. The others are cancelled, but a
        // result that was already on its way is still reported, so nothing is lost.
        // Named, not a temporary inside the co_await: g++ 12 may end a temporary's life there
        // while the coroutine is suspended.
        auto first_of_three = boost::asio::experimental::make_parallel_group(
                                  interval.arm().async_wait(boost::asio::deferred),
                                  feed_rx.async_receive(boost::asio::deferred),
                                  keys.async_receive(boost::asio::deferred))
                                  .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        auto [order, timer_error, feed_error, feed_item, key_error, key_item] = co_await std::move(first_of_three);
        (void)order;
        Ready ready;
        if (!timer_error) {
            interval.tick_taken();
            ready.tick = true;
        }
        if (!feed_error) {
            ready.feed.emplace(std::move(feed_item));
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
