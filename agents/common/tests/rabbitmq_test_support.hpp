#pragma once

// Helpers for the tests of the broker layer: the loopback broker of the `rabbitmq` fixture,
// names of a test's own, a bounded coroutine runner and a capture of the log lines.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace quorvalin_common::testing {

inline std::string broker_dir()
{
    if (const char* dir = std::getenv("PELLORAN_RABBITMQ_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return std::string(PELLORAN_BINARY_DIR) + "/rabbitmq-broker";
}

inline std::string broker_port()
{
    std::ifstream in(broker_dir() + "/port");
    std::string port;
    in >> port;
    if (port.empty()) {
        throw std::runtime_error("no broker: run the tests through ctest (fixture rabbitmq)");
    }
    return port;
}

inline std::string broker_url()
{
    return "amqp://guest:guest@127.0.0.1:" + broker_port() + "/%2f";
}

// Runs rabbitmqctl against the fixture's broker and returns its standard output.
inline std::string ctl(const std::string& arguments)
{
    const std::string command = std::string(PELLORAN_SOURCE_DIR) + "/tests/peers/rabbitmq-broker ctl '" +
                                broker_dir() + "' " + arguments + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        throw std::runtime_error("cannot run rabbitmqctl");
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, n);
    }
    return out;
}

// The lines of `rabbitmqctl <what> -q` that mention `needle`.
inline std::vector<std::string> ctl_lines(const std::string& what, const std::string& needle)
{
    std::istringstream in(ctl(what + " -q"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Every test process names its own queues and exchanges, so tests can run side by side.
inline std::string unique_name(const std::string& what)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "test." + std::string(info->test_suite_name()) + "." + info->name() + "." + what + "." +
           std::to_string(::getpid());
}

// Runs one coroutine to its end on a fresh context, with a time limit.
template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60))
{
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    // co_spawn needs a default-constructible result; the value goes through the optional.
    auto body = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    boost::asio::co_spawn(io, body(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
    io.run_for(limit);
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!result) {
        throw std::runtime_error("the coroutine did not finish in time");
    }
    return std::move(*result);
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
};

// Collects what the components log while it lives.
class LogCapture {
public:
    LogCapture()
    {
        sink_ = std::make_shared<Sink>();
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    std::vector<LogLine> lines() const { return sink_->lines(); }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            out.push_back(line.message);
        }
        return out;
    }
    std::size_t count(const std::string& message) const
    {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            n += line.message == message ? 1 : 0;
        }
        return n;
    }
    void clear() { sink_->clear(); }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogLine> lines()
        {
            std::lock_guard lock(this->mutex_);
            return lines_;
        }
        void clear()
        {
            std::lock_guard lock(this->mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace quorvalin_common::testing
