// Fuzzes the reader's two ways over a whole document, skipping and buffering, and checks that
// they agree with each other and that the typed reads say the same from the text and from the
// buffered value.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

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

// A typed read gives the same value or the same message from the text and from the buffer.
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
    if (!value || !buffered.empty()) {
        return 0;
    }

    if (value->kind() == JsonKind::Float) {
        // A lone number reads as the correctly rounded double (or zero below the smallest).
        std::string_view t = text;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) {
            t.remove_prefix(1);
        }
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
            t.remove_suffix(1);
        }
        double expected = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), expected);
        if (res.ec == std::errc{}) {
            check(expected == value->as_float());
        } else {
            check(value->as_float() == 0.0);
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
