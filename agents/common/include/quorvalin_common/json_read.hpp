#pragma once

// Typed reads of JSON values, written once for both places a record reads from:
// - straight from the text: a `JsonReader` standing before the value (errors carry the
//   reader's position);
// - from a value set aside earlier: a `const BufferedValue` (errors carry no position; the
//   record's caller gives them the position where its reader stands, `JsonReader::locate`).
//
// A record lists its fields once, each with its key, its member and one of the reads below, and
// the table machinery (record_fields.hpp) reads the record's forms from that list:
//
//     struct Article {
//         std::string headline;
//         std::optional<float> sentiment;
//     };
//     constexpr auto article_fields = std::tuple{
//         records::required("headline", &Article::headline, json::read_string),
//         records::optional("sentiment", &Article::sentiment, json::read_f32),
//     };
//     // The object form of a value set aside: unknown keys left alone, a repeated key, a bad
//     // value or a missing required key failing with the records' messages.
//     auto article = records::read_object_form<Article>(article_fields, value.members());
//
// A read takes either source (`JsonSource`), so a record reads from the text and from memory
// by the same table; a record that needs a read of its own (a text cut to a bound, a date shown
// in local time) writes a function object with the same members as those below.
//
// Every read accepts exactly what the records' rules accept and fails with their messages:
// - read_bool: true/false, else "invalid type: {}, expected a boolean";
// - read_string: a string (an owned copy), else "... expected a string";
// - read_char: a string of exactly one character, else "invalid value: string \"ab\", expected
//   a character" (or "invalid type" for a value that is no string);
// - read_f64 / read_f32: any number (f32: the nearest 32-bit float, the signed infinity beyond
//   its range), else "... expected f64" / "f32";
// - read_i64, read_i32, read_u16, read_u32, read_u64, read_usize: an integer written without
//   fraction or exponent ("invalid type: floating point `3.0`, expected i32" otherwise) inside
//   the type's range ("invalid value: integer `-1`, expected u64" otherwise);
// - read_string_list: an array of strings, else "... expected a sequence", an element that is
//   no string "... expected a string";
// - read_date_time: a string by the date-time rule (date_time.hpp), whose own message is the
//   error for a string it refuses, else "... expected an RFC 3339 formatted date and time
//   string";
// - read_optional(src, read): null gives none, anything else `read`;
// - read_variant(src, names, expected): a string that is exactly one of `names` gives its index;
//   another string "unknown variant `x`, expected ..."; no string "invalid type: {}, expected
//   {expected}".

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/json_value.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

template <class S>
concept JsonSource =
    std::same_as<std::remove_cvref_t<S>, JsonReader> || std::same_as<std::remove_cvref_t<S>, BufferedValue>;

namespace json {

// --- Looking at a value --------------------------------------------------------------------

// What the next value is. The reader skips whitespace first ("EOF while parsing a value",
// "expected value" when there is none); a buffered value always answers.
Result<JsonNext, JsonError> peek(JsonReader& src);
Result<JsonNext, JsonError> peek(const BufferedValue& src);

// Null is taken (the reader consumes it, "expected ident" for a misspelt literal) and gives
// true; any other value is left in place and gives false.
Result<bool, JsonError> take_null(JsonReader& src);
Result<bool, JsonError> take_null(const BufferedValue& src);

// "invalid type: {the value found}, expected {expected}". The reader reads the scalar to
// describe it (an array or object is described without being read); should that value be
// malformed, its syntax error is returned instead.
JsonError invalid_type(JsonReader& src, std::string_view expected);
JsonError invalid_type(const BufferedValue& src, std::string_view expected);

// An error with `message`: at the reader's position, or without position for a buffered value.
JsonError error(const JsonReader& src, std::string_view message);
JsonError error(const BufferedValue& src, std::string_view message);

// Passes over an unwanted value (the reader checks that it is well-formed).
inline Result<void, JsonError> skip(JsonReader& src)
{
    return src.skip_value();
}
inline Result<void, JsonError> skip(const BufferedValue&)
{
    return {};
}

// Calls `f(JsonText key, S& value)` for every member of the object that is next, in the order
// written, repeated keys included; `f` must read or skip the value and returns
// Result<void, JsonError>, whose error ends the walk. Requires `peek` to have said Object. On
// the text path a key that held escapes lives in the reader's scratch buffer: use it before
// reading the value, or keep a copy (BufferedString::from keeps what it must).
template <class F>
Result<void, JsonError> for_each_member(JsonReader& src, F&& f)
{
    if (auto r = src.begin_object(); !r) {
        return r;
    }
    for (;;) {
        auto key = src.next_key();
        if (!key) {
            return fail(std::move(key).error());
        }
        if (!*key) {
            return {};
        }
        if (auto r = f(**key, src); !r) {
            return r;
        }
    }
}
template <class F>
Result<void, JsonError> for_each_member(const BufferedValue& src, F&& f)
{
    for (const BufferedMember& m : src.members()) {
        if (auto r = f(JsonText{m.key.view(), true}, m.value); !r) {
            return r;
        }
    }
    return {};
}

// Calls `f(std::size_t index, S& element)` for every element of the array that is next.
// Requires `peek` to have said Array.
template <class F>
Result<void, JsonError> for_each_element(JsonReader& src, F&& f)
{
    if (auto r = src.begin_array(); !r) {
        return r;
    }
    for (std::size_t i = 0;; ++i) {
        auto more = src.next_element();
        if (!more) {
            return fail(std::move(more).error());
        }
        if (!*more) {
            return {};
        }
        if (auto r = f(i, src); !r) {
            return r;
        }
    }
}
template <class F>
Result<void, JsonError> for_each_element(const BufferedValue& src, F&& f)
{
    const BufferedArray& elements = src.elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (auto r = f(i, elements[i]); !r) {
            return r;
        }
    }
    return {};
}

// --- Typed reads ---------------------------------------------------------------------------
// Each is a function object so that it can be handed to `read_optional` and named in a record's
// field table. `into` is the same read from the text straight into `out`, for the records' hot
// path: the same checks and messages without handing the value through results (`out` is
// unspecified after an error); into an optional it is `read_optional`'s reading, null giving
// none.

// Which rule a typed read applies: several types share a C++ type but not their messages
// (u64 and usize) or their rule (a string and a date-time).
enum class ReadRule : std::uint8_t {
    boolean,
    string,
    character,
    f64,
    f32,
    i64,
    i32,
    u16,
    u32,
    u64,
    usize,
    string_list,
    date_time,
};

// Defined once in json_read.cpp for every rule below.
template <class T, ReadRule Rule>
struct TypedRead {
    using value_type = T;
    Result<T, JsonError> operator()(JsonReader& src) const;
    Result<T, JsonError> operator()(const BufferedValue& src) const;
    Result<void, JsonError> into(JsonReader& src, T& out) const;
    Result<void, JsonError> into(JsonReader& src, std::optional<T>& out) const;
};

using read_bool_fn = TypedRead<bool, ReadRule::boolean>;
using read_string_fn = TypedRead<std::string, ReadRule::string>;
using read_char_fn = TypedRead<char32_t, ReadRule::character>;
using read_f64_fn = TypedRead<double, ReadRule::f64>;
using read_f32_fn = TypedRead<float, ReadRule::f32>;
using read_i64_fn = TypedRead<std::int64_t, ReadRule::i64>;
using read_i32_fn = TypedRead<std::int32_t, ReadRule::i32>;
using read_u16_fn = TypedRead<std::uint16_t, ReadRule::u16>;
using read_u32_fn = TypedRead<std::uint32_t, ReadRule::u32>;
using read_u64_fn = TypedRead<std::uint64_t, ReadRule::u64>;
using read_usize_fn = TypedRead<std::uint64_t, ReadRule::usize>;
using read_string_list_fn = TypedRead<std::vector<std::string>, ReadRule::string_list>;
using read_date_time_fn = TypedRead<UtcDateTime, ReadRule::date_time>;

inline constexpr read_bool_fn read_bool{};
inline constexpr read_string_fn read_string{};
inline constexpr read_char_fn read_char{};
inline constexpr read_f64_fn read_f64{};
inline constexpr read_f32_fn read_f32{};
inline constexpr read_i64_fn read_i64{};
inline constexpr read_i32_fn read_i32{};
inline constexpr read_u16_fn read_u16{};
inline constexpr read_u32_fn read_u32{};
inline constexpr read_u64_fn read_u64{};
inline constexpr read_usize_fn read_usize{};
inline constexpr read_string_list_fn read_string_list{};
inline constexpr read_date_time_fn read_date_time{};

// `read_string` straight into `out`, for the records' hot path: the same checks and messages
// without handing the text through a result. `out` is left unspecified on an error.
Result<void, JsonError> read_string_into(JsonReader& src, std::string& out);
Result<void, JsonError> read_string_into(const BufferedValue& src, std::string& out);

// Null (or, for the caller, an absent key) gives none; any other value is read by `read`.
template <JsonSource S, class Read>
auto read_optional(S& src, const Read& read) -> Result<std::optional<typename Read::value_type>, JsonError>
{
    using T = typename Read::value_type;
    bool null = false;
    if constexpr (std::is_same_v<std::remove_cv_t<S>, JsonReader>) {
        // Inline: nearly every optional value of a record passes here.
        if (!src.take_null(null)) {
            return fail(src.take_fault());
        }
    } else {
        null = src.is_null();
    }
    if (null) {
        return std::optional<T>{};
    }
    auto value = read(src);
    if (!value) {
        return fail(std::move(value).error());
    }
    return std::optional<T>{std::move(*value)};
}

// A string that is exactly one of `names` (byte for byte) gives its index; another string
// fails with "unknown variant `{}`, expected {}"; a value that is no string fails with
// "invalid type: {}, expected {expected}".
Result<std::size_t, JsonError> read_variant(JsonReader& src, std::span<const std::string_view> names,
                                            std::string_view expected);
Result<std::size_t, JsonError> read_variant(const BufferedValue& src, std::span<const std::string_view> names,
                                            std::string_view expected);

// The same checks on a scalar already in hand (for enumeration forms that look at a key text):
// the index of `text` in `names`, or the unknown-variant message.
Result<std::size_t, std::string> match_variant(std::string_view text,
                                               std::span<const std::string_view> names);

} // namespace json

// --- Field bookkeeping for records -------------------------------------------------------------

// The index of `key` among `names` (byte for byte), or names.size() for a key of no field.
std::size_t find_field(std::string_view key, std::span<const std::string_view> names) noexcept;

// Which fields of a record have been met. `mark` answers false for a field met before, the
// moment to fail with duplicate_field_message; `first_missing` gives the first required field
// not met, in field order, for missing_field_message.
template <std::size_t N>
class SeenFields {
public:
    // `index` is below N: the readers look fields up before they mark them. (bitset's test()
    // checks that again and may throw, which kept this out of the readers' loops.)
    bool mark(std::size_t index) noexcept
    {
        if (seen_[index]) {
            return false;
        }
        seen_[index] = true;
        return true;
    }
    bool seen(std::size_t index) const noexcept { return seen_[index]; }
    // N when every required field was met.
    std::size_t first_missing(const std::bitset<N>& required) const noexcept
    {
        // Nearly always all are there: one test of the whole set before the walk.
        if ((required & ~seen_).none()) {
            return N;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (required.test(i) && !seen_.test(i)) {
                return i;
            }
        }
        return N;
    }

private:
    std::bitset<N> seen_;
};

} // namespace quorvalin_common
