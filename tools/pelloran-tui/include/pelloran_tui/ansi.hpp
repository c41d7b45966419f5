#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The escape sequences the program writes, in small named groups, so that the drawing code says
// what it does ("dim", "cursor up") instead of spelling out bytes.
namespace pelloran_tui::ansi {

namespace style {
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view bold = "\x1b[1m";
inline constexpr std::string_view dim = "\x1b[2m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view bright_red = "\x1b[91m";
inline constexpr std::string_view bright_green = "\x1b[92m";
inline constexpr std::string_view bright_yellow = "\x1b[93m";
inline constexpr std::string_view bright_blue = "\x1b[94m";
inline constexpr std::string_view bright_magenta = "\x1b[95m";
inline constexpr std::string_view bright_cyan = "\x1b[96m";
} // namespace style

namespace cursor {
// Carriage return, then erase to the end of the line: every redrawn line starts with it.
inline constexpr std::string_view line_start = "\r\x1b[K";
inline constexpr std::string_view erase_to_end = "\x1b[K";
// CSI J: erases from the cursor to the end of the screen.
inline constexpr std::string_view erase_below = "\x1b[J";
inline constexpr std::string_view column_one = "\r";
// CSI H: the screen's top left corner.
inline constexpr std::string_view home = "\x1b[H";

// CSI n A: moves the cursor n lines up, staying in its column.
inline void append_up(std::string& out, std::size_t lines)
{
    out += "\x1b[";
    out += std::to_string(lines);
    out += 'A';
}
} // namespace cursor

namespace mode {
// DECAWM: whether a character written past the last column wraps to the next line.
inline constexpr std::string_view no_autowrap = "\x1b[?7l";
inline constexpr std::string_view autowrap = "\x1b[?7h";
} // namespace mode

inline constexpr std::string_view bell = "\x07";

} // namespace pelloran_tui::ansi
