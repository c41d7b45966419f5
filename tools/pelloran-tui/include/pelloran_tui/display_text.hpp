#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text helpers of the alert table. Widths, alignments and cuts count characters (Unicode scalar
// values), never bytes. Everything a feed sends passes through `make_visible` first, so that no
// row or news text can move the cursor, change colours or otherwise act on the terminal.
namespace pelloran_tui::text {

// Replaces every control character (C0, DEL, C1) and every byte that is not part of valid UTF-8
// with one visible replacement character (U+FFFD), so the character count of the result is the
// number of cells the text takes.
std::string make_visible(std::string_view text);

// Number of characters of valid UTF-8 text.
std::size_t char_count(std::string_view text);

// The first `count` characters (the whole text when it is shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// A text longer than `limit` characters becomes its first limit - 3 characters and "...".
std::string shorten(std::string_view text, std::size_t limit);

// Appends text padded with spaces to `width` characters; a longer text is appended whole.
void append_left(std::string& out, std::string_view text, std::size_t width);
void append_right(std::string& out, std::string_view text, std::size_t width);

void append_repeated(std::string& out, std::string_view piece, std::size_t count);

// Characters a line shows: escape sequences and other controls count nothing.
std::size_t visible_width(std::string_view line);

// Cuts the line that starts at `from` in `out` to `columns` shown characters, so it cannot wrap.
// The cut falls between characters, never inside an escape sequence, and a cut line ends with
// SGR 0 so that its colours end where it does.
void cut_to_width(std::string& out, std::size_t from, std::size_t columns);

} // namespace pelloran_tui::text
