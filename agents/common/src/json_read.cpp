/*
 * Turns JSON scalars into typed C++ values, from a JsonReader over text or from a BufferedValue
 * already in memory. A rule takes one JsonScalar and gives the value or a message; the read
 * templates fetch the scalar, apply the rule and, for a reader, place the message at the current
 * position. Faults of the text itself are passed on through take_fault() before any rule runs.
 * Strings, string lists and dates have `into` forms of their own, which reuse the target's storage
 * or try a quicker parse first.
 */
#include "quorvalin_common/json_read.hpp"

#include <cmath>
#include <limits>

namespace quorvalin_common {

namespace {

template <class T>
using Conversion = Result<T, std::string>;

// Wraps a message as the failure of a Conversion. It has no position yet: the read that applied
// the rule adds one when its source is a reader.
Failure<std::string> refuse(std::string message)
{
    return Failure<std::string>{std::move(message)};
}

// The rules of each type, on a value in hand; both sources go through these, so the text and
// the set-aside values accept and refuse exactly the same.
Conversion<bool> to_bool(const JsonScalar& s)
{
    if (s.kind == JsonKind::Bool) {
        return s.boolean;
    }
    return refuse(invalid_type_message(s, json_words::a_boolean));
}

Conversion<std::string> to_string(const JsonScalar& s)
{
    if (s.kind == JsonKind::String) {
        return std::string(s.text.view);
    }
    return refuse(invalid_type_message(s, json_words::a_string));
}

// The one code point of a string that holds exactly one (the reader has checked the UTF-8).
Conversion<char32_t> to_char(const JsonScalar& s)
{
    if (s.kind != JsonKind::String) {
        return refuse(invalid_type_message(s, json_words::a_character));
    }
    const std::string_view t = s.text.view;
    if (!t.empty()) {
        const auto b0 = static_cast<unsigned char>(t[0]);
        // The lead byte alone announces the length of the sequence. Comparing that with the size
        // is what refuses longer texts: in "ab" the 'a' announces 1 byte, but there are 2.
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
        if (len == t.size()) {
            // The lead byte keeps its 5, 4 or 3 payload bits and each byte after it adds 6. For
            // the bytes c3 a9: 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 is 0xe9.
            std::uint32_t cp = len == 1   ? b0
                               : len == 2 ? (b0 & 0x1fu)
                               : len == 3 ? (b0 & 0x0fu)
                                          : (b0 & 0x07u);
            for (std::size_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(t[k]) & 0x3fu);
            }
            return static_cast<char32_t>(cp);
        }
    }
    // The empty string and a string of several code points both end here. Their kind is right, so
    // the message speaks of an invalid value and not of an invalid type.
    return refuse(invalid_value_message(s, json_words::a_character));
}

Conversion<double> to_f64(const JsonScalar& s)
{
    switch (s.kind) {
    // Integers are accepted where a float is asked for; beyond 2^53 the conversion may round.
    case JsonKind::Unsigned: return static_cast<double>(s.unsigned_value);
    case JsonKind::Signed: return static_cast<double>(s.signed_value);
    case JsonKind::Float: return s.float_value;
    default: return refuse(invalid_type_message(s, json_words::f64));
    }
}

// The nearest 32-bit float, defined for every double: beyond the largest float (by at least half
// of its last step, where rounding goes up) lies the infinity of the sign.
float narrow_to_f32(double d) noexcept
{
    constexpr double limit = 0x1.ffffffp127; // FLT_MAX plus half an ulp: rounds to infinity
    // NaN compares false with both limits, so it is settled on its own before them.
    if (std::isnan(d)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // The limit itself counts as beyond: it is a tie, ties go to the even neighbour, and FLT_MAX
    // has an odd last bit.
    if (d >= limit) {
        return std::numeric_limits<float>::infinity();
    }
    if (d <= -limit) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(d);
}

Conversion<float> to_f32(const JsonScalar& s)
{
    switch (s.kind) {
    // Converted straight from the integer, so it is rounded once; a detour through double could
    // round twice.
    case JsonKind::Unsigned: return static_cast<float>(s.unsigned_value);
    case JsonKind::Signed: return static_cast<float>(s.signed_value);
    case JsonKind::Float: return narrow_to_f32(s.float_value);
    default: return refuse(invalid_type_message(s, json_words::f32));
    }
}

// Gives a number as T when it fits. An unsigned value is tested against the maximum only and a
// signed one against the minimum only, which counts on JsonKind::Signed being kept for negative
// numbers. For int32_t, 2147483648 is one above the maximum and is refused as an invalid value; a
// float such as 1.0 is refused as an invalid type. `word` names the wanted type in the message.
template <class T>
Conversion<T> to_integer(const JsonScalar& s, std::string_view word)
{
    switch (s.kind) {
    case JsonKind::Unsigned:
        if (s.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return static_cast<T>(s.unsigned_value);
        }
        return refuse(invalid_value_message(s, word));
    case JsonKind::Signed:
        // For an unsigned T no negative number fits, so this test is compiled out and the refusal
        // below is what remains.
        if constexpr (std::is_signed_v<T>) {
            if (s.signed_value >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                return static_cast<T>(s.signed_value);
            }
        }
        return refuse(invalid_value_message(s, word));
    default: return refuse(invalid_type_message(s, word));
    }
}

Conversion<UtcDateTime> to_date_time(const JsonScalar& s)
{
    if (s.kind != JsonKind::String) {
        return refuse(invalid_type_message(s, json_words::a_date_time));
    }
    return parse_rfc3339(s.text.view);
}

// Applies a rule to the value at the reader: the error is placed just after the scalar, or
// before an array or object, which stays unread.
template <class T, class Rule>
Result<void, JsonError> read_into(JsonReader& src, T& out, Rule rule)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    // The text of the scalar may be a view into the reader's own buffer, so a rule has to copy
    // what it keeps before the next read.
    auto v = rule(s);
    if (!v) {
        return fail(src.error_here(v.error()));
    }
    // Written only once the rule has accepted, so a failed read leaves the former value of `out`
    // in place.
    out = std::move(*v);
    return {};
}

// The same for an optional: the value is read once, and null gives none.
template <class T, class Rule>
Result<void, JsonError> read_optional_into(JsonReader& src, std::optional<T>& out, Rule rule)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    // Null is settled before the rule runs, because the rules refuse it as a wrong type.
    if (s.kind == JsonKind::Null) {
        out.reset();
        return {};
    }
    auto v = rule(s);
    if (!v) {
        return fail(src.error_here(v.error()));
    }
    out = std::move(*v);
    return {};
}

// The form that returns the value, for callers with no earlier object to fill.
template <class T, class Rule>
Result<T, JsonError> read_from(JsonReader& src, Rule rule)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    auto v = rule(s);
    if (!v) {
        return fail(src.error_here(v.error()));
    }
    return std::move(*v);
}

template <class T, class Rule>
Result<T, JsonError> read_from(const BufferedValue& src, Rule rule)
{
    auto v = rule(src.scalar());
    if (!v) {
        // A buffered value has no place in a text to point at, so its error is made from the
        // message alone.
        return fail(JsonError(std::move(v).error()));
    }
    return std::move(*v);
}

} // namespace

namespace json {

Result<JsonNext, JsonError> peek(JsonReader& src)
{
    return src.peek();
}

Result<JsonNext, JsonError> peek(const BufferedValue& src)
{
    switch (src.kind()) {
    case JsonKind::Null: return JsonNext::Null;
    case JsonKind::Bool: return JsonNext::Bool;
    // The three number kinds come out as the one Number, so a caller can test the answer without
    // caring which source it reads from.
    case JsonKind::Unsigned:
    case JsonKind::Signed:
    case JsonKind::Float: return JsonNext::Number;
    case JsonKind::String: return JsonNext::String;
    case JsonKind::Array: return JsonNext::Array;
    case JsonKind::Object: return JsonNext::Object;
    }
    return JsonNext::Null;
}

Result<bool, JsonError> take_null(JsonReader& src)
{
    bool taken = false;
    if (!src.take_null(taken)) {
        return fail(src.take_fault());
    }
    return taken;
}

// Nothing is consumed here, unlike with a reader: the answer is the test alone, and asking twice
// gives the same.
Result<bool, JsonError> take_null(const BufferedValue& src)
{
    return src.is_null();
}

// The value has to be read before the message can name it. A fault found while doing so, such as a
// misspelt literal, is returned in place of the type error. An array or object is named without
// being opened.
JsonError invalid_type(JsonReader& src, std::string_view expected)
{
    auto s = src.read_scalar();
    if (!s) {
        return std::move(s).error();
    }
    return src.error_here(invalid_type_message(*s, expected));
}

JsonError invalid_type(const BufferedValue& src, std::string_view expected)
{
    return JsonError(invalid_type_message(src.scalar(), expected));
}

JsonError error(const JsonReader& src, std::string_view message)
{
    return src.error_here(message);
}

// The source serves only to select this overload; the error carries the message alone.
JsonError error(const BufferedValue&, std::string_view message)
{
    return JsonError(std::string(message));
}

// The rule of each scalar read, by its tag: a function object, which the reads below inline.
template <ReadRule R>
constexpr auto rule_of = [](const JsonScalar& s) {
    if constexpr (R == ReadRule::boolean) {
        return to_bool(s);
    } else if constexpr (R == ReadRule::string) {
        return to_string(s);
    } else if constexpr (R == ReadRule::character) {
        return to_char(s);
    } else if constexpr (R == ReadRule::f64) {
        return to_f64(s);
    } else if constexpr (R == ReadRule::f32) {
        return to_f32(s);
    } else if constexpr (R == ReadRule::i64) {
        return to_integer<std::int64_t>(s, json_words::i64);
    } else if constexpr (R == ReadRule::i32) {
        return to_integer<std::int32_t>(s, json_words::i32);
    } else if constexpr (R == ReadRule::u16) {
        return to_integer<std::uint16_t>(s, json_words::u16);
    } else if constexpr (R == ReadRule::u32) {
        return to_integer<std::uint32_t>(s, json_words::u32);
    } else if constexpr (R == ReadRule::u64) {
        return to_integer<std::uint64_t>(s, json_words::u64);
    } else if constexpr (R == ReadRule::usize) {
        // Has the range of u64 but its own word in the messages.
        return to_integer<std::uint64_t>(s, json_words::usize);
    } else {
        // A tag without a branch of its own stops the build here, where it would otherwise be read
        // as a date.
        static_assert(R == ReadRule::date_time);
        return to_date_time(s);
    }
};

// Every read of a scalar applies its rule on both sources alike; the string list, and the
// quick forms of texts and dates, are written out below.
template <class T, ReadRule R>
Result<T, JsonError> TypedRead<T, R>::operator()(JsonReader& src) const
{
    return read_from<T>(src, rule_of<R>);
}

template <class T, ReadRule R>
Result<T, JsonError> TypedRead<T, R>::operator()(const BufferedValue& src) const
{
    return read_from<T>(src, rule_of<R>);
}

template <class T, ReadRule R>
Result<void, JsonError> TypedRead<T, R>::into(JsonReader& src, T& out) const
{
    return read_into(src, out, rule_of<R>);
}

template <class T, ReadRule R>
Result<void, JsonError> TypedRead<T, R>::into(JsonReader& src, std::optional<T>& out) const
{
    return read_optional_into(src, out, rule_of<R>);
}

// Dates as senders write them take the quick parse at once; every other text goes through the
// rule, whose messages it gives.
template <class Out>
static Result<void, JsonError> date_time_into(JsonReader& src, Out& out)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    // Only an optional target takes null. For a plain one, null goes on to to_date_time, which
    // refuses it as a wrong type.
    if constexpr (std::is_same_v<Out, std::optional<UtcDateTime>>) {
        if (s.kind == JsonKind::Null) {
            out.reset();
            return {};
        }
    }
    if (s.kind == JsonKind::String) {
        // No result from the quick parse is not yet a refusal: the same text then goes to
        // parse_rfc3339, which decides.
        if (auto plain = parse_plain_rfc3339(s.text.view)) {
            out = *plain;
            return {};
        }
    }
    auto v = to_date_time(s);
    if (!v) {
        return fail(src.error_here(v.error()));
    }
    out = *v;
    return {};
}

// The member specialisations from here on replace the general forms for their types. They must
// stand before the explicit instantiations further down, which pass over members already
// specialised.
template <>
Result<void, JsonError> read_date_time_fn::into(JsonReader& src, UtcDateTime& out) const
{
    return date_time_into(src, out);
}

template <>
Result<void, JsonError> read_date_time_fn::into(JsonReader& src, std::optional<UtcDateTime>& out) const
{
    return date_time_into(src, out);
}

template <>
Result<void, JsonError> read_string_fn::into(JsonReader& src, std::string& out) const
{
    return read_string_into(src, out);
}

template <>
Result<void, JsonError> read_string_fn::into(JsonReader& src, std::optional<std::string>& out) const
{
    // Null is taken first, since read_string_into would refuse it.
    bool null = false;
    if (!src.take_null(null)) {
        return fail(src.take_fault());
    }
    if (null) {
        out.reset();
        return {};
    }
    // A string already in the optional lends its storage to the read. An empty optional is filled
    // first, so it holds an empty string if the read then fails.
    return read_string_into(src, out ? *out : out.emplace());
}

Result<void, JsonError> read_string_into(JsonReader& src, std::string& out)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    if (s.kind != JsonKind::String) {
        return fail(src.error_here(invalid_type_message(s, json_words::a_string)));
    }
    // Copies out of the reader's view, which a later string may overwrite, and reuses the capacity
    // `out` already has.
    out.assign(s.text.view);
    return {};
}

Result<void, JsonError> read_string_into(const BufferedValue& src, std::string& out)
{
    if (src.kind() != JsonKind::String) {
        return fail(JsonError(invalid_type_message(src.scalar(), json_words::a_string)));
    }
    out.assign(src.as_string());
    return {};
}

// Straight from the text, element by element into `out`.
static Result<void, JsonError> string_list_into(JsonReader& src, std::vector<std::string>& out)
{
    JsonNext next{};
    if (auto peeked = src.peek(); !peeked) {
        return fail(std::move(peeked).error());
    } else {
        next = *peeked;
    }
    // Tested before begin_array so that another kind of value gets the message naming what was
    // expected and what was found.
    if (next != JsonNext::Array) {
        return fail(invalid_type(src, json_words::a_sequence));
    }
    if (auto r = src.begin_array(); !r) {
        return r;
    }
    // The texts already in `out` take the elements first, in their own storage (a list read into
    // the list of an earlier record); what is left of them goes at the end.
    std::size_t n = 0;
    for (;; ++n) {
        // Negative is a fault, 0 the end of the array, and a positive answer means an element
        // comes next.
        const int more = src.next_element_raw();
        if (more < 0) {
            return fail(src.take_fault());
        }
        if (more == 0) {
            // Drops the texts that got no element: reading ["x"] into a list of three leaves n at
            // 1 and erases the last two. For [] everything goes.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
            return {};
        }
        // n never passes out.size(): either slot n exists already or it is added here.
        if (n == out.size()) {
            if (out.empty()) {
                out.reserve(4); // lists are short: spares the first growths, and none for []
            }
            out.emplace_back();
        }
        // A fault part way leaves `out` mixed, with new texts before this slot and former ones
        // after it.
        if (auto r = read_string_into(src, out[n]); !r) {
            return r;
        }
    }
}

// Written on the overloads that serve either source. Each text is added empty and then filled in
// place, so a failure drops the whole local list.
template <class S>
static Result<std::vector<std::string>, JsonError> string_list(S& src)
{
    auto next = peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Array) {
        return fail(invalid_type(src, json_words::a_sequence));
    }
    std::vector<std::string> out;
    auto r = for_each_element(src, [&](std::size_t, auto& element) -> Result<void, JsonError> {
        if (out.empty()) {
            out.reserve(4); // lists are short: spares the first growths, and none for []
        }
        return read_string_into(element, out.emplace_back());
    });
    if (!r) {
        return fail(std::move(r).error());
    }
    return out;
}

template <>
Result<std::vector<std::string>, JsonError> read_string_list_fn::operator()(JsonReader& src) const
{
    std::vector<std::string> out;
    if (auto r = string_list_into(src, out); !r) {
        return fail(std::move(r).error());
    }
    return out;
}

template <>
Result<void, JsonError> read_string_list_fn::into(JsonReader& src, std::vector<std::string>& out) const
{
    return string_list_into(src, out);
}

template <>
Result<void, JsonError> read_string_list_fn::into(JsonReader& src,
                                                  std::optional<std::vector<std::string>>& out) const
{
    bool null = false;
    if (!src.take_null(null)) {
        return fail(src.take_fault());
    }
    if (null) {
        out.reset();
        return {};
    }
    // As with the single string, a list already in the optional lends its vector and its texts.
    return string_list_into(src, out ? *out : out.emplace());
}

template <>
Result<std::vector<std::string>, JsonError> read_string_list_fn::operator()(const BufferedValue& src) const
{
    return string_list(src);
}

// The scalar reads, whose members all follow the one pattern above.
template struct TypedRead<bool, ReadRule::boolean>;
template struct TypedRead<char32_t, ReadRule::character>;
template struct TypedRead<double, ReadRule::f64>;
template struct TypedRead<float, ReadRule::f32>;
template struct TypedRead<std::int64_t, ReadRule::i64>;
template struct TypedRead<std::int32_t, ReadRule::i32>;
template struct TypedRead<std::uint16_t, ReadRule::u16>;
template struct TypedRead<std::uint32_t, ReadRule::u32>;
template struct TypedRead<std::uint64_t, ReadRule::u64>;
template struct TypedRead<std::uint64_t, ReadRule::usize>;
template struct TypedRead<UtcDateTime, ReadRule::date_time>;
// The `into` members for strings were specialised above, so this line adds the two call operators.
// The string list needs no line here, because its members are all written out.
template struct TypedRead<std::string, ReadRule::string>;

// find_field marks a miss with names.size(); that becomes the failure here, so a success is an
// index that can be used on `names` directly.
Result<std::size_t, std::string> match_variant(std::string_view text, std::span<const std::string_view> names)
{
    const std::size_t index = find_field(text, names);
    if (index == names.size()) {
        return refuse(unknown_variant_message(text, names));
    }
    return index;
}

Result<std::size_t, JsonError> read_variant(JsonReader& src, std::span<const std::string_view> names,
                                            std::string_view expected)
{
    JsonScalar s;
    if (!src.read_scalar(s)) {
        return fail(src.take_fault());
    }
    // A value of another kind is told what was `expected`; a string that is not among the names
    // gets the unknown-variant message instead.
    if (s.kind != JsonKind::String) {
        return fail(src.error_here(invalid_type_message(s, expected)));
    }
    // Compared on the reader's view, so no string is built for a name that is found.
    const std::size_t index = find_field(s.text.view, names);
    if (index == names.size()) {
        return fail(src.error_here(unknown_variant_message(s.text.view, names)));
    }
    return index;
}

Result<std::size_t, JsonError> read_variant(const BufferedValue& src, std::span<const std::string_view> names,
                                            std::string_view expected)
{
    if (src.kind() != JsonKind::String) {
        return fail(JsonError(invalid_type_message(src.scalar(), expected)));
    }
    auto m = match_variant(src.as_string(), names);
    if (!m) {
        return fail(JsonError(std::move(m).error()));
    }
    return *m;
}

} // namespace json

// Exact, case-sensitive search from the front, so the first of two equal names wins. names.size()
// means not found: with {"a", "b"}, "b" gives 1 and "c" gives 2, and callers must test for that
// before using the index.
std::size_t find_field(std::string_view key, std::span<const std::string_view> names) noexcept
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].size() == key.size() && names[i] == key) {
            return i;
        }
    }
    return names.size();
}

} // namespace quorvalin_common
