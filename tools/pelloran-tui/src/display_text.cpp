#include "pelloran_tui/display_text.hpp"

#include <cstring>

#include "pelloran_tui/ansi.hpp"
#include "quorvalin_common/bidi_controls.hpp"
#include "quorvalin_common/utf8.hpp"

namespace pelloran_tui::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

bool is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

std::string make_visible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += replacement;
            ++i;
            continue;
        }
        const std::size_t len = quorvalin_common::utf8::sequence_length(text, i);
        if (len == 0 || len == quorvalin_common::utf8::cut) {
            out += replacement;
            ++i;
            continue;
        }
        // U+0080..U+009F (C1) are encoded as C2 80..C2 9F. The bidi controls are as invisible
        // and reorder the rest of the line on a terminal that applies the bidi algorithm.
        if ((len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) ||
            quorvalin_common::bidi::control_at(text, i).length == len) {
            out += replacement;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::size_t char_count(std::string_view text)
{
    std::size_t n = 0;
    for (const char ch : text) {
        if (!is_continuation(static_cast<unsigned char>(ch))) {
            ++n;
        }
    }
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (seen == count) {
                return text.substr(0, i);
            }
            ++seen;
        }
    }
    return text;
}

std::string shorten(std::string_view text, std::size_t limit)
{
    if (char_count(text) <= limit) {
        return std::string(text);
    }
    std::string out(first_chars(text, limit < 3 ? 0 : limit - 3));
    out += "...";
    return out;
}

void append_repeated(std::string& out, std::string_view piece, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
}

void append_left(std::string& out, std::string_view text, std::size_t width)
{
    const std::size_t n = char_count(text);
    out += text;
    if (n < width) {
        out.append(width - n, ' ');
    }
}

void append_right(std::string& out, std::string_view text, std::size_t width)
{
    const std::size_t n = char_count(text);
    if (n < width) {
        out.append(width - n, ' ');
    }
    out += text;
}

namespace {

// Length of the escape sequence at `i` (ESC, or ESC [ parameters intermediates final).
std::size_t escape_length(std::string_view s, std::size_t i)
{
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '[') {
        ++j;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) {
            ++j;
        }
        if (j < s.size()) {
            ++j;
        }
    }
    return j - i;
}

// Whether a byte starts a character that takes a cell: printable ASCII or the lead byte of a
// multi-byte character (the display makes every feed text visible before it is drawn).
constexpr bool shows(unsigned char c)
{
    return static_cast<unsigned char>(c - 0x20) < 0x5F || c >= 0xC0;
}

} // namespace

std::size_t visible_width(std::string_view line)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0x1B) {
            i += escape_length(line, i);
            continue;
        }
        if (shows(c)) {
            ++n;
        }
        ++i;
    }
    return n;
}

void cut_to_width(std::string& out, std::size_t from, std::size_t columns)
{
    // Each character takes at least one byte: most lines are done here.
    if (out.size() - from <= columns) {
        return;
    }
    const std::string_view line(out);
    std::size_t shown = 0;
    std::size_t i = from;
    while (i < line.size()) {
        // Whole runs of text between escape sequences are counted at once; only the run in
        // which the width runs out is walked character by character.
        const auto* esc = static_cast<const char*>(std::memchr(line.data() + i, 0x1B, line.size() - i));
        const std::size_t run_end =
            esc != nullptr ? static_cast<std::size_t>(esc - line.data()) : line.size();
        std::size_t run = 0;
        for (std::size_t j = i; j < run_end; ++j) {
            run += static_cast<std::size_t>(shows(static_cast<unsigned char>(line[j])));
        }
        if (shown + run > columns) {
            for (std::size_t j = i; j < run_end; ++j) {
                if (shows(static_cast<unsigned char>(line[j]))) {
                    if (shown == columns) {
                        out.resize(j);
                        out += ansi::style::reset;
                        return;
                    }
                    ++shown;
                }
            }
        }
        shown += run;
        if (esc == nullptr) {
            return;
        }
        i = run_end + escape_length(line, run_end);
    }
}

} // namespace pelloran_tui::text
