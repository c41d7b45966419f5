#include "quorvalin_common/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace utf8 = quorvalin_common::utf8;

namespace {

struct Case {
    std::string_view bytes;
    std::size_t length; // what sequence_length answers at index 0
    std::size_t good;   // Scan::good at index 0
};

// Every boundary where a lead byte narrows the range of the byte after it, and each way a
// sequence can be cut or broken.
constexpr Case cases[] = {
    {"A", 1, 1},
    {"\x7F", 1, 1},
    {"\xC2\x80", 2, 2},         // U+0080, the first two-byte character
    {"\xDF\xBF", 2, 2},         // U+07FF
    {"\xC0\xAF", 0, 0},         // overlong '/'
    {"\xC1\xBF", 0, 0},         // overlong
    {"\xE0\xA0\x80", 3, 3},     // U+0800
    {"\xE0\x9F\xBF", 0, 1},     // overlong three-byte form
    {"\xED\x9F\xBF", 3, 3},     // U+D7FF, the last before the surrogates
    {"\xED\xA0\x80", 0, 1},     // U+D800, a surrogate
    {"\xEF\xBF\xBF", 3, 3},     // U+FFFF
    {"\xF0\x90\x80\x80", 4, 4}, // U+10000
    {"\xF0\x8F\xBF\xBF", 0, 1}, // overlong four-byte form
    {"\xF4\x8F\xBF\xBF", 4, 4}, // U+10FFFF
    {"\xF4\x90\x80\x80", 0, 1}, // above U+10FFFF
    {"\xF5\x80\x80\x80", 0, 0}, // no sequence starts with F5
    {"\x80", 0, 0},             // a continuation byte alone
    {"\xE2\x82"
     "A",
     0, 2}, // broken in its third byte
    {"\xF0\x9F\x98"
     "A",
     0, 3},                     // broken in its fourth byte
    {"\xC3", utf8::cut, 1},     // cut after the lead
    {"\xE2\x82", utf8::cut, 2}, // cut before its last byte
    {"\xF0\x9F\x98", utf8::cut, 3},
};

TEST(Utf8, SequenceAtTheStart)
{
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(utf8::sequence_length(c.bytes, 0), c.length) << shown;
        EXPECT_EQ(utf8::scan(c.bytes, 0).good, c.good) << shown;
        EXPECT_EQ(utf8::scan(c.bytes, 0).cut, c.length == utf8::cut) << shown;
        EXPECT_EQ(utf8::valid(c.bytes), c.length != 0 && c.length != utf8::cut) << shown;
    }
}

TEST(Utf8, WholeTextsAndSequencesPastTheStart)
{
    EXPECT_TRUE(utf8::valid(""));
    EXPECT_TRUE(utf8::valid("Gr\xC3\xBC\xC3\x9F"
                            "e \xE2\x82\xAC \xF0\x9F\x98\x80"));
    EXPECT_FALSE(utf8::valid("fine until the end \xE2\x82"));
    EXPECT_FALSE(utf8::valid("a\xFF"
                             "b"));

    const std::string_view text = "ab\xE2\x82\xAC";
    EXPECT_EQ(utf8::sequence_length(text, 2), 3u);
    EXPECT_EQ(utf8::sequence_length(text.substr(0, 4), 2), utf8::cut);
}

TEST(Utf8, AppendEncodesAtEachLengthBoundary)
{
    for (const char32_t c :
         {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string out = "x";
        utf8::append(out, c);
        const std::size_t expected = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        ASSERT_EQ(out.size(), 1 + expected) << static_cast<unsigned>(c);
        EXPECT_EQ(utf8::sequence_length(out, 1), expected) << static_cast<unsigned>(c);
    }
}

} // namespace
