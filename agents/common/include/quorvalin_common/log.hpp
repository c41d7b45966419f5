#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quorvalin_common::log {

// Components log through these with their module target (for example
// "pelloran_core::ws_consumer"), which reaches spdlog's sinks as the record's logger name: the
// log file does not write it, but thins each component's feed lines on their own. Where the
// lines go is decided once at start-up by whoever installs spdlog's default logger; until then
// nothing is written anywhere visible.
//
// Messages often carry text a feed sent us, so every line is made safe before it is written:
// control characters are escaped and an overlong message is cut with a marker.

inline constexpr std::size_t max_message_bytes = 4096;

// Escapes C0 controls, DEL and C1 controls (as UTF-8 U+0080..U+009F) as \xNN / \u{NN}, and cuts
// the result at max_message_bytes on a character boundary with a "…[cut]" marker.
std::string sanitize(std::string_view message);

enum class Level { error, warn, info, debug };

void write(Level level, std::string_view target, std::string_view message);

// Lines about what a feed sent (a message that cannot be read, a ping) rather than about the
// connection. A broken or hostile server can cause any number of them, so the log writer may
// leave some out and stops them once the file is too big. The format text names the kind of
// line: each kind of each target is thinned on its own.
void write_feed(Level level, std::string_view target, std::string_view kind, std::string_view message);

// The kind that write_feed gave a line, as the log writer sees it; empty for every other line.
std::string_view feed_kind(const spdlog::source_loc& source) noexcept;

template <class... Args>
void feed_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    const fmt::string_view kind = format;
    write_feed(Level::error, target, {kind.data(), kind.size()},
               fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void feed_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    const fmt::string_view kind = format;
    write_feed(Level::warn, target, {kind.data(), kind.size()},
               fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void feed_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    const fmt::string_view kind = format;
    write_feed(Level::info, target, {kind.data(), kind.size()},
               fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    write(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace quorvalin_common::log
