/*
 * Tests JsonReader, which hands out a JSON document piece by piece. Whole values go through
 * read_buffered or one of two skips, and finish then refuses anything but blanks; containers are
 * walked with begin_object and next_key, or begin_array and next_element, and a value must be
 * consumed before the next step. The tests set these paths against one another, reading against
 * skipping and expected keys against scanned ones, so that a quick path cannot drift from the
 * general rules. Open levels share one nesting budget, which the plain skip alone ignores.
 */
#include "quorvalin_common/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorvalin_common {
namespace {

// The verdict on a whole document, read into memory or skipped: "ok" or the error's text.
std::string buffered_verdict(std::string_view text)
{
    JsonReader r(text);
    auto v = r.read_buffered();
    if (!v) {
        return v.error().text();
    }
    // A value that reads well does not yet make a good document: for `{} x` the object is read
    // without complaint, and finish refuses the `x` at column 4.
    auto end = r.finish();
    return end ? "ok" : end.error().text();
}

// Gives its verdict in the same form as buffered_verdict, so the two can be compared directly.
// `counted` selects the skip that is held to the nesting budget; the plain one has no depth limit.
std::string skip_verdict(std::string_view text, bool counted = false)
{
    JsonReader r(text);
    auto v = counted ? r.skip_counted_value() : r.skip_value();
    if (!v) {
        return v.error().text();
    }
    auto end = r.finish();
    return end ? "ok" : end.error().text();
}

struct SyntaxCase {
    std::string text;
    std::string expected;
};

// Every syntax message, with the place where the reader stood: the byte found wrong is counted,
// the end of the text is where it ends.
const std::vector<SyntaxCase> kSyntaxCases = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"[nul1]", "expected ident at line 1 column 5"},
    {"fals", "EOF while parsing a value at line 1 column 4"},
    {"x", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"[\n1,\n  x]", "expected value at line 3 column 3"},
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-a", "invalid number at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"[-01]", "invalid number at line 1 column 4"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.e3", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"1ex", "invalid number at line 1 column 3"},
    {"+1", "expected value at line 1 column 1"},
    {"[1e400]", "number out of range at line 1 column 6"},
    {"-1e400", "number out of range at line 1 column 6"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1,\n ]", "trailing comma at line 2 column 2"},
    {"{} x", "trailing characters at line 1 column 4"},
    {"{}{}", "trailing characters at line 1 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"\"a\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},         // overlong
    {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},     // encoded surrogate
    {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"}, // above U+10FFFF
    {" \t\r\n{\"k\": [1, {\"x\": null}], \"s\": \"\\u00e9\\uD83D\\uDE00\"} \n", "ok"},
    // Numbers that the usual case leaves to the full rules.
    {"[1.]", "invalid number at line 1 column 4"},
    {"[-]", "invalid number at line 1 column 3"},
    {"[00]", "invalid number at line 1 column 3"},
    {"[1.5e]", "invalid number at line 1 column 6"},
    {"-1.", "EOF while parsing a value at line 1 column 3"},
    // Strings and layout longer than the sixteen bytes taken at once.
    {"\"" + std::string(20, 'a') + "\x01\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22"},
    {"\"" + std::string(40, 'a'), "EOF while parsing a string at line 1 column 41"},
    {"\"" + std::string(20, 'a') + "\\x\"", "invalid escape at line 1 column 23"},
    {"\"" + std::string(17, 'a') + "\xff\"", "invalid unicode code point at line 1 column 19"},
    {"{\"a\":1,\n" + std::string(20, ' ') + "}", "trailing comma at line 2 column 21"},
    {"[1,\r\n" + std::string(40, '\t') + "x]", "expected value at line 2 column 41"},
    {"{\"a\":1,\n" + std::string(30, ' ') + "\"" + std::string(30, 'b') + "\" 2}",
     "expected `:` at line 2 column 64"},
    {"[" + std::string(33, ' ') + "\"" + std::string(33, 'c') + "\"" + std::string(17, '\n') + "]", "ok"},
};

TEST(JsonReader, SyntaxMessagesAndPositionsAreTheSameWhenReadOrSkipped)
{
    for (const auto& c : kSyntaxCases) {
        EXPECT_EQ(buffered_verdict(c.text), c.expected) << "buffered: " << c.text;
        EXPECT_EQ(skip_verdict(c.text), c.expected) << "skipped: " << c.text;
    }
}

// The kind and value of each number; "-0" and integers beyond 64 bits are floats.
TEST(JsonReader, ClassifiesNumbers)
{
    struct Case {
        std::string text;
        JsonKind kind;
        double value; // the number as a double, for every kind
    };
    // The kind follows from spelling and range: a point or exponent makes a float even of `3.0`,
    // and an integer one step past a 64-bit limit becomes a float too. Tiny values such as
    // `-1e-400` sink to zero with their sign kept instead of failing, and `0e999999999999999999`
    // is zero however large the exponent. 9007199254740993 is 2^53 + 1, which no double holds, so
    // it rounds to the even neighbour 2^53.
    const std::vector<Case> cases = {
        {"0", JsonKind::Unsigned, 0},
        {"18446744073709551615", JsonKind::Unsigned, 18446744073709551615.0},
        {"-1", JsonKind::Signed, -1},
        {"-9223372036854775808", JsonKind::Signed, -9223372036854775808.0},
        {"-0", JsonKind::Float, -0.0},
        {"18446744073709551616", JsonKind::Float, 18446744073709551616.0},
        {"-9223372036854775809", JsonKind::Float, -9223372036854775809.0},
        {"123456789012345678901234567890", JsonKind::Float, 1.2345678901234568e29},
        {"1.5", JsonKind::Float, 1.5},
        {"3.0", JsonKind::Float, 3.0},
        {"3e0", JsonKind::Float, 3.0},
        {"1E2", JsonKind::Float, 100.0},
        {"2e-1", JsonKind::Float, 0.2},
        {"0.1", JsonKind::Float, 0.1},
        {"1e-400", JsonKind::Float, 0.0},
        {"-1e-400", JsonKind::Float, -0.0},
        {"0.0000000000000000000001e-390", JsonKind::Float, 0.0},
        {"5e-324", JsonKind::Float, 5e-324},
        {"2.2250738585072011e-308", JsonKind::Float, 2.2250738585072011e-308},
        {"1.7976931348623157e308", JsonKind::Float, 1.7976931348623157e308},
        {"0e999999999999999999", JsonKind::Float, 0.0},
        // The edges of the usual case: 19 digits, 2^53, the point.
        {"9999999999999999999", JsonKind::Unsigned, 9999999999999999999.0},
        {"12345678901234567890", JsonKind::Unsigned, 12345678901234567890.0},
        {"-9999999999999999999", JsonKind::Float, -9999999999999999999.0},
        {"9007199254740993.0", JsonKind::Float, 9007199254740992.0},
        {"1234567890.123456789", JsonKind::Float, 1234567890.123456789},
        {"-0.0", JsonKind::Float, -0.0},
        {"0.5", JsonKind::Float, 0.5},
        {"-12.47", JsonKind::Float, -12.47},
        {"1.5E+2", JsonKind::Float, 150.0},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        auto s = r.read_scalar();
        ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().text();
        EXPECT_EQ(s->kind, c.kind) << c.text;
        double got = 0;
        switch (s->kind) {
        case JsonKind::Unsigned: got = static_cast<double>(s->unsigned_value); break;
        case JsonKind::Signed: got = static_cast<double>(s->signed_value); break;
        default: got = s->float_value; break;
        }
        EXPECT_EQ(got, c.value) << c.text;
        // Needed besides the comparison above, because -0.0 == 0.0 holds and a lost sign would go
        // unseen.
        EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.text;
        // The whole text must be taken; stopping after the `1.5` of `1.5E+2` would leave the
        // offset short.
        EXPECT_EQ(r.offset(), c.text.size()) << c.text;
    }
    // Near 2^63 and 2^64 neighbouring doubles lie more than a thousand apart, so the table's
    // double column could not show an integer off by one. The two extremes are therefore compared
    // as integers.
    JsonReader exact("-9223372036854775808");
    EXPECT_EQ(exact.read_scalar()->signed_value, std::numeric_limits<std::int64_t>::min());
    JsonReader max("18446744073709551615");
    EXPECT_EQ(max.read_scalar()->unsigned_value, std::numeric_limits<std::uint64_t>::max());

    // Just past the largest double rounds to infinity: out of range.
    EXPECT_EQ(buffered_verdict("1.7976931348623159e308"), "number out of range at line 1 column 22");
    // The exponent, eighteen nines, does not fit a 32-bit integer, and the answer is still the
    // range error, placed at the last of the 20 bytes.
    EXPECT_EQ(buffered_verdict("1e999999999999999999"), "number out of range at line 1 column 20");
}

// The quick exact conversion and the general one must agree with a correctly rounded reading
// everywhere, also at the edges of the quick path (2^53, 10^22).
TEST(JsonReader, FloatsAreCorrectlyRounded)
{
    // Edges picked by hand: 9007199254740993 is 2^53 + 1 and falls midway between two doubles,
    // 1e22 is the largest power of ten a double holds exactly, 1e23 the first it does not, and the
    // last text is the largest finite double written with an integer mantissa.
    std::vector<std::string> texts = {"9007199254740993.0",
                                      "9007199254740992.5",
                                      "1e22",
                                      "1e23",
                                      "4.35679e-22",
                                      "0.1e-22",
                                      "123456789012345678e-30",
                                      "2.2250738585072014e-308",
                                      "17976931348623157e292"};
    // The seed is fixed, so a failing text comes up again on the next run. It must not be zero:
    // shifts and exclusive-ors of zero stay zero, and `next` would give nothing else.
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Random numbers: up to 17 integer digits, a fraction of up to 9 digits, an exponent.
    for (int k = 0; k < 20000; ++k) {
        std::string t = (next() & 1) ? "-" : "";
        // At most 17 digits, well within 64 bits, and to_string writes no leading zeros, which
        // JSON would refuse.
        t += std::to_string(next() % 100000000000000000u);
        // Appended piece by piece: a literal + std::string here makes g++ 12 at -O2 report a
        // -Wrestrict overlap inside libstdc++ that cannot happen.
        if (next() % 4 != 0) {
            t += '.';
            t += std::to_string(next() % 1000000000u);
        }
        if (next() % 3 == 0) {
            t += 'e';
            // The cast to int comes before the subtraction, because an unsigned remainder would
            // wrap below zero. Exponents run from 0 - 30 = -30 to 59 - 30 = 29, so with 17 digits
            // in front the value stays far inside the range of a double and the read has to
            // succeed.
            t += std::to_string(static_cast<int>(next() % 60) - 30);
        }
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        JsonReader r(t);
        auto s = r.read_scalar();
        ASSERT_TRUE(s.ok()) << t;
        double expected = 0;
        // std::from_chars yields the double nearest to the text and serves as the reference.
        std::from_chars(t.data(), t.data() + t.size(), expected);
        // A text without a point or exponent may come back as an integer; its cast to double
        // rounds once, to the nearest, as the reference does for the same digits.
        const double got = s->kind == JsonKind::Float    ? s->float_value
                           : s->kind == JsonKind::Signed ? static_cast<double>(s->signed_value)
                                                         : static_cast<double>(s->unsigned_value);
        EXPECT_EQ(got, expected) << t;
    }
}

TEST(JsonReader, DecodesEscapesAndKeepsUtf8)
{
    struct Case {
        std::string text;
        std::string decoded;
        bool stable; // no escapes: a view into the document
    };
    // One escape makes the decoded text differ from the document's bytes, so it cannot be a view
    // into them and `stable` is false. The pair D83D DE00 joins to 0x10000 + 0x3D * 0x400 + 0x200
    // = 0x1F600, four bytes in UTF-8. The string with a decoded NUL is given its length of 3, or
    // it would stop after `x`.
    const std::vector<Case> cases = {
        {"\"plain\"", "plain", true},
        {"\"\"", "", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", "a\"b\\c/d\b\f\n\r\t", false},
        {"\"\\u00e9\\u20AC\"", "\xc3\xa9\xe2\x82\xac", false},
        {"\"\\uD83D\\uDE00!\"", "\xf0\x9f\x98\x80!", false},
        {"\"x\\u0000y\"", std::string("x\0y", 3), false},
        {"\"\xc3\xa9\\n\xc3\xa9\"", "\xc3\xa9\n\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        auto s = r.read_scalar();
        ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().text();
        ASSERT_EQ(s->kind, JsonKind::String);
        EXPECT_EQ(std::string(s->text.view), c.decoded) << c.text;
        EXPECT_EQ(s->text.stable, c.stable) << c.text;
    }
}

// Writes the openers and then the closers, so the place for an innermost value is levels *
// open.size(). With `{"a":` as opener the text is not valid JSON until something is inserted
// there.
std::string nested(std::size_t levels, std::string_view open, std::string_view close)
{
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) {
        s += open;
    }
    for (std::size_t i = 0; i < levels; ++i) {
        s += close;
    }
    return s;
}

TEST(JsonReader, NestingBudgetAllows127LevelsForTheWholeDocument)
{
    EXPECT_EQ(buffered_verdict(nested(127, "[", "]")), "ok");
    EXPECT_EQ(buffered_verdict(nested(128, "[", "]")), "recursion limit exceeded at line 1 column 128");
    // Objects: the innermost is an empty object.
    EXPECT_EQ(buffered_verdict(nested(126, "{\"a\":", "}").insert(126 * 5, "{}")), "ok");
    // 127 objects around an empty one make 128 levels. The openers take 127 * 5 = 635 bytes, so
    // the brace that goes over the budget is byte 636.
    EXPECT_EQ(buffered_verdict(nested(127, "{\"a\":", "}").insert(127 * 5, "{}")),
              "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));

    // Levels entered by the record itself and by buffered values share the budget.
    const std::string outer = "[" + nested(127, "[", "]") + "]";
    JsonReader r(outer);
    // `outer` is 128 arrays deep. begin_array spends one level and leaves 126, so the 127 levels
    // of the buffered value fail on the innermost.
    ASSERT_TRUE(r.begin_array().ok());
    ASSERT_TRUE(r.next_element().ok());
    auto v = r.read_buffered();
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");

    // A skip that counts is held to the same budget as reading, empty containers included,
    // and fails at the same place; levels open around it count too.
    for (const std::string& text :
         {nested(127, "[", "]"), nested(128, "[", "]"), nested(126, "{\"a\":", "}").insert(126 * 5, "{}"),
          nested(127, "{\"a\":", "}").insert(127 * 5, "{}"), nested(127, "[", "]").insert(127, "1"),
          nested(127, "[", "]").insert(127, "[[],[]]")}) {
        // The last text places `[[],[]]` inside 127 arrays. Both paths must stop at its first
        // bracket, column 128, before they reach the empty arrays within.
        EXPECT_EQ(skip_verdict(text, true), buffered_verdict(text)) << text.size();
    }
    JsonReader counted(outer);
    ASSERT_TRUE(counted.begin_array().ok());
    ASSERT_TRUE(counted.next_element().ok());
    auto skipped = counted.skip_counted_value();
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error().text(), "recursion limit exceeded at line 1 column 128");

    // Closing gives the levels back.
    const std::string twice = nested(127, "[", "]") + " " + nested(127, "[", "]");
    // Had the first value kept its 127 levels, the second would fail at its first bracket. finish
    // is not called in between, since it would refuse the second value as trailing characters.
    JsonReader again(twice);
    ASSERT_TRUE(again.read_buffered().ok());
    EXPECT_TRUE(again.read_buffered().ok());
}

TEST(JsonReader, SkipsAnyDepthWithoutBudgetOrRecursion)
{
    // A skip that called itself for each of 200000 levels would risk running out of stack, so this
    // depth holds it to a loop.
    const std::string deep = nested(200000, "[", "]");
    EXPECT_EQ(skip_verdict(deep), "ok");
    // Objects and arrays alternate here, again 200000 levels, so the skip has to know for each
    // open level which bracket closes it.
    const std::string deep_objects = nested(100000, "{\"k\":[", "]}");
    EXPECT_EQ(skip_verdict(deep_objects), "ok");
    // Still well-formedness checked at the bottom.
    std::string broken = nested(100000, "[", "]");
    // Index 100000 is the first closer, just past the 100000 openers. The `x` lands where a value
    // may begin, hence the message at column 100001.
    broken[100000] = 'x';
    EXPECT_EQ(skip_verdict(broken), "expected value at line 1 column 100001");
    // The skip stops after its one value.
    JsonReader r("[1,[2,{\"a\":[]}]] , 5");
    ASSERT_TRUE(r.skip_value().ok());
    // The outer array closes at byte 16; the blank, comma and 5 after it stay unread.
    EXPECT_EQ(r.offset(), 16u);
}

TEST(JsonReader, WalksObjectsAndArrays)
{
    JsonReader r("{\"a\": [1, 2], \"b\\u0041\" : {} , \"c\":[]}");
    ASSERT_TRUE(r.begin_object().ok());
    std::vector<std::string> keys;
    std::vector<bool> stable;
    for (;;) {
        auto key = r.next_key();
        ASSERT_TRUE(key.ok()) << key.error().text();
        // Three outcomes are told apart in this order: an error, an empty optional for the end of
        // the object, and a key.
        if (!*key) {
            break;
        }
        keys.emplace_back((*key)->view);
        stable.push_back((*key)->stable);
        if (keys.back() == "a") {
            ASSERT_TRUE(r.begin_array().ok());
            std::uint64_t sum = 0;
            // next_element steps over the comma and answers false at the closing bracket, so the
            // inner walk leaves the reader ready for the next key.
            for (;;) {
                auto more = r.next_element();
                ASSERT_TRUE(more.ok());
                if (!*more) {
                    break;
                }
                sum += r.read_scalar()->unsigned_value;
            }
            EXPECT_EQ(sum, 3u);
        } else {
            // A value that is not wanted must still be consumed, since next_key looks for a comma
            // or the closing brace.
            ASSERT_TRUE(r.skip_value().ok());
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "bA", "c"}));
    EXPECT_EQ(stable, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(r.depth(), 0u);
    EXPECT_TRUE(r.finish().ok());
}

// A key taken because it is the one expected is exactly the key a scan finds: the same text,
// the same place afterwards, and the same errors; any other spelling is scanned as usual.
TEST(JsonReader, ExpectedKeysAreTakenAsScanned)
{
    struct Case {
        std::string text;
        std::string expected;
        // 2 means the key matched the expected name and was taken as it stood, 1 that it was
        // scanned. At the end of the object the answer is 0, and a fault gives a negative number.
        int more; // what next_key answers with the expected name
        std::string key;
    };
    // A match needs the name's own bytes with the closing quote right after them. `symbols` goes
    // on past the name, and in `sym\"bol` a backslash follows `sym`, so both are scanned. The
    // escaped spellings decode to the expected name and still answer 1, because their bytes in the
    // document differ.
    const std::vector<Case> cases = {
        {R"({"symbol": 1})", "symbol", 2, "symbol"},
        {R"({"symbol":1})", "symbol", 2, "symbol"},
        {R"({"a":1})", "a", 2, "a"},
        {R"({"previous_close_price": 1})", "previous_close_price", 2, "previous_close_price"},
        {R"({"\u0073ymbol": 1})", "symbol", 1, "symbol"}, // escaped: scanned, still the same key
        {R"({"symbols": 1})", "symbol", 1, "symbols"},    // the expected name is only a prefix
        {R"({"symbo": 1})", "symbol", 1, "symbo"},
        {R"({"Symbol": 1})", "symbol", 1, "Symbol"},
        {R"({"sym\"bol": 1})", "sym", 1, "sym\"bol"},
        {R"({"": 1})", "symbol", 1, ""},
        {R"({"caf\u00e9": 1})", "caf\xc3\xa9", 1, "caf\xc3\xa9"},
        {"{\"caf\xc3\xa9\": 1}", "caf\xc3\xa9", 2, "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader r(c.text);
        ASSERT_TRUE(r.begin_object().ok());
        JsonText key;
        EXPECT_EQ(r.next_key(key, c.expected), c.more);
        EXPECT_EQ(std::string(key.view), c.key);
        const std::size_t after = r.offset();
        // A second reader without an expected name supplies the key and offset to compare with;
        // equal offsets show that taking a key moves over just as much text as scanning it.
        JsonReader plain(c.text);
        ASSERT_TRUE(plain.begin_object().ok());
        JsonText scanned;
        ASSERT_EQ(plain.next_key(scanned), 1);
        EXPECT_EQ(std::string(scanned.view), c.key);
        EXPECT_EQ(plain.offset(), after);
        ASSERT_TRUE(r.skip_value().ok());
        EXPECT_EQ(r.next_key(key, c.expected), 0);
        EXPECT_TRUE(r.finish().ok());
    }

    // Faults at the key or just after it are found and placed as without the expected name.
    for (const std::string text : {R"({"symbol)", R"({"symbol" 1})", R"({"symbol")", R"({"symbol": })",
                                   "{\"symbol\x01\": 1}", R"({"symbol":1,)", R"({"symbol":1,})"}) {
        SCOPED_TRACE(text);
        // Walks the object to its end or first fault, with or without an expected name. This form
        // of next_key reports a fault as a negative number, and take_fault then hands over the
        // error itself.
        const auto verdict = [&](bool expecting) {
            JsonReader r(text);
            if (auto open = r.begin_object(); !open) {
                return open.error().text();
            }
            for (;;) {
                JsonText key;
                const int more = expecting ? r.next_key(key, "symbol") : r.next_key(key);
                if (more < 0) {
                    return r.take_fault().text();
                }
                if (more == 0) {
                    return std::string("ok");
                }
                if (auto value = r.skip_value(); !value) {
                    return value.error().text();
                }
            }
        };
        EXPECT_EQ(verdict(true), verdict(false));
        // Without this, two walks that both let the bad text through would agree and pass.
        EXPECT_NE(verdict(true), "ok");
    }
}

// A whole flat object (a fuzzer once stopped on this one) walked key by key, expecting each
// name as it stands, a byte short and a byte long: every key, value and place is the scan's,
// and blanks after the object, which move its strings out of the last sixteen bytes, change
// nothing.
TEST(JsonReader, FlatObjectReadsTheSameWhateverIsExpectedOrFollows)
{
    const std::string doc = R"({"symbol":"ABC","price":10.5,"volume":-5,"tags":["a","b\u00e9"],)"
                            R"("t":"2024-03-01T09:30:05-05:00","n":null,"ok":true})";
    const std::vector<std::string> keys = {"symbol", "price", "volume", "tags", "t", "n", "ok"};
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        JsonReader plain(doc);
        JsonReader expecting(doc);
        ASSERT_TRUE(plain.begin_object().ok());
        ASSERT_TRUE(expecting.begin_object().ok());
        for (const std::string& key : keys) {
            // A byte long, the expected name runs into the key's closing quote; a byte short, it
            // ends before the key does. In both cases the key is scanned and the answer is 1.
            const std::string name = variant == 0   ? key
                                     : variant == 1 ? key + "x"
                                                    : key.substr(0, key.size() - 1);
            JsonText scanned;
            JsonText taken;
            ASSERT_EQ(plain.next_key(scanned), 1);
            EXPECT_EQ(expecting.next_key(taken, name), name == key ? 2 : 1) << name;
            EXPECT_EQ(std::string(taken.view), key);
            EXPECT_EQ(expecting.offset(), plain.offset());
            auto a = plain.read_buffered();
            auto b = expecting.read_buffered();
            ASSERT_TRUE(a.ok() && b.ok());
            EXPECT_TRUE(*a == *b) << key;
        }
        JsonText end;
        EXPECT_EQ(plain.next_key(end), 0);
        EXPECT_EQ(expecting.next_key(end, "x"), 0);
    }

    JsonReader whole(doc);
    auto value = whole.read_buffered();
    ASSERT_TRUE(value.ok());
    // Lengths of 1, 15 and 40 put the end of the object at distances below and above sixteen bytes
    // from the end of the text.
    for (const std::string& blanks : {std::string(1, ' '), std::string(15, '\n'), std::string(40, ' ')}) {
        const std::string padded = doc + blanks;
        JsonReader r(padded);
        auto again = r.read_buffered();
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(r.finish().ok());
        EXPECT_TRUE(*again == *value);
        EXPECT_EQ(skip_verdict(padded), "ok");
    }
}

// A record read from an array of a fixed number of elements: after the last one the array must
// close, with the array form's own messages.
TEST(JsonReader, FixedArrayEnd)
{
    // After two elements a comma is refused, but the message depends on what follows: `]` makes it
    // a trailing comma, another value makes it trailing characters. Both errors stand on the byte
    // after the comma, column 6.
    const std::vector<SyntaxCase> cases = {
        {"[1,2]", "ok"},
        {"[1,2 ]", "ok"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"[1,2,3]", "trailing characters at line 1 column 6"},
        {"[1,2 3]", "expected `,` or `]` at line 1 column 6"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
    };
    for (const auto& c : cases) {
        JsonReader r(c.text);
        ASSERT_TRUE(r.begin_array().ok());
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(*r.next_element());
            ASSERT_TRUE(r.skip_value().ok());
        }
        // Called in place of a third next_element, which would accept the comma and offer the 3 as
        // one more element.
        auto end = r.end_fixed_array();
        EXPECT_EQ(end ? "ok" : end.error().text(), c.expected) << c.text;
    }
}

TEST(JsonReader, LocateGivesSetAsideErrorsTheCurrentPosition)
{
    JsonReader r("{\n  \"a\": 1\n}");
    ASSERT_TRUE(r.skip_value().ok());
    // After the skip the reader stands past the brace on the third line, and an error without a
    // place is put there.
    EXPECT_EQ(r.locate(JsonError("missing field `b`")).text(), "missing field `b` at line 3 column 1");
    // An error that has its place keeps it.
    EXPECT_EQ(r.locate(JsonError("x", JsonPosition{1, 4})).text(), "x at line 1 column 4");
    EXPECT_EQ(JsonError("no place").text(), "no place");
}

} // namespace
} // namespace quorvalin_common
