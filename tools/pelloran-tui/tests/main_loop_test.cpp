#include "pelloran_tui/handle_feed_event.hpp"
#include "pelloran_tui/main_loop.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace pelloran_tui {
namespace {

using pelloran_core::AlertRow;
using pelloran_core::FeedEvent;
using pelloran_core::NewsContext;
using pelloran_core::NewsContextArticle;
using quorvalin_common::QualityTier;
using quorvalin_common::UtcDateTime;

AlertRow row(std::string symbol)
{
    AlertRow r;
    r.symbol = std::move(symbol);
    r.tier = QualityTier::B;
    r.tier_display = "B";
    r.alert_type_code = U'H';
    return r;
}

// "R17": a literal + std::string would make g++ 12 at -O2 report a -Wrestrict overlap inside
// libstdc++ that cannot happen.
std::string numbered(std::string_view prefix, int i)
{
    std::string text(prefix);
    text += std::to_string(i);
    return text;
}

KeyEvent key(char32_t c, std::uint8_t mods = modifier::none, KeyKind kind = KeyKind::press)
{
    return KeyEvent{KeyCode::character, c, mods, kind};
}

// One run of the main loop over what was queued beforehand, on a real runtime.
struct LoopRun {
    std::vector<std::string> frames;
    std::vector<FeedEvent> events;
    std::vector<KeyEvent> keys;
    bool close_feed = true;
    std::uint64_t period_ms = 3600 * 1000; // one tick only: the one due at once

    LoopEnd end{};
    bool shutdown_set = false;
    std::vector<AlertRow> rows_after;

    void go()
    {
        boost::asio::io_context io;
        pelloran_core::Config config;
        config.display.display_mode = pelloran_core::DisplayMode::compact;
        config.display.audio_alerts = false;
        AlertDisplay display(config, DisplayOutput{[this](std::string_view f) { frames.emplace_back(f); },
                                                   [](std::string_view) {},
                                                   [] { return std::chrono::system_clock::now(); }, "test"});
        auto [feed_tx, feed_rx] = pelloran_core::make_feed_channel();
        auto [key_tx, key_rx] = pelloran_core::make_channel<KeyEvent>(64);
        auto [shutdown_tx, shutdown_rx] = pelloran_core::make_shutdown_signal(false);
        for (FeedEvent& e : events) {
            FeedEvent moved = std::move(e);
            ASSERT_EQ(feed_tx.try_send(moved), pelloran_core::TrySend::queued);
        }
        for (KeyEvent k : keys) {
            ASSERT_EQ(key_tx.try_send(k), pelloran_core::TrySend::queued);
        }
        std::optional<pelloran_core::FeedSender> kept;
        if (close_feed) {
            auto gone = std::move(feed_tx);
        } else {
            kept.emplace(std::move(feed_tx));
        }
        RedrawInterval interval(io.get_executor(), redraw_period(period_ms));
        auto done = boost::asio::co_spawn(io, main_loop(display, feed_rx, key_rx, interval, shutdown_tx),
                                          boost::asio::use_future);
        io.run_for(std::chrono::seconds(10));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        end = done.get();
        shutdown_set = shutdown_rx.stop_requested();
        rows_after.clear();
        for (std::size_t i = 0; i < display.rows().size(); ++i) {
            rows_after.push_back(display.rows()[i]);
        }
    }
};

TEST(MainLoop, DrawsEveryQueuedRowThenEndsWhenTheFeedCloses)
{
    LoopRun run;
    for (const char* s : {"ONE", "TWO", "THREE"}) {
        run.events.emplace_back(FeedEvent::Row{row(s)});
    }
    run.events.emplace_back(FeedEvent::Connected{});
    run.events.emplace_back(FeedEvent::Disconnected{});
    run.events.emplace_back(FeedEvent::Failed{"broker says no"});
    run.go();
    EXPECT_EQ(run.end, LoopEnd::feed_closed);
    EXPECT_FALSE(run.shutdown_set) << "a closed feed does not set the signal";
    ASSERT_EQ(run.rows_after.size(), 3u);
    EXPECT_EQ(run.rows_after.front().symbol, "THREE");
    // The first tick is due at once; each kept row redraws; status events draw nothing.
    EXPECT_EQ(run.frames.size(), 4u);
}

TEST(MainLoop, AStopKeyIsTakenWhileTheFeedIsBusyAndWhatIsQueuedIsNotDrawn)
{
    // A full channel and a key: the loop takes its rows in batches, yet every pass still looks
    // at the three sources from a random start, so the key comes within a few passes.
    LoopRun run;
    for (int i = 0; i < static_cast<int>(pelloran_core::feed_channel_capacity); ++i) {
        run.events.emplace_back(FeedEvent::Row{row(numbered("R", i))});
    }
    run.keys = {key(U'q')};
    run.close_feed = false;
    run.go();
    EXPECT_EQ(run.end, LoopEnd::stop_key);
    EXPECT_TRUE(run.shutdown_set);
    // One pass in three looks at the keys first: missing it 200 times in a row has odds of
    // (2/3)^200.
    EXPECT_LT(run.rows_after.size(), 200u) << "the rows still queued behind the key are not drawn";
    // One frame per row drawn, and one more when the first tick came before the key.
    EXPECT_GE(run.frames.size(), run.rows_after.size());
    EXPECT_LE(run.frames.size(), run.rows_after.size() + 1);
}

TEST(MainLoop, OtherWorkOnItsContextRunsWhileTheFeedIsBusy)
{
    // The terminal taking a frame that waited and the terminal's signals are handled on the
    // loop's own context: a busy feed must leave them their turn. Here that work stops the
    // loop, long before the queued rows are worked off.
    boost::asio::io_context io;
    pelloran_core::Config config;
    config.display.audio_alerts = false;
    AlertDisplay display(config, DisplayOutput{[](std::string_view) {}, [](std::string_view) {},
                                               [] { return std::chrono::system_clock::now(); }, "test"});
    auto [feed_tx, feed_rx] = pelloran_core::make_feed_channel();
    auto [key_tx, key_rx] = pelloran_core::make_channel<KeyEvent>(4);
    auto [shutdown_tx, shutdown_rx] = pelloran_core::make_shutdown_signal(false);
    for (std::size_t i = 0; i < pelloran_core::feed_channel_capacity; ++i) {
        FeedEvent e = FeedEvent::Row{row(numbered("R", static_cast<int>(i)))};
        ASSERT_EQ(feed_tx.try_send(e), pelloran_core::TrySend::queued);
    }
    RedrawInterval interval(io.get_executor(), redraw_period(3600 * 1000));
    auto done = boost::asio::co_spawn(io, main_loop(display, feed_rx, key_rx, interval, shutdown_tx),
                                      boost::asio::use_future);
    boost::asio::post(io, [&key_tx = key_tx] {
        KeyEvent q = key(U'q');
        (void)key_tx.try_send(q);
    });
    io.run_for(std::chrono::seconds(10));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(done.get(), LoopEnd::stop_key);
    EXPECT_LT(display.rows().size(), 200u) << "the posted work waited for the feed to be worked off";
}

TEST(MainLoop, HandOversFromAnotherThreadWakeTheLoopDirectly)
{
    // Rows and the stop key come from a thread of their own while the loop waits: each hand-over
    // completes on the loop's own context, so every frame is drawn by the thread that runs it
    // (not by the producer, nor by a helper thread that a completion could have gone through).
    boost::asio::io_context io;
    pelloran_core::Config config;
    config.display.audio_alerts = false;
    std::vector<std::thread::id> drawn_on;
    AlertDisplay display(
        config,
        DisplayOutput{[&drawn_on](std::string_view) { drawn_on.push_back(std::this_thread::get_id()); },
                      [](std::string_view) {}, [] { return std::chrono::system_clock::now(); }, "test"});
    auto [feed_tx, feed_rx] = pelloran_core::make_feed_channel();
    auto [key_tx, key_rx] = pelloran_core::make_channel<KeyEvent>(4);
    auto [shutdown_tx, shutdown_rx] = pelloran_core::make_shutdown_signal(false);
    RedrawInterval interval(io.get_executor(), redraw_period(3600 * 1000));
    auto done = boost::asio::co_spawn(io, main_loop(display, feed_rx, key_rx, interval, shutdown_tx),
                                      boost::asio::use_future);
    constexpr int rows = 50;
    std::thread producer([&feed_tx = feed_tx, &key_tx = key_tx] {
        for (int i = 0; i < rows; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            FeedEvent e = FeedEvent::Row{row(numbered("T", i))};
            (void)feed_tx.try_send(e);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KeyEvent q = key(U'q');
        (void)key_tx.try_send(q);
    });
    io.run_for(std::chrono::seconds(10));
    producer.join();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(done.get(), LoopEnd::stop_key);
    EXPECT_EQ(drawn_on.size(), static_cast<std::size_t>(rows) + 1);
    for (const auto& id : drawn_on) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(MainLoop, AnEvaluatedAlertBecomesARow)
{
    std::ifstream in(PELLORAN_SOURCE_DIR "/tests/fixtures/evaluated_alert_full.json");
    std::stringstream text;
    text << in.rdbuf();
    auto alert = quorvalin_common::parse_evaluated_alert(text.str());
    ASSERT_TRUE(alert.ok());
    LoopRun run;
    run.events.emplace_back(FeedEvent::Evaluated{std::move(*alert)});
    run.go();
    ASSERT_EQ(run.rows_after.size(), 1u);
    EXPECT_EQ(run.rows_after.front().symbol, "NVTX");
    EXPECT_EQ(run.rows_after.front().tier, QualityTier::A);
}

// What the feed's thread made and the table does not keep is left in the event, for the channel
// to give back to that thread: the row that left in place of the event's, or the event's own row
// when its tier is filtered out. A broker's alert stays too; the row made of it, and the one it
// pushes out, were made here and stay here.
TEST(MainLoop, WhatTheTableDoesNotKeepIsLeftInTheEventForTheFeed)
{
    pelloran_core::Config config;
    config.display.display_mode = pelloran_core::DisplayMode::compact;
    config.display.audio_alerts = false;
    config.display.max_alerts = 1;
    config.display.min_tier = "B";
    AlertDisplay display(config, DisplayOutput{[](std::string_view) {}, [](std::string_view) {},
                                               [] { return std::chrono::system_clock::now(); }, "test"});
    const auto left_in = [](const FeedEvent& e) {
        const auto* r = std::get_if<FeedEvent::Row>(&e.value);
        return r != nullptr ? r->row.symbol : std::string("(no row)");
    };

    FeedEvent first = FeedEvent::Row{row("FIRST")};
    handle_feed_event(display, first);
    EXPECT_EQ(left_in(first), "") << "kept: what is left is the moved-from row";

    FeedEvent second = FeedEvent::Row{row("SECOND")};
    handle_feed_event(display, second);
    EXPECT_EQ(left_in(second), "FIRST");

    AlertRow low = row("LOW");
    low.tier = QualityTier::C;
    FeedEvent filtered = FeedEvent::Row{std::move(low)};
    handle_feed_event(display, filtered);
    EXPECT_EQ(left_in(filtered), "LOW");
    ASSERT_EQ(display.rows().size(), 1u);
    EXPECT_EQ(display.rows().front().symbol, "SECOND");

    std::ifstream in(PELLORAN_SOURCE_DIR "/tests/fixtures/evaluated_alert_full.json");
    std::stringstream text;
    text << in.rdbuf();
    auto alert = quorvalin_common::parse_evaluated_alert(text.str());
    ASSERT_TRUE(alert.ok());
    FeedEvent evaluated = FeedEvent::Evaluated{std::move(*alert)};
    handle_feed_event(display, evaluated);
    const auto* kept = std::get_if<FeedEvent::Evaluated>(&evaluated.value);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->alert.symbol, "NVTX");
    EXPECT_EQ(display.rows().front().symbol, "NVTX");
}

TEST(MainLoop, StopKeysSetTheSignalOthersAreIgnored)
{
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"q", {key(U'q')}, true},
        {"Q with Shift", {key(U'Q', modifier::shift)}, true},
        {"Esc", {KeyEvent{KeyCode::escape, 0, modifier::none, KeyKind::press}}, true},
        {"Ctrl+C", {key(U'c', modifier::control)}, true},
        {"release and repeat of q, Ctrl+Shift+C, plain c, an arrow",
         {key(U'q', 0, KeyKind::release), key(U'q', 0, KeyKind::repeat), key(U'C', modifier::control),
          key(U'c'), KeyEvent{KeyCode::other, 0, 0, KeyKind::press}},
         false},
    };
    for (const Case& c : cases) {
        LoopRun run;
        run.keys = c.keys;
        run.close_feed = !c.stops; // a loop that ignores every key ends when the feed closes
        run.go();
        EXPECT_EQ(run.end, c.stops ? LoopEnd::stop_key : LoopEnd::feed_closed) << c.name;
        EXPECT_EQ(run.shutdown_set, c.stops) << c.name;
    }
}

TEST(MainLoop, BreakingNewsMarksRowsWithTheFirstArticle)
{
    auto news = [](bool breaking, std::vector<NewsContextArticle> articles) {
        NewsContext n;
        n.symbol = "TSLA";
        n.has_breaking_news = breaking;
        n.articles = std::move(articles);
        n.keywords = {"fda"};
        n.news_sentiment = 0.75f;
        return FeedEvent::News{std::move(n)};
    };
    auto article = [](std::string headline, std::int64_t nanos) {
        NewsContextArticle a;
        a.headline = std::move(headline);
        a.article_time = UtcDateTime::from_unix(1709647629, nanos); // 2024-03-05T14:07:09Z
        return a;
    };
    struct Case {
        const char* name;
        FeedEvent::News event;
        bool marked;
        std::optional<std::string> headline;
        std::optional<std::string> time;
    };
    std::vector<Case> cases;
    cases.push_back({"not breaking", news(false, {article("x", 0)}), false, std::nullopt, std::nullopt});
    cases.push_back({"no articles", news(true, {}), true, "Breaking news available", std::nullopt});
    cases.push_back({"whole seconds", news(true, {article("First", 0), article("Second", 0)}), true, "First",
                     "2024-03-05T14:07:09+00:00"});
    cases.push_back(
        {"milliseconds", news(true, {article("H", 500000000)}), true, "H", "2024-03-05T14:07:09.500+00:00"});
    cases.push_back(
        {"a microsecond", news(true, {article("H", 1000)}), true, "H", "2024-03-05T14:07:09.000001+00:00"});
    cases.push_back(
        {"nanoseconds", news(true, {article("H", 7)}), true, "H", "2024-03-05T14:07:09.000000007+00:00"});
    NewsContextArticle leap;
    leap.headline = "Leap";
    leap.article_time = quorvalin_common::parse_rfc3339("2016-12-31T23:59:60.25Z").value();
    cases.push_back({"a leap second", news(true, {leap}), true, "Leap", "2016-12-31T23:59:60.250+00:00"});
    for (Case& c : cases) {
        LoopRun run;
        run.events.emplace_back(FeedEvent::Row{row("TSLA")});
        run.events.emplace_back(std::move(c.event));
        run.go();
        ASSERT_EQ(run.rows_after.size(), 1u) << c.name;
        const AlertRow& r = run.rows_after.front();
        EXPECT_EQ(r.has_breaking_news, c.marked) << c.name;
        EXPECT_EQ(r.news_headline, c.headline) << c.name;
        EXPECT_EQ(r.latest_news_ts, c.time) << c.name;
        if (c.marked) {
            EXPECT_EQ(r.news_sentiment, 0.75f) << c.name;
        }
    }
}

TEST(MainLoop, RedrawsOnEveryTickWhileIdle)
{
    // A period of 0 runs at 1 ms. Stop from a second thread after a while: the ticks must have kept coming
    // meanwhile.
    boost::asio::io_context io;
    pelloran_core::Config config;
    std::vector<std::string> frames;
    AlertDisplay display(config, DisplayOutput{[&frames](std::string_view f) { frames.emplace_back(f); },
                                               [](std::string_view) {},
                                               [] { return std::chrono::system_clock::now(); }, "test"});
    auto [feed_tx, feed_rx] = pelloran_core::make_feed_channel();
    auto [key_tx, key_rx] = pelloran_core::make_channel<KeyEvent>(4);
    auto [shutdown_tx, shutdown_rx] = pelloran_core::make_shutdown_signal(false);
    RedrawInterval interval(io.get_executor(), redraw_period(0));
    auto done = boost::asio::co_spawn(io, main_loop(display, feed_rx, key_rx, interval, shutdown_tx),
                                      boost::asio::use_future);
    std::thread stopper([&tx = key_tx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        KeyEvent q = key(U'q');
        (void)tx.try_send(q);
    });
    io.run_for(std::chrono::seconds(10));
    stopper.join();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(done.get(), LoopEnd::stop_key);
    EXPECT_GE(frames.size(), 20u) << "about one redraw per millisecond";
}

TEST(RedrawPeriod, ZeroRaisedAndHugeHeld)
{
    using namespace std::chrono;
    EXPECT_EQ(redraw_period(0), milliseconds(1));
    EXPECT_EQ(redraw_period(500), milliseconds(500));
    EXPECT_EQ(redraw_period(1500), milliseconds(1500));
    EXPECT_EQ(redraw_period(std::numeric_limits<std::uint64_t>::max()), hours(24 * 365 * 100));
}

} // namespace
} // namespace pelloran_tui
