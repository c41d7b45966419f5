/*
 * Turns a "cannot redefine existing" error of the TOML reader into a message that names the
 * repeated key and its table, or gives nothing so that the reader's text stands. The reported line
 * is cut out of the text first. For a table header, the path in the brackets is itself the answer.
 * For a key-value pair, the text before the line is parsed again with a probe key at its end, and
 * a walk through the result tells which table the probe fell into.
 */
#include "duplicate_key.hpp"

#include <vector>

#include <fmt/format.h>

namespace pelloran_core {

namespace {

using Segments = std::vector<std::string>;

// These are the characters TOML allows in an unquoted key. Plain range tests keep the answer
// independent of the locale.
bool bare_key_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A dotted key as written ("a", "a . b", "\"q.r\"", "'lit'") into its segments; none when the
// text is not a key alone.
std::optional<Segments> key_segments(std::string_view text)
{
    Segments segments;
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
    };
    // Each round reads one segment and then needs the end of the text or a dot. "a . b" gives
    // {"a", "b"}; "a." fails because the round after the dot finds no text, and "a b" fails
    // because `b` is no dot.
    for (;;) {
        skip_blanks();
        if (i >= text.size()) {
            return std::nullopt;
        }
        std::string segment;
        if (text[i] == '"' || text[i] == '\'') {
            // The quote that opened the segment must also close it, so the other kind is ordinary
            // text inside. An empty quoted segment is accepted, unlike an empty bare one.
            const char quote = text[i++];
            for (;;) {
                if (i >= text.size()) {
                    return std::nullopt;
                }
                if (text[i] == quote) {
                    ++i;
                    break;
                }
                if (quote == '"' && text[i] == '\\') {
                    // Only the two escapes a key plausibly holds; others leave the reader's text.
                    if (i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                        segment += text[i + 1];
                        i += 2;
                        continue;
                    }
                    return std::nullopt;
                }
                segment += text[i++];
            }
        } else {
            while (i < text.size() && bare_key_char(text[i])) {
                segment += text[i++];
            }
            if (segment.empty()) {
                return std::nullopt;
            }
        }
        segments.push_back(std::move(segment));
        skip_blanks();
        if (i == text.size()) {
            return segments;
        }
        if (text[i] != '.') {
            return std::nullopt;
        }
        ++i;
    }
}

std::string joined(const Segments& segments, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '.';
        }
        out += segments[i];
    }
    return out;
}

// `key` must hold at least one segment, which a successful key_segments guarantees. With table
// {"agent"} and key {"x", "id"} the message names `id` in table `agent.x`.
std::string message(const Segments& table, const Segments& key)
{
    // The last segment is the repeated key; the ones before it name tables below `table`.
    Segments path = table;
    path.insert(path.end(), key.begin(), key.end() - 1);
    if (path.empty()) {
        return fmt::format("duplicate key `{}` in document root", key.back());
    }
    return fmt::format("duplicate key `{}` in table `{}`", key.back(), joined(path, path.size()));
}

// Lines count from 1, and `start` receives the offset of the line's first byte. A text with too
// few lines gives an empty view.
std::string_view nth_line(std::string_view text, std::size_t number, std::size_t& start)
{
    start = 0;
    for (std::size_t n = 1; n < number; ++n) {
        const auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            return {};
        }
        start = newline + 1;
    }
    // On the last line find gives npos, and the huge length is clipped to the end of the text by
    // substr.
    auto line = text.substr(start, text.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

constexpr std::string_view probe_key = "pelloran_probe_0c1f9e";

// Searches depth first. `path` holds the keys down to the current node: a key is pushed before the
// descent and popped when the probe is not below it, so on success the path names the table
// holding the probe. Array elements add no segment, so a table under `[[a]]` is reported as `a`.
bool find_probe(const toml::node& node, Segments& path)
{
    if (const auto* table = node.as_table()) {
        for (const auto& [key, value] : *table) {
            if (key.str() == probe_key) {
                return true;
            }
            path.emplace_back(key.str());
            if (find_probe(value, path)) {
                return true;
            }
            path.pop_back();
        }
    } else if (const auto* array = node.as_array()) {
        for (const auto& element : *array) {
            if (find_probe(element, path)) {
                return true;
            }
        }
    }
    return false;
}

// The table that a key on line `line` goes into: parse everything before that line with a
// probe key in its place, and see where the probe lands.
std::optional<Segments> table_at_line(std::string_view text, std::size_t line_start)
{
    // If the line lies inside an unfinished array, the cut text does not parse and the result is
    // none. An empty path is a different answer: the document root.
    std::string probe(text.substr(0, line_start));
    probe += fmt::format("\n{} = 0\n", probe_key);
    try {
        const toml::table root = toml::parse(probe, std::string_view{"probe"});
        Segments path;
        if (find_probe(root, path)) {
            return path;
        }
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> duplicate_key_message(std::string_view text, std::string_view description,
                                                 const toml::source_position& where)
{
    constexpr std::string_view header = "Error while parsing table header: cannot redefine existing ";
    constexpr std::string_view pair = "Error while parsing key-value pair: cannot redefine existing ";
    const bool in_header = description.substr(0, header.size()) == header;
    const bool in_pair = description.substr(0, pair.size()) == pair;
    if ((!in_header && !in_pair) || description.find("dotted key-value pair") != std::string_view::npos ||
        where.line == 0) {
        return std::nullopt;
    }
    std::size_t line_start = 0;
    const std::string_view line = nth_line(text, where.line, line_start);
    if (in_header) {
        // "[a.b]" or "[[a.b]]" given again: the path is absolute.
        const auto open = line.find_first_not_of(" \t");
        if (open == std::string_view::npos || line[open] != '[') {
            return std::nullopt;
        }
        // For "[[a.b]]" the key starts at offset 2 and the closing pair is found at 5, leaving
        // "a.b".
        const bool array = line.substr(open, 2) == "[[";
        const auto inner_start = open + (array ? 2 : 1);
        const auto close = line.find(array ? "]]" : "]", inner_start);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto key = key_segments(line.substr(inner_start, close - inner_start));
        if (!key) {
            return std::nullopt;
        }
        return message({}, *key);
    }
    // "key = value" standing alone on its line; a pair inside an inline table is left alone.
    std::size_t before_value = 0; // bytes before the reported column
    // The column counts characters, while the line is indexed in bytes, so UTF-8 continuation
    // bytes are stepped over. For `"é" = 1` and column 4, three characters make before_value 4.
    for (std::size_t chars = 1; before_value < line.size() && chars < where.column; ++chars) {
        ++before_value;
        while (before_value < line.size() &&
               (static_cast<unsigned char>(line[before_value]) & 0xC0) == 0x80) {
            ++before_value;
        }
    }
    // A quoted key containing '=' is cut inside its quotes here, and key_segments then rejects it.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos ||
        line.substr(0, before_value).find('{') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto key = key_segments(line.substr(0, equals));
    if (!key) {
        return std::nullopt;
    }
    const auto table = table_at_line(text, line_start);
    if (!table) {
        return std::nullopt;
    }
    return message(*table, *key);
}

} // namespace pelloran_core
