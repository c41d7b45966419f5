// The settings reader: TOML text into Config, with the file's own reading rules (file order,
// three forms of a section, skipped unknown keys) and the positioned error frame.

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "duplicate_key.hpp"
#include "pelloran_core/config.hpp"
#include "quorvalin_common/common_error.hpp"

namespace pelloran_core {

namespace {

using quorvalin_common::fail;
using quorvalin_common::Failure;
using quorvalin_common::Result;

// Where a reading error points. A default region (line 0) means no position is known.
struct ReadError {
    std::string message;
    toml::source_region where;
};

using Read = Result<void, ReadError>;

// These words end up in the error text after "expected", for wrong kinds and for numbers out of
// range alike.
constexpr std::string_view u16_word = "u16";
constexpr std::string_view u64_word = "u64";
constexpr std::string_view count_word = "usize";

toml::source_region document_start()
{
    toml::source_region region;
    region.begin = {1, 1};
    region.end = {1, 1};
    return region;
}

std::string float_text(double value)
{
    std::string text = fmt::format("{}", value);
    // A whole number prints without a fraction, so 3.0 comes out as "3" and gets ".0" back to
    // still read as a float. The searched letters leave "1e+20", "inf" and "nan" as they are.
    if (text.find_first_of(".eni") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// What a wrong value is called in "invalid type: {}, expected {}".
std::string describe(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::string: return "string " + quorvalin_common::debug_quoted(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
        return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
    case toml::node_type::array: return "sequence";
    default: return "map"; // tables, inline tables and date-times
    }
}

Failure<ReadError> invalid_type(const toml::node& node, std::string_view expected)
{
    return fail(
        ReadError{fmt::format("invalid type: {}, expected {}", describe(node), expected), node.source()});
}

Result<std::string, ReadError> read_text(const toml::node& node)
{
    if (const auto* text = node.as_string()) {
        return text->get();
    }
    return invalid_type(node, "a string");
}

Result<bool, ReadError> read_bool(const toml::node& node)
{
    if (const auto* flag = node.as_boolean()) {
        return flag->get();
    }
    return invalid_type(node, "a boolean");
}

// Reads a whole number from 0 to max, both included. A wrong kind gives "invalid type", while a
// number out of range gives "invalid value".
Result<std::uint64_t, ReadError> read_unsigned(const toml::node& node, std::uint64_t max,
                                               std::string_view word)
{
    const auto* integer = node.as_integer();
    if (integer == nullptr) {
        return invalid_type(node, word);
    }
    const std::int64_t value = integer->get();
    // The sign is tested before the cast, since -1 would become 18446744073709551615 and pass the
    // 64-bit limit. With a max of 65535, 70000 is refused here. TOML integers are signed 64-bit,
    // so the largest 64-bit max never refuses a non-negative one.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) {
        return fail(
            ReadError{fmt::format("invalid value: integer `{}`, expected {}", value, word), node.source()});
    }
    return static_cast<std::uint64_t>(value);
}

// An enumeration written as its name, or as a one-entry table whose key is the name and whose
// value is empty.
Result<DisplayMode, ReadError> mode_named(std::string_view name, const toml::source_region& where)
{
    if (name == "compact") {
        return DisplayMode::compact;
    }
    if (name == "standard") {
        return DisplayMode::standard;
    }
    return fail(
        ReadError{fmt::format("unknown variant `{}`, expected `compact` or `standard`", name), where});
}

// Called for values that are neither table nor array, so what reaches the default is a date, a
// time or both.
std::string_view kind_word(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    default: return "datetime";
    }
}

// Takes "compact" as a string, or a table with that one key and an empty table or empty array as
// its value. The checks run from the outside in: the entry count, then the name, then the value.
// So { fancy = 1 } is reported as an unknown variant and not for its value.
Result<DisplayMode, ReadError> read_display_mode(const toml::node& node)
{
    if (const auto* name = node.as_string()) {
        return mode_named(name->get(), node.source());
    }
    const auto* table = node.as_table();
    if (table == nullptr) {
        return fail(ReadError{"wanted string or table", node.source()});
    }
    if (table->empty()) {
        return fail(ReadError{"wanted exactly 1 element, found 0 elements", node.source()});
    }
    if (table->size() > 1) {
        return fail(ReadError{"wanted exactly 1 element, more than 1 element", node.source()});
    }
    // The iterator owns the entry it yields: keep it alive while the entry is used.
    const auto entry = table->begin();
    const toml::key& key = entry->first;
    const toml::node& value = entry->second;
    // The key's own region is passed on, so the carets mark the wrong name and not the whole
    // table.
    auto mode = mode_named(key.str(), key.source());
    if (!mode) {
        return mode;
    }
    if (const auto* inner = value.as_table()) {
        if (!inner->empty()) {
            return fail(ReadError{"expected empty table", value.source()});
        }
    } else if (const auto* array = value.as_array()) {
        if (!array->empty()) {
            // Elements written as [[...]] headers form an array of tables; an inline array
            // with elements, even of inline tables, is a non-empty value.
            const auto* first = array->front().as_table();
            const bool header_tables = first != nullptr && !first->is_inline();
            return fail(
                ReadError{header_tables ? "expected empty array" : "expected empty table", value.source()});
        }
    } else {
        return fail(ReadError{fmt::format("expected table, found {}", kind_word(value)), value.source()});
    }
    return mode;
}

// One key of a section: its name and how its value is read into the record.
struct Field {
    std::string_view key;
    // Holds a reference to the record member it fills, so a Field must not outlive that record;
    // the readers below build their fields as locals for one call.
    std::function<Read(const toml::node&)> read;
};

bool before(const toml::source_position& a, const toml::source_position& b)
{
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The entries of a table in the order they stand in the file (the table itself is sorted by
// key).
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& table)
{
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [key, value] : table) {
        entries.emplace_back(&key, &value);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
    });
    return entries;
}

// A section is a table (keys by name, others skipped), an array (fields by position, extra
// elements ignored) or a wrong kind. Fields that are not given keep the record's defaults.
Read read_section(const toml::node& value, std::string_view expectation, std::span<const Field> fields)
{
    if (const auto* table = value.as_table()) {
        for (const auto& [key, entry] : in_file_order(*table)) {
            const std::string_view name = key->str();
            const auto field =
                std::find_if(fields.begin(), fields.end(), [name](const Field& f) { return f.key == name; });
            if (field != fields.end()) {
                if (auto read = field->read(*entry); !read) {
                    return read;
                }
            }
        }
        return {};
    }
    if (const auto* array = value.as_array()) {
        // The shorter of the two sets the count: a one-element array for a section with two fields
        // sets the first and leaves the second at its default, and a longer array has its tail
        // unread.
        const std::size_t count = std::min(array->size(), fields.size());
        for (std::size_t i = 0; i < count; ++i) {
            if (auto read = fields[i].read((*array)[i]); !read) {
                return read;
            }
        }
        return {};
    }
    return invalid_type(value, expectation);
}

// Binds a reader's result to a record member.
template <class T, class Reader>
std::function<Read(const toml::node&)> into(T& target, Reader reader)
{
    return [&target, reader](const toml::node& node) -> Read {
        auto value = reader(node);
        if (!value) {
            return fail(std::move(value).error());
        }
        // The cast can narrow without notice, so the reader must have checked the range before, as
        // the one for prefetch_count does. For an optional member it wraps the text.
        target = static_cast<T>(std::move(value).value());
        return {};
    };
}

std::function<Read(const toml::node&)> text_into(std::string& target)
{
    return into(target, read_text);
}

std::function<Read(const toml::node&)> optional_text_into(std::optional<std::string>& target)
{
    return into(target, read_text);
}

std::function<Read(const toml::node&)> unsigned_into(std::uint64_t& target, std::string_view word)
{
    return into(target, [word](const toml::node& node) {
        return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), word);
    });
}

Read read_agent(const toml::node& value, AgentConfig& agent)
{
    // The order of the fields is part of the accepted format here and in the sections below, since
    // an array is read by position: ["a", "debug"] sets id and then log_level. Moving a field
    // changes what such a file means.
    const std::array fields{Field{"id", text_into(agent.id)}, Field{"log_level", text_into(agent.log_level)}};
    return read_section(value, "struct AgentConfig", fields);
}

Read read_connection(const toml::node& value, ConnectionConfig& connection)
{
    const std::array fields{Field{"websocket_url", optional_text_into(connection.websocket_url)},
                            Field{"quic_url", optional_text_into(connection.quic_url)},
                            Field{"protocol", optional_text_into(connection.protocol)},
                            Field{"api_key", optional_text_into(connection.api_key)}};
    return read_section(value, "struct ConnectionConfig", fields);
}

Read read_rabbitmq(const toml::node& value, RabbitMQConfig& rabbitmq)
{
    const std::array fields{
        Field{"url", text_into(rabbitmq.url)}, Field{"alerts_exchange", text_into(rabbitmq.alerts_exchange)},
        Field{"prefetch_count", into(rabbitmq.prefetch_count, [](const toml::node& node) {
                  return read_unsigned(node, std::numeric_limits<std::uint16_t>::max(), u16_word);
              })}};
    return read_section(value, "struct RabbitMQConfig", fields);
}

Read read_display(const toml::node& value, DisplayConfig& display)
{
    // Read by position, [50, "B"] sets max_alerts to 50 and min_tier to "B" and leaves the rest
    // alone. A new field belongs at the end, so that existing positions keep their meaning.
    const std::array fields{Field{"max_alerts", unsigned_into(display.max_alerts, count_word)},
                            Field{"min_tier", text_into(display.min_tier)},
                            Field{"audio_alerts", into(display.audio_alerts, read_bool)},
                            Field{"update_interval_ms", unsigned_into(display.update_interval_ms, u64_word)},
                            Field{"display_lines", unsigned_into(display.display_lines, count_word)},
                            Field{"display_mode", into(display.display_mode, read_display_mode)},
                            Field{"always_on_top", into(display.always_on_top, read_bool)}};
    return read_section(value, "struct DisplayConfig", fields);
}

// Walks the top-level keys in file order and sends each known one to its section reader. Agent and
// display must be present, while connection and rabbitmq may be left out and then stay as Config
// sets them up.
Result<Config, ReadError> read_root(const toml::table& root)
{
    Config config;
    bool have_agent = false;
    bool have_display = false;
    for (const auto& [key, value] : in_file_order(root)) {
        // Starts out as success, so an unknown top-level key falls through the chain and is
        // skipped.
        Read read;
        if (key->str() == "agent") {
            have_agent = true;
            read = read_agent(*value, config.agent);
        } else if (key->str() == "connection") {
            read = read_connection(*value, config.connection);
        } else if (key->str() == "rabbitmq") {
            // A section that is present starts from RabbitMQConfig's own defaults, so keys it
            // leaves out take those and not a value Config may have put there for a missing
            // section.
            config.rabbitmq = RabbitMQConfig{};
            read = read_rabbitmq(*value, config.rabbitmq);
        } else if (key->str() == "display") {
            have_display = true;
            read = read_display(*value, config.display);
        }
        if (!read) {
            return fail(std::move(read).error());
        }
    }
    // Checked after the loop, so a bad value in a section that is present is reported ahead of a
    // missing one. With both sections missing, agent is the one named.
    if (!have_agent) {
        return fail(ReadError{"missing field `agent`", document_start()});
    }
    if (!have_display) {
        return fail(ReadError{"missing field `display`", document_start()});
    }
    return config;
}

// Byte offset within `line` of the character at 0-based index `chars`, and how many characters
// actually precede it (a position past the end stops at the end).
std::pair<std::size_t, std::size_t> byte_of_char(std::string_view line, std::size_t chars)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character. In "é=1"
        // the character at index 1 is "=", found at byte 2 because "é" takes two bytes.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) {
            continue;
        }
        if (seen == chars) {
            return {i, seen};
        }
        ++seen;
    }
    return {line.size(), seen};
}

// Lines count from 1. A number past the last line gives an empty view, so the frame is still
// printed, with nothing on its source line.
std::string_view line_of(std::string_view text, std::size_t number)
{
    std::size_t start = 0;
    for (std::size_t n = 1; n < number; ++n) {
        const auto newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            return {};
        }
        start = newline + 1;
    }
    // On a last line without a newline, find returns npos; the huge count that results is cut by
    // substr to what is left.
    auto line = text.substr(start, text.find('\n', start) - std::min(start, text.size()));
    // Files with CRLF endings keep a carriage return here, which would otherwise be printed in the
    // frame and underlined as part of a value that runs on.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The five-line frame: where, gutter, the source line, carets under the failing text (one per
// byte of it on that line, at least one), the message.
std::string frame(std::string_view text, const toml::source_region& where, std::string_view message)
{
    if (where.begin.line == 0) {
        return std::string(message);
    }
    const std::size_t line_number = where.begin.line;
    const std::string_view line = line_of(text, line_number);
    // The parser's columns count from 1 and in characters, hence the step down to an index and the
    // conversion to bytes. Column 0 is taken as the start of the line.
    const auto [begin_byte, chars_before] =
        byte_of_char(line, where.begin.column == 0 ? 0 : where.begin.column - 1);
    // A value that runs onto further lines is underlined to the end of its first line.
    std::size_t end_byte = line.size();
    if (where.end.line <= where.begin.line) {
        // The end column is one past the text: begin 6 and end 7 give bytes 5 and 6, so one caret.
        end_byte = where.end.column == 0 ? begin_byte : byte_of_char(line, where.end.column - 1).first;
    }
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping when the end lies
    // before the beginning; the result is then 0 and is raised to one caret.
    const std::size_t carets = std::max<std::size_t>(1, end_byte - std::min(begin_byte, end_byte));
    const std::string gutter(fmt::formatted_size("{}", line_number) + 1, ' ');
    // The padding counts characters, not bytes, so that multi-byte text before the value does not
    // push the carets to the right. Its extra one matches the space after the bar on the source
    // line.
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", line_number,
                       chars_before + 1, gutter, line_number, line, gutter,
                       std::string(chars_before + 1, ' '), std::string(carets, '^'), message);
}

} // namespace

// Turns the text into settings in two stages, the TOML parser and then read_root. A failure in
// either comes back as a framed message, with the parser's exception caught here.
Result<Config, std::string> parse_config(std::string_view text)
{
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // The mark is cut off before parsing, so the parser's positions and the text that frame
    // searches start at the same byte.
    if (text.substr(0, bom.size()) == bom) {
        text.remove_prefix(bom.size());
    }
    toml::table root;
    try {
        root = toml::parse(text, std::string_view{"config"});
    } catch (const toml::parse_error& error) {
        // When this yields a message, it replaces the parser's description; the position shown is
        // still the parser's.
        const auto duplicate = duplicate_key_message(text, error.description(), error.source().begin);
        return Failure<std::string>{
            frame(text, error.source(), duplicate ? *duplicate : error.description())};
    }
    auto config = read_root(root);
    if (!config) {
        return Failure<std::string>{frame(text, config.error().where, config.error().message)};
    }
    return std::move(config).value();
}

} // namespace pelloran_core
