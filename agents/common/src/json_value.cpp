/*
 * Turns scalar values into the wording of decoding error messages. The type and value messages
 * pass the scalar through a describer, which picks a phrase by its kind and hands floats and
 * strings to their own formatters; the length, field and variant messages are built straight from
 * their arguments. The functions share no state, and each returns a new string, so they can be
 * called in any order.
 */
#include "quorvalin_common/json_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace quorvalin_common {

std::string format_json_float(double value)
{
    // NaN and the infinities have to leave before the layout: their to_chars text has no exponent
    // part, and the split at 'e' below depends on one. The sign of a NaN is dropped.
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // The shortest digits that read back come from to_chars; they are then laid out so that the
    // text always shows it is a float: "2.0" rather than "2", "1e21" rather than "1e+21".
    char sci[64];
    // The longest shortest-form double, with sign, point, 17 digits and a three-digit exponent,
    // takes 24 characters, so the buffer cannot run out and the error code is not checked.
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));

    std::string out;
    if (!text.empty() && text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus. With the plus left in, "+21" would not parse
    // and the exponent would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') {
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int n = static_cast<int>(digits.size());
    const int kk = exponent + 1; // where the decimal point falls, counted from the first digit
    const int k = kk - n;        // value = digits * 10^k
    // Whole numbers of up to 16 digits: 1500 gives digits "15", kk = 4 and k = 2, so two zeros are
    // added for "1500.0". Zero has the single digit "0" and becomes "0.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        // The point falls inside the digits: 123.45 has digits "12345" and kk = 3, which splits
        // them into "123" and "45".
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string quote_json_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                // C1 control characters, U+0080 to U+009F.
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
                ++i;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string describe_json_value(const JsonScalar& value)
{
    switch (value.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::Unsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case JsonKind::Signed: return fmt::format("integer `{}`", value.signed_value);
    case JsonKind::Float: return fmt::format("floating point `{}`", format_json_float(value.float_value));
    case JsonKind::String: return "string " + quote_json_text(value.text.view);
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    }
    // Reached only if the kind holds a value outside the cases above.
    return "null";
}

std::string invalid_type_message(const JsonScalar& found, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_value_message(const JsonScalar& found, std::string_view expected)
{
    return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected)
{
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string duplicate_field_message(std::string_view key)
{
    return fmt::format("duplicate field `{}`", key);
}

std::string missing_field_message(std::string_view key)
{
    return fmt::format("missing field `{}`", key);
}

// Names keep the caller's order: two give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string expected_variants(std::span<const std::string_view> names)
{
    switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names)
{
    return fmt::format("unknown variant `{}`, expected {}", text, expected_variants(names));
}

} // namespace quorvalin_common
