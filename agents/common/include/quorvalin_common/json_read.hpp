#pragma once

// Typed reads of JSON values, written once for both places a record reads from:
// - straight from the text: a `JsonReader` standing before the value (errors carry the
//   reader's position);
// - from a value set aside earlier: a `const BufferedValue` (errors carry no position; the
//   record's caller gives them the position where its reader stands, `JsonReader::locate`).
//
// Record code takes the source as a template parameter constrained by `JsonSource` and calls
// the functions of namespace `json` on it:
//
//     template <JsonSource S>
//     Result<Article, JsonError> read_article(S& src) {
//         auto next = json::peek(src);
//         if (!next) return fail(next.error());
//         if (*next != JsonNext::Object) return fail(json::invalid_type(src, "struct Article"));
//         Article a; SeenFields<2> seen;
//         auto r = json::for_each_member(src, [&](std::string_view key, auto& value)
//                                                  -> Result<void, JsonError> {
//             if (key == "headline") {
//                 if (!seen.mark(0)) return fail(json::error(value, duplicate_field_message(key)));
//                 auto v = json::read_string(value);
//                 if (!v) return fail(v.error());
//                 a.headline = std::move(*v);
//                 return {};
//             }
//             return json::skip(value);
//         });
//         ...
//     }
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
concept JsonSource = std::same_as<std::remove_cvref_t<S>, JsonReader> ||
                     std::same_as<std::remove_cvref_t<S>, BufferedValue>;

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
inline Result<void, JsonError> skip(JsonReader& src) { return src.skip_value(); }
inline Result<void, JsonError> skip(const BufferedValue&) { return {}; }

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
// Each is a function object so that it can be handed to `read_optional`. `into` is the same
// read from the text straight into `out`, for the records' hot path: the same checks and
// messages without handing the value through results (`out` is unspecified after an error);
// into an optional it is `read_optional`'s reading, null giving none.

#define QUORVALIN_JSON_READ(Name, Type)                                               \
    struct Name##_fn {                                                                \
        using value_type = Type;                                                      \
        Result<Type, JsonError> operator()(JsonReader& src) const;                    \
        Result<Type, JsonError> operator()(const BufferedValue& src) const;           \
        Result<void, JsonError> into(JsonReader& src, Type& out) const;               \
        Result<void, JsonError> into(JsonReader& src, std::optional<Type>& out) const; \
    };                                                                                \
    inline constexpr Name##_fn Name{};

QUORVALIN_JSON_READ(read_bool, bool)
QUORVALIN_JSON_READ(read_string, std::string)
QUORVALIN_JSON_READ(read_char, char32_t)
QUORVALIN_JSON_READ(read_f64, double)
QUORVALIN_JSON_READ(read_f32, float)
QUORVALIN_JSON_READ(read_i64, std::int64_t)
QUORVALIN_JSON_READ(read_i32, std::int32_t)
QUORVALIN_JSON_READ(read_u16, std::uint16_t)
QUORVALIN_JSON_READ(read_u32, std::uint32_t)
QUORVALIN_JSON_READ(read_u64, std::uint64_t)
QUORVALIN_JSON_READ(read_usize, std::uint64_t)
QUORVALIN_JSON_READ(read_string_list, std::vector<std::string>)
QUORVALIN_JSON_READ(read_date_time, UtcDateTime)

#undef QUORVALIN_JSON_READ

// `read_string` straight into `out`, for the records' hot path: the same checks and messages
// without handing the text through a result. `out` is left unspecified on an error.
Result<void, JsonError> read_string_into(JsonReader& src, std::string& out);
Result<void, JsonError> read_string_into(const BufferedValue& src, std::string& out);

// Null (or, for the caller, an absent key) gives none; any other value is read by `read`.
template <JsonSource S, class Read>
auto read_optional(S& src, const Read& read)
    -> Result<std::optional<typename Read::value_type>, JsonError>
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
Result<std::size_t, JsonError> read_variant(const BufferedValue& src,
                                            std::span<const std::string_view> names,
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
    bool mark(std::size_t index) noexcept
    {
        if (seen_.test(index)) {
            return false;
        }
        seen_.set(index);
        return true;
    }
    bool seen(std::size_t index) const noexcept { return seen_.test(index); }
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
