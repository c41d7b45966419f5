/*
 * Checks that the typed JSON reads give the same value or message whether they run on a JsonReader
 * over the text or on a BufferedValue set aside earlier. The tables of typed reads go through
 * both(), which runs a read once per source and turns each outcome into a string with show(), so
 * reads of different types share one table. Errors on the text path carry a line and column,
 * buffered ones do not, and the comparisons allow for that. A small record reader at the end joins
 * peek, member walk, duplicate check and missing-field check on both sources.
 */
#include "quorvalin_common/json_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace quorvalin_common {
namespace {

// A read's verdict as text: the value written plainly, or the error's message.
template <class T>
std::string show(const T& v)
{
    std::ostringstream out;
    if constexpr (std::is_same_v<T, bool>) {
        out << (v ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char32_t>) {
        // The code point is written as a bare number in hex, so é shows as `U+e9` without padding.
        out << "U+" << std::hex << static_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        out << '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            out << (i ? "," : "") << v[i];
        }
        out << ']';
    } else if constexpr (std::is_same_v<T, UtcDateTime>) {
        // Nanoseconds are printed without leading zeros: half a second gives `.500000000`, but 5
        // nanoseconds would give `.5`.
        out << v.unix_seconds() << '.' << v.nanoseconds();
    } else if constexpr (std::is_floating_point_v<T>) {
        // Seventeen significant digits tell any two doubles apart, so a value one step off shows
        // as different text. Trailing zeros are dropped, hence `10`.
        out.precision(17);
        out << v;
    } else {
        out << v;
    }
    return out.str();
}

// Being more specialised, this overload wins for an optional and hands a present value to the
// general one. `none` keeps an empty optional apart from a present empty string.
template <class T>
std::string show(const std::optional<T>& v)
{
    return v ? show(*v) : std::string("none");
}

struct Verdicts {
    std::string text;     // read straight from the text, message with position
    std::string buffered; // read from the value set aside, message alone
};

// Runs the read on two fresh readers, since a read moves its reader forward. The callable must
// accept both a JsonReader and a const BufferedValue, which the generic lambdas here do through
// `auto&`.
template <class Read>
Verdicts both(std::string_view json, const Read& read)
{
    Verdicts out;
    {
        JsonReader r(json);
        auto v = read(r);
        out.text = v ? show(*v) : v.error().text();
    }
    {
        JsonReader r(json);
        auto b = r.read_buffered();
        if (!b) {
            out.buffered = "unreadable: " + b.error().text();
        } else {
            const BufferedValue& value = *b;
            auto v = read(value);
            out.buffered = v ? show(*v) : v.error().text();
        }
    }
    return out;
}

struct ReadCase {
    std::string json;
    std::function<Verdicts(std::string_view)> read;
    std::string expected; // the value, or the message without position
};

// Gives reads of any value type one common signature, so they can share a table. The read is
// captured by copy because the returned function outlives this call.
template <class Read>
std::function<Verdicts(std::string_view)> with(const Read& read)
{
    return [read](std::string_view j) { return both(j, read); };
}

const auto kOptionalF64 = [](auto& src) { return json::read_optional(src, json::read_f64); };
const auto kOptionalString = [](auto& src) { return json::read_optional(src, json::read_string); };

// Each type's rule on both sources: the same values accepted, the same messages.
TEST(JsonRead, TypedReadsAcceptAndRefuseAlikeOnBothSources)
{
    // `invalid type` and `invalid value` depend on how the number was classed. 9223372036854775808
    // still fits an unsigned 64-bit integer, so read_i64 refuses its range; 18446744073709551616
    // is 2^64, has already become a float, and is refused as a floating point. The f32 rows round
    // instead of refusing: 1e39 becomes infinity, and 16777217, which is 2^24 + 1 and midway
    // between two floats, goes to the even 16777216.
    const std::vector<ReadCase> cases = {
        {"true", with(json::read_bool), "true"},
        {"false", with(json::read_bool), "false"},
        {"1", with(json::read_bool), "invalid type: integer `1`, expected a boolean"},
        {"null", with(json::read_bool), "invalid type: null, expected a boolean"},
        {"\"true\"", with(json::read_bool), "invalid type: string \"true\", expected a boolean"},

        {"\"a\\nb\"", with(json::read_string), "a\nb"},
        {"5", with(json::read_string), "invalid type: integer `5`, expected a string"},
        {"[1]", with(json::read_string), "invalid type: sequence, expected a string"},
        {"{\"a\":1}", with(json::read_string), "invalid type: map, expected a string"},

        {"\"\xc3\xa9\"", with(json::read_char), "U+e9"},
        {"\"ab\"", with(json::read_char), "invalid value: string \"ab\", expected a character"},
        {"\"\"", with(json::read_char), "invalid value: string \"\", expected a character"},
        {"1", with(json::read_char), "invalid type: integer `1`, expected a character"},

        {"10", with(json::read_f64), "10"},
        {"-5", with(json::read_f64), "-5"},
        {"18446744073709551616", with(json::read_f64), "1.8446744073709552e+19"},
        {"\"1\"", with(json::read_f64), "invalid type: string \"1\", expected f64"},
        {"true", with(json::read_f64), "invalid type: boolean `true`, expected f64"},

        {"1e39", with(json::read_f32), "inf"},
        {"-1e39", with(json::read_f32), "-inf"},
        {"3.4028235677973366e38", with(json::read_f32), "inf"}, // half a step above the largest
        {"3.4028235677973362e38", with(json::read_f32), "3.4028234663852886e+38"},
        {"16777217", with(json::read_f32), "16777216"},
        {"null", with(json::read_f32), "invalid type: null, expected f32"},

        {"-9223372036854775808", with(json::read_i64), "-9223372036854775808"},
        {"9223372036854775807", with(json::read_i64), "9223372036854775807"},
        {"9223372036854775808", with(json::read_i64),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"1.0", with(json::read_i64), "invalid type: floating point `1.0`, expected i64"},
        {"1e2", with(json::read_i64), "invalid type: floating point `100.0`, expected i64"},
        {"18446744073709551616", with(json::read_i64),
         "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"-9223372036854775809", with(json::read_i64),
         "invalid type: floating point `-9.223372036854776e18`, expected i64"},

        {"-2147483648", with(json::read_i32), "-2147483648"},
        {"2147483648", with(json::read_i32), "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", with(json::read_i32), "invalid value: integer `-2147483649`, expected i32"},
        {"3.0", with(json::read_i32), "invalid type: floating point `3.0`, expected i32"},
        {"null", with(json::read_i32), "invalid type: null, expected i32"},

        {"65535", with(json::read_u16), "65535"},
        {"65536", with(json::read_u16), "invalid value: integer `65536`, expected u16"},

        {"4294967295", with(json::read_u32), "4294967295"},
        {"4294967296", with(json::read_u32), "invalid value: integer `4294967296`, expected u32"},
        {"-1", with(json::read_u32), "invalid value: integer `-1`, expected u32"},
        {"60.0", with(json::read_u32), "invalid type: floating point `60.0`, expected u32"},
        {"\"60\"", with(json::read_u32), "invalid type: string \"60\", expected u32"},

        {"18446744073709551615", with(json::read_u64), "18446744073709551615"},
        {"-1", with(json::read_u64), "invalid value: integer `-1`, expected u64"},
        {"-0", with(json::read_u64), "invalid type: floating point `-0.0`, expected u64"},
        {"-1", with(json::read_usize), "invalid value: integer `-1`, expected usize"},

        {"[]", with(json::read_string_list), "[]"},
        {"[\"a\", \"b\"]", with(json::read_string_list), "[a,b]"},
        {"[\"a\", 1]", with(json::read_string_list), "invalid type: integer `1`, expected a string"},
        {"\"a\"", with(json::read_string_list), "invalid type: string \"a\", expected a sequence"},
        {"null", with(json::read_string_list), "invalid type: null, expected a sequence"},

        {"\"2024-03-01T14:30:05.5Z\"", with(json::read_date_time), "1709303405.500000000"},
        {"\"2024-03-01\"", with(json::read_date_time), "premature end of input"},
        {"5", with(json::read_date_time),
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},

        {"null", with(kOptionalF64), "none"},
        {"2", with(kOptionalF64), "2"},
        {"\"x\"", with(kOptionalF64), "invalid type: string \"x\", expected f64"},
        {"null", with(kOptionalString), "none"},
        {"\"\"", with(kOptionalString), ""},
    };
    for (const auto& c : cases) {
        const Verdicts v = c.read(c.json);
        // A value set aside has no position, so this verdict is compared whole; the text verdict
        // is first cut to the expected length, which drops the line and column.
        EXPECT_EQ(v.buffered, c.expected) << c.json;
        // The text path says the same, with where it stood.
        EXPECT_EQ(v.text.substr(0, c.expected.size()), c.expected) << c.json;
    }
}

TEST(JsonRead, TextPathErrorsStandAfterTheScalarOrBeforeTheContainer)
{
    // Columns count the bytes taken on the current line. A scalar is read before its type is
    // refused, so `"abc"` after two blanks gives 2 + 5 = 7. An array or object is refused without
    // being entered, so just the two blanks count.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \"abc\" ", "invalid type: string \"abc\", expected a boolean at line 1 column 7"},
        {"\n  12.5 ", "invalid type: floating point `12.5`, expected a boolean at line 2 column 6"},
        {"  [true]", "invalid type: sequence, expected a boolean at line 1 column 2"},
        {"  {}", "invalid type: map, expected a boolean at line 1 column 2"},
        {"  tru", "EOF while parsing a value at line 1 column 5"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
    };
    for (const auto& [text, expected] : cases) {
        JsonReader r(text);
        auto v = json::read_bool(r);
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_EQ(v.error().text(), expected);
    }
    // A list element's error is where the element was read.
    JsonReader r("[\"a\", 7]");
    EXPECT_EQ(json::read_string_list(r).error().text(),
              "invalid type: integer `7`, expected a string at line 1 column 7");
    // A misspelt null in an optional is malformed text, not a type error.
    JsonReader n("nul");
    EXPECT_EQ(json::read_optional(n, json::read_f64).error().text(),
              "EOF while parsing a value at line 1 column 3");
}

TEST(JsonRead, DescribesValues)
{
    // Notation depends on size: 1e15 is written out in full but 1e16 takes an exponent, and 1e-5
    // is written out but 1e-7 is not. Whole values written out keep a `.0`, so they cannot be
    // taken for integers.
    const std::vector<std::pair<double, std::string>> floats = {
        {2.0, "2.0"},
        {1.5, "1.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {100.0, "100.0"},
        {123456789.125, "123456789.125"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-7, "1e-7"},
        {1.2345e-7, "1.2345e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& [v, text] : floats) {
        EXPECT_EQ(format_json_float(v), text);
        // It reads back as the same double.
        JsonReader r(text);
        // float_value can be read without a look at the kind, because each text in the table has a
        // point or an exponent. -0.0 and 0.0 compare equal here, so it is the text check above
        // that holds their signs.
        EXPECT_EQ(r.read_scalar()->float_value, v) << text;
    }

    EXPECT_EQ(quote_json_text("a\"b\\c\n\t\r\x01\x7f"
                              "\xc2\x85"
                              "\xc3\xa9"),
              "\"a\\\"b\\\\c\\n\\t\\r\\u{1}\\u{7f}\\u{85}\xc3\xa9\"");
    const std::vector<std::pair<std::string, std::string>> values = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"5", "integer `5`"},
        {"-5", "integer `-5`"},
        {"2.0", "floating point `2.0`"},
        {"2e0", "floating point `2.0`"},
        {"\"a\\\"b\"", "string \"a\\\"b\""},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& [json_text, description] : values) {
        JsonReader r(json_text);
        // The description comes from the parsed value and not its spelling, so `2e0` reads as
        // `2.0`. read_scalar also answers for an array or object, which is then named by kind
        // alone.
        EXPECT_EQ(describe_json_value(*r.read_scalar()), description) << json_text;
    }

    EXPECT_EQ(duplicate_field_message("symbol"), "duplicate field `symbol`");
    EXPECT_EQ(missing_field_message("symbol"), "missing field `symbol`");
    EXPECT_EQ(invalid_length_message(6, "struct NewsContext with 7 elements"),
              "invalid length 6, expected struct NewsContext with 7 elements");
}

TEST(JsonRead, Variants)
{
    // The wording changes with the number of names: one stands alone, two are joined by `or`, and
    // three become a comma list after `one of`.
    constexpr std::array<std::string_view, 1> one{"a"};
    constexpr std::array<std::string_view, 2> two{"a", "b"};
    constexpr std::array<std::string_view, 3> three{"A", "B", "C"};
    EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
    EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant_message("a", three), "unknown variant `a`, expected one of `A`, `B`, `C`");

    const auto read = [&](auto& src) { return json::read_variant(src, three, "string or map"); };
    EXPECT_EQ(both("\"B\"", read).text, "1");
    EXPECT_EQ(both("\"B\"", read).buffered, "1");
    // Names are matched exactly, so the blank in `"A "` makes it unknown. Column 4 is the end of
    // the four-byte string.
    EXPECT_EQ(both("\"A \"", read).text,
              "unknown variant `A `, expected one of `A`, `B`, `C` at line 1 column 4");
    EXPECT_EQ(both("\"A \"", read).buffered, "unknown variant `A `, expected one of `A`, `B`, `C`");
    EXPECT_EQ(both("1", read).buffered, "invalid type: integer `1`, expected string or map");
    EXPECT_EQ(json::match_variant("C", three).value(), 2u);
}

// A small record written once and read from both sources, as the records do.
struct Article {
    std::string headline;
    std::optional<double> score;
    std::vector<std::string> tags;
};

// Fills the record in whatever order the members come. The body is the same for text and for a
// buffered value; the json:: helpers carry the difference, including whether an error gets a
// position.
template <JsonSource S>
Result<Article, JsonError> read_article(S& src)
{
    static constexpr std::array<std::string_view, 3> names{"headline", "score", "tags"};
    // Peeking leaves the value unread, so a wrong type is reported at its start: `["h"]` fails at
    // column 0.
    auto next = json::peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Object) {
        return fail(json::invalid_type(src, "struct Article"));
    }
    Article a;
    // Flag i belongs to `names[i]`. The size here, the switch and the required mask below must
    // change together with that array.
    SeenFields<3> seen;
    auto walked =
        json::for_each_member(src, [&](std::string_view key, auto& value) -> Result<void, JsonError> {
            const std::size_t field = find_field(key, names);
            if (field == names.size()) {
                // An unknown member must still be consumed, or the walk would not reach the next
                // key. It is not marked, so `x` may appear twice.
                return json::skip(value);
            }
            // Checked before the value is read, so the error stands right after the second key:
            // column 26 in the test, the closing quote of the repeated `headline`.
            if (!seen.mark(field)) {
                return fail(json::error(value, duplicate_field_message(key)));
            }
            switch (field) {
            case 0: {
                auto v = json::read_string(value);
                if (!v) {
                    return fail(std::move(v).error());
                }
                a.headline = std::move(*v);
                return {};
            }
            case 1: {
                auto v = json::read_optional(value, json::read_f64);
                if (!v) {
                    return fail(std::move(v).error());
                }
                a.score = *v;
                return {};
            }
            // Only index 2 arrives here, since an unknown key, index 3, has already returned.
            default: {
                auto v = json::read_string_list(value);
                if (!v) {
                    return fail(std::move(v).error());
                }
                a.tags = std::move(*v);
                return {};
            }
            }
        });
    if (!walked) {
        return fail(std::move(walked).error());
    }
    // A bitset string has bit 0 at its right end, so `101` requires indexes 0 and 2 and leaves
    // `score` optional. For `{"headline":"h"}` first_missing gives 2, hence `tags`; when nothing
    // is lacking its answer lies outside `names`. This has to wait for the end of the walk, so the
    // column is 16, the closing brace.
    if (const std::size_t missing = seen.first_missing(std::bitset<3>("101")); missing < names.size()) {
        return fail(json::error(src, missing_field_message(names[missing])));
    }
    return a;
}

TEST(JsonRead, OneRecordReaderServesTextAndBufferedValues)
{
    struct Case {
        std::string json;
        std::string text;
        std::string buffered;
    };
    const std::vector<Case> cases = {
        {R"({"x":{"deep":[1]},"tags":["a"],"headline":"h","x":2})", "h|none|a", "h|none|a"},
        {R"({"headline":"h","score":1.5,"tags":[]})", "h|1.5|", "h|1.5|"},
        {R"({"headline":"h","headline":"h","tags":[]})", "duplicate field `headline` at line 1 column 26",
         "duplicate field `headline`"},
        {R"({"headline":"h"})", "missing field `tags` at line 1 column 16", "missing field `tags`"},
        {R"({"score":"x","tags":[]})", "invalid type: string \"x\", expected f64 at line 1 column 12",
         "invalid type: string \"x\", expected f64"},
        {R"(["h"])", "invalid type: sequence, expected struct Article at line 1 column 0",
         "invalid type: sequence, expected struct Article"},
    };
    // Flattens a record to `headline|score|tags`, or to its error text, so successes and failures
    // compare in the same way.
    auto show_article = [](const Result<Article, JsonError>& a) {
        if (!a) {
            return a.error().text();
        }
        std::string tags;
        for (const auto& t : a->tags) {
            tags += t;
        }
        return a->headline + "|" + (a->score ? show(*a->score) : "none") + "|" + tags;
    };
    for (const auto& c : cases) {
        JsonReader text(c.json);
        EXPECT_EQ(show_article(read_article(text)), c.text) << c.json;
        JsonReader r(c.json);
        auto b = r.read_buffered();
        // Each text is well-formed, so buffering succeeds even with a repeated `headline`; type,
        // duplicate and missing-field errors arise when the record is read from the buffered
        // value.
        ASSERT_TRUE(b.ok());
        const BufferedValue& value = *b;
        EXPECT_EQ(show_article(read_article(value)), c.buffered) << c.json;
    }
}

} // namespace
} // namespace quorvalin_common
