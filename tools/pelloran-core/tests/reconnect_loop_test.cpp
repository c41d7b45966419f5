#include "pelloran_core/reconnect_loop.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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

} // namespace
} // namespace pelloran_core
