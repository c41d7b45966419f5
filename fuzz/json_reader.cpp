// Fuzzes the reader's two ways over a whole document, skipping and buffering, and checks that
// they agree with each other and that the typed reads say the same from the text and from the
// buffered value, read into a result or straight into a value. The reader takes strings, keys
// and layout sixteen bytes at a time where the text has them and byte by byte near its end, and
// keys a record expects without scanning them: the same document followed by blanks, and read
// with expected keys, must read the same.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/json_read.hpp"

namespace {

using namespace quorvalin_common;

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

// The text without the whitespace around it.
std::string_view trimmed(std::string_view t)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!t.empty() && blank(t.front())) {
        t.remove_prefix(1);
    }
    while (!t.empty() && blank(t.back())) {
        t.remove_suffix(1);
    }
    return t;
}

std::string verdict_of_skip(std::string_view text)
{
    JsonReader r(text);
    if (auto v = r.skip_value(); !v) {
        return v.error().text();
    }
    auto end = r.finish();
    return end ? std::string() : end.error().text();
}

void walk(const BufferedValue& v, int depth)
{
    check(depth < 128);
    (void)describe_json_value(v.scalar());
    if (v.is_array()) {
        for (const BufferedValue& e : v.elements()) {
            walk(e, depth + 1);
        }
    } else if (v.is_object()) {
        for (const BufferedMember& m : v.members()) {
            (void)quote_json_text(m.key.view());
            walk(m.value, depth + 1);
        }
    } else if (v.kind() == JsonKind::String) {
        auto t = parse_rfc3339(v.as_string());
        if (t) {
            for (int digits : {0, 9}) {
                const std::string text = format_rfc3339(*t, digits, digits == 9);
                auto again = parse_rfc3339(text);
                check(again.ok());
                if (digits == 9) {
                    check(*again == *t);
                }
            }
            (void)to_local(*t);
        }
    } else if (v.kind() == JsonKind::Float) {
        // The description reads back as the same float.
        const std::string text = format_json_float(v.as_float());
        JsonReader r(text);
        auto s = r.read_scalar();
        check(s.ok() && s->kind == JsonKind::Float && s->float_value == v.as_float());
    }
}

template <class Read>
concept ReadsInto = requires
{
    typename Read::value_type;
}
&&requires(const Read& read, JsonReader& src, typename Read::value_type& out)
{
    read.into(src, out);
};

// A typed read gives the same value or the same message from the text and from the buffer, and
// read straight into a value or into an optional, the same as through a result, in the same
// place.
template <class Read>
void same_read(std::string_view text, const BufferedValue& value, const Read& read)
{
    JsonReader r(text);
    auto from_text = read(r);
    auto from_value = read(value);
    check(from_text.ok() == from_value.ok());
    if (!from_text.ok()) {
        check(from_text.error().has_position());
        check(!from_value.error().has_position());
        check(from_text.error().message() == from_value.error().message());
    }
    if constexpr (ReadsInto<Read>) {
        using T = typename Read::value_type;
        JsonReader direct_reader(text);
        T direct{};
        auto into = read.into(direct_reader, direct);
        check(into.ok() == from_text.ok());
        if (into) {
            check(direct == *from_text);
            check(direct_reader.offset() == r.offset());
        } else {
            check(into.error() == from_text.error());
        }

        JsonReader optional_reader(text);
        auto through_result = json::read_optional(optional_reader, read);
        JsonReader maybe_reader(text);
        std::optional<T> maybe;
        auto into_optional = read.into(maybe_reader, maybe);
        check(into_optional.ok() == through_result.ok());
        if (into_optional) {
            check(maybe == *through_result);
            check(maybe_reader.offset() == optional_reader.offset());
        } else {
            check(into_optional.error() == through_result.error());
        }
    }
}

std::string verdict_of_buffered(std::string_view text, BufferedValue* out = nullptr)
{
    JsonReader r(text);
    auto value = r.read_buffered();
    if (!value) {
        return value.error().text();
    }
    if (auto end = r.finish(); !end) {
        return end.error().text();
    }
    if (out != nullptr) {
        *out = std::move(*value);
    }
    return std::string();
}

// Blanks after a document change nothing but the place of an end of text: every other verdict,
// and every value, stays.
void check_padded(std::string_view text, const std::string& buffered, const std::string& skipped,
                  const BufferedValue* value)
{
    if (buffered.rfind("EOF while", 0) == 0 || skipped.rfind("EOF while", 0) == 0) {
        return;
    }
    for (std::size_t blanks : {1, 15, 40}) {
        std::string padded(text);
        padded.append(blanks, blanks == 15 ? '\n' : ' ');
        BufferedValue again;
        check(verdict_of_buffered(padded, &again) == buffered);
        check(verdict_of_skip(padded) == skipped);
        if (value != nullptr) {
            check(again == *value);
        }
    }
}

// Walks the object that the text is, once scanning every key and once expecting each key by its
// name (or by a name a byte too short or too long): the keys, the places and the verdict agree.
void check_expected_keys(std::string_view text)
{
    JsonReader plain(text);
    JsonReader expecting(text);
    if (!plain.begin_object() || !expecting.begin_object()) {
        return;
    }
    for (std::size_t k = 0; k < 256; ++k) {
        JsonText scanned;
        const int more = plain.next_key(scanned);
        std::string name;
        if (more == 1 && scanned.stable) {
            // A key without escapes: a name with no quote, backslash or control byte.
            name = std::string(scanned.view);
            if (k % 3 == 1) {
                name += 'x';
            } else if (k % 3 == 2 && !name.empty()) {
                name.pop_back();
            }
        }
        JsonText taken;
        const int again = name.empty() ? expecting.next_key(taken) : expecting.next_key(taken, name);
        check(more < 0 ? again < 0 : more == 0 ? again == 0 : again >= 1);
        if (more <= 0) {
            if (more < 0) {
                check(plain.take_fault() == expecting.take_fault());
            }
            return;
        }
        check(taken.view == scanned.view);
        check((again == 2) == (!name.empty() && name == scanned.view));
        check(plain.offset() == expecting.offset());
        auto a = plain.skip_value();
        auto b = expecting.skip_value();
        check(a.ok() == b.ok());
        if (!a) {
            check(a.error() == b.error());
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string skipped = verdict_of_skip(text);

    JsonReader r(text);
    auto value = r.read_buffered();
    std::string buffered;
    if (!value) {
        buffered = value.error().text();
    } else if (auto end = r.finish(); !end) {
        buffered = end.error().text();
    }
    if (buffered.rfind(std::string(json_msg::recursion_limit), 0) != 0) {
        // Without the nesting budget in play both ways judge the text alike.
        check(skipped == buffered);
    }
    check_padded(text, buffered, skipped, value && buffered.empty() ? &*value : nullptr);
    check_expected_keys(text);
    if (!value || !buffered.empty()) {
        return 0;
    }

    if (value->kind() == JsonKind::Float) {
        // A lone number reads as the correctly rounded double (or zero below the smallest).
        const std::string_view t = trimmed(text);
        double expected = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), expected);
        if (res.ec == std::errc{}) {
            check(expected == value->as_float());
        } else {
            check(value->as_float() == 0.0);
        }
    }
    if (value->kind() == JsonKind::Unsigned || value->kind() == JsonKind::Signed) {
        // A lone integer reads as its exact value.
        const std::string_view t = trimmed(text);
        if (value->kind() == JsonKind::Unsigned) {
            std::uint64_t expected = 0;
            const auto res = std::from_chars(t.data(), t.data() + t.size(), expected);
            check(res.ec == std::errc{} && res.ptr == t.data() + t.size() &&
                  expected == value->as_unsigned());
        } else {
            std::int64_t expected = 0;
            const auto res = std::from_chars(t.data(), t.data() + t.size(), expected);
            check(res.ec == std::errc{} && res.ptr == t.data() + t.size() && expected == value->as_signed());
        }
    }
    walk(*value, 0);
    BufferedValue detached = *value;
    detached.detach();
    check(detached == *value);

    const BufferedValue& v = *value;
    same_read(text, v, json::read_bool);
    same_read(text, v, json::read_string);
    same_read(text, v, json::read_char);
    same_read(text, v, json::read_f64);
    same_read(text, v, json::read_f32);
    same_read(text, v, json::read_i32);
    same_read(text, v, json::read_u64);
    same_read(text, v, json::read_string_list);
    same_read(text, v, json::read_date_time);
    same_read(text, v, [](auto& src) { return json::read_optional(src, json::read_i64); });
    return 0;
}
