#include "pelloran_tui/log_file.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "pelloran_core/regular_file.hpp"
#include "pelloran_tui/write_all.hpp"
#include "quorvalin_common/log.hpp"

namespace pelloran_tui::log_file {

namespace {

std::string_view level_word(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::info: return " INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
    }
}

std::string_view level_colour(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "\x1b[31m";
    case spdlog::level::warn: return "\x1b[33m";
    case spdlog::level::info: return "\x1b[32m";
    default: return "\x1b[34m";
    }
}

// Writes every line with one write() on an O_APPEND descriptor, so lines from several threads
// (or several processes sharing the file) never interleave. Feed content passes the limiter
// first; the sink's lock serialises it.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    AppendSink(int fd, bool colour, quorvalin_common::log::FeedLimits limits)
        : fd_(fd), colour_(colour), limiter_(limits)
    {
    }
    AppendSink(const AppendSink&) = delete;
    AppendSink& operator=(const AppendSink&) = delete;
    ~AppendSink() override
    {
        // What was left out in the last moments is still counted in the file.
        notes_.clear();
        limiter_.flush(quorvalin_common::log::FeedLineLimiter::Clock::now(), notes_);
        write_notes(std::chrono::system_clock::now());
        ::close(fd_);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        const auto now = quorvalin_common::log::FeedLineLimiter::Clock::now();
        notes_.clear();
        bool write = true;
        if (const std::string_view kind = quorvalin_common::log::feed_kind(msg.source); !kind.empty()) {
            const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
            write = limiter_.admit(target, kind, msg.level, now, file_size(), notes_);
        } else {
            limiter_.before_line(now, notes_);
        }
        write_notes(msg.time);
        if (write) {
            write_line(format_line(msg.time, msg.level,
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_));
        }
    }
    void flush_() override {}

private:
    std::uint64_t file_size() const
    {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }

    void write_notes(std::chrono::system_clock::time_point time)
    {
        for (const auto& note : notes_) {
            write_line(format_line(time, note.level, note.text, colour_));
        }
    }

    void write_line(const std::string& line)
    {
        // A full disk or a removed file must not disturb the program: what is not written is lost.
        (void)write_all(fd_, line);
    }

    int fd_;
    bool colour_;
    quorvalin_common::log::FeedLineLimiter limiter_;
    std::vector<quorvalin_common::log::LimiterNote> notes_;
};

} // namespace

int open_for_append(const std::string& path)
{
    // Only a regular file (a FIFO planted at the path would otherwise hold the start-up until
    // someone reads it), and one of our own with no other name: a hard link planted in the
    // shared folder would have us append to some other file of the user's.
    auto opened = pelloran_core::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened) {
        return -1;
    }
    const int fd = *opened;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    // The log names the feed and its failures; nobody else needs to read it.
    if ((st.st_mode & 07777 & ~mode_t{0600}) != 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view message, bool colour)
{
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = since_epoch - duration_cast<microseconds>(seconds);
    if (micros.count() < 0) {
        seconds -= std::chrono::seconds(1);
        micros += std::chrono::seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    const std::string stamp =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros.count());
    std::string line;
    line.reserve(stamp.size() + message.size() + 32);
    if (colour) {
        line += "\x1b[2m";
        line += stamp;
        line += "\x1b[0m ";
        line += level_colour(level);
        line += level_word(level);
        line += "\x1b[0m ";
    } else {
        line += stamp;
        line += ' ';
        line += level_word(level);
        line += ' ';
    }
    line += message;
    line += '\n';
    return line;
}

bool colour_from_environment()
{
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

void install_silent()
{
    auto logger =
        std::make_shared<spdlog::logger>("pelloran", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::off);
    spdlog::set_default_logger(std::move(logger));
}

bool install(const std::string& path, bool colour, quorvalin_common::log::FeedLimits limits)
{
    const int fd = open_for_append(path);
    if (fd < 0) {
        install_silent();
        return false;
    }
    auto logger =
        std::make_shared<spdlog::logger>("pelloran", std::make_shared<AppendSink>(fd, colour, limits));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    return true;
}

} // namespace pelloran_tui::log_file
