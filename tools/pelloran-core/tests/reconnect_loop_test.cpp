#include "pelloran_core/reconnect_loop.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "quorvalin_common/result.hpp"

namespace pelloran_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvalin_common::Error;
using quorvalin_common::Result;

constexpr ReconnectLoopTexts texts{"test", "stopping", "Feed error: ", "reconnecting"};

// The ERROR lines of a loop whose first session fails with `error` and whose second one stops.
std::vector<std::string> error_lines_after(Error error)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));

    asio::io_context io;
    auto feed = make_feed_channel();
    auto signal = make_shutdown_signal();
    int sessions = 0;
    auto session = [&]() -> asio::awaitable<Result<void>> {
        if (++sessions == 1) {
            co_return quorvalin_common::fail(error);
        }
        co_return Result<void>{};
    };
    auto done = asio::co_spawn(io, run_reconnect_loop(session, feed.first, signal.second, 1ms, texts),
                               asio::use_future);
    io.run_for(5s);
    spdlog::set_default_logger(previous);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(sessions, 2);

    std::vector<std::string> errors;
    for (auto line : sink->last_formatted()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line.rfind("error ", 0) == 0) {
            errors.push_back(line.substr(6));
        }
    }
    return errors;
}

TEST(ReconnectLoop, AFailedSessionIsLoggedWithEveryCause)
{
    struct Case {
        Error error;
        std::string line;
    };
    const Case cases[] = {
        {Error("refused"), "Feed error: refused"},
        {Error{"Failed to open", "refused"}, "Feed error: Failed to open (Caused by: refused)"},
        {Error{"Failed to open", "TLS error", "certificate expired"},
         "Feed error: Failed to open (Caused by: 0: TLS error; 1: certificate expired)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_lines_after(c.error), std::vector<std::string>{c.line});
    }
}

// The first session fails, the second ends on a stop.
asio::awaitable<Result<void>> fail_once(int& sessions)
{
    ++sessions;
    if (sessions == 1) {
        co_return quorvalin_common::fail("the feed went away");
    }
    co_return Result<void>{};
}

asio::awaitable<AfterFailure> answer(AfterFailure after, int& reports)
{
    ++reports;
    co_return after;
}

std::vector<std::string> kinds(FeedReceiver& rx)
{
    std::vector<std::string> seen;
    while (auto event = rx.try_receive()) {
        seen.push_back(std::holds_alternative<FeedEvent::Disconnected>(event->value) ? "Disconnected"
                                                                                     : "other");
    }
    return seen;
}

// What the report answers after the failed session decides what the loop does next: pause
// before the next session, start it at once, or stop without handing over `Disconnected`.
TEST(ReconnectLoop, ReportDecidesBetweenPauseRetryAtOnceAndStop)
{
    struct Case {
        const char* name;
        AfterFailure after;
        std::chrono::milliseconds pause;
        int sessions;
        std::vector<std::string> events;
        bool waits_for_pause;
    };
    const std::vector<Case> cases{
        {"pause", AfterFailure::pause, 200ms, 2, {"Disconnected"}, true},
        {"retry at once", AfterFailure::retry_at_once, 30s, 2, {"Disconnected"}, false},
        {"stopped", AfterFailure::stopped, 30s, 1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [feed_tx, feed_rx] = make_feed_channel();
        auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
        int sessions = 0;
        int reports = 0;
        auto session = [&] { return fail_once(sessions); };
        auto report = [&](const Error&) { return answer(c.after, reports); };
        const auto started = std::chrono::steady_clock::now();
        auto done = asio::co_spawn(
            io, run_reconnect_loop(session, feed_tx, shutdown_rx, c.pause, texts, report), asio::use_future);
        io.run_for(10s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the loop did not end";
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(sessions, c.sessions);
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(kinds(feed_rx), c.events);
        if (c.waits_for_pause) {
            EXPECT_GE(took, c.pause);
        } else {
            EXPECT_LT(took, c.pause);
        }
    }
}

// Without a report of its own a feed gets the ERROR line alone and the pause.
TEST(ReconnectLoop, DefaultReportPausesBeforeTheNextSession)
{
    asio::io_context io;
    auto [feed_tx, feed_rx] = make_feed_channel();
    auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
    int sessions = 0;
    auto session = [&] { return fail_once(sessions); };
    const auto started = std::chrono::steady_clock::now();
    auto done =
        asio::co_spawn(io, run_reconnect_loop(session, feed_tx, shutdown_rx, 200ms, texts), asio::use_future);
    io.run_for(10s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the loop did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(sessions, 2);
    EXPECT_EQ(kinds(feed_rx), std::vector<std::string>{"Disconnected"});
}

} // namespace
} // namespace pelloran_core
