#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/common.h>

#include "quorvalin_common/log_limiter.hpp"

namespace pelloran_tui::log_file {

inline constexpr std::string_view default_path = "/tmp/pelloran.log";

// Opens the log file for appending, creating it with mode 0600 when missing. The path is in a
// shared directory, so a link planted there is not followed, and a file that is not a regular
// file owned by this user with a single name is not used (a FIFO does not hold up the open).
// A file of ours that others may read or write is narrowed to 0600. Returns the descriptor, or
// -1 when the file cannot be used.
int open_for_append(const std::string& path);

// One log line: UTC time with six fraction digits and "Z", the level in five characters
// right-aligned, the message, LF; with colour sequences around the time and the level when
// `colour` is true.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view message, bool colour);

// Colours unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// Makes spdlog's default logger write INFO and above into the file at `path`, feed content
// within `limits`; when the file cannot be used, installs a logger that writes nothing
// anywhere. Returns whether logging is on.
bool install(const std::string& path, bool colour, quorvalin_common::log::FeedLimits limits = {});

// A logger that writes nothing: installed first thing, so that nothing can reach the terminal
// before the log file is set up.
void install_silent();

} // namespace pelloran_tui::log_file
