#pragma once

// What a JSON value is, seen from the records: its kind, a borrowed view of a scalar, the words
// that describe a value in "invalid type: {}, expected {}", and the reader's message texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvalin_common {

// The classes of a JSON value. A number written without fraction or exponent is `Unsigned`
// when it fits 0..18446744073709551615, `Signed` when it is negative and fits the signed 64-bit
// range; every other number ("-0", 1.5, 3e0, 18446744073709551616) is `Float`.
enum class JsonKind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// A string read by the reader: `view` is the text with escapes decoded. `stable` says it points
// into the document itself (no escapes were present) and lives as long as the document; when
// false it points into the reader's scratch buffer and is only valid until the next read.
struct JsonText {
    std::string_view view;
    bool stable = true;

    operator std::string_view() const noexcept { return view; }
};

// A scalar as met (or the bare kind of an array or object, whose content is not described).
struct JsonScalar {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    JsonText text; // for `String`
};

// The type words of the number types, the same in every JSON and TOML message.
namespace json_words {
inline constexpr std::string_view f64 = "f64";
inline constexpr std::string_view f32 = "f32";
inline constexpr std::string_view i64 = "i64";
inline constexpr std::string_view i32 = "i32";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view usize = "usize";
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_character = "a character";
inline constexpr std::string_view a_date_time = "an RFC 3339 formatted date and time string";
} // namespace json_words

// The reader's syntax messages.
namespace json_msg {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_quote = "expected `\"`";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
} // namespace json_msg

// The description of a value in the type and value messages: "null", "boolean `true`",
// "integer `5`", "floating point `2.0`" (shortest text that reads back, always with a decimal
// point or an exponent), "string \"a\\\"b\"" (quotes, backslashes and control characters
// escaped), "sequence", "map".
std::string describe_json_value(const JsonScalar& value);
// "floating point `{}`" without the words: the shortest round-trip text, e.g. "2.0", "1e21".
std::string format_json_float(double value);
// The text in double quotes with quotes, backslashes and control characters escaped.
std::string quote_json_text(std::string_view text);

// Message builders.
std::string invalid_type_message(const JsonScalar& found, std::string_view expected);
std::string invalid_value_message(const JsonScalar& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
// "unknown variant `{text}`, expected {expected_variants(names)}".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);
// The member list of the unknown-variant message: "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`"; "there are no variants" for an empty list.
std::string expected_variants(std::span<const std::string_view> names);

} // namespace quorvalin_common
