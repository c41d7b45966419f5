#include "pelloran_tui/display_text.hpp"

#include <gtest/gtest.h>

namespace pelloran_tui::text {
namespace {

const std::string R = "\xEF\xBF\xBD"; // the replacement character

TEST(MakeVisible, ReplacesEveryControlWithOneCharacter)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain AAPL", "plain AAPL"},
        {"a\x1b[2Jb", "a" + R + "[2Jb"}, // ESC cannot start a sequence
        {"x\ry\nz\tw\x07", "x" + R + "y" + R + "z" + R + "w" + R},
        {std::string("n\0ul", 4), "n" + R + "ul"},
        {"del\x7f", "del" + R},
        {"c1\xC2\x9B"
         "31m",
         "c1" + R + "31m"}, // U+009B, the one-byte CSI
        {"c1\xC2\x80"
         "end",
         "c1" + R + "end"},
        {"ok\xC2\xA0nbsp", "ok\xC2\xA0nbsp"}, // U+00A0 is printable
        {"\xCE\xBCSqueeze", "\xCE\xBCSqueeze"},
        {"bad\xFFutf", "bad" + R + "utf"}, // invalid bytes take one cell each
        {"cut\xE2\x94", "cut" + R + R},
        {"\xED\xA0\x80", R + R + R}, // an encoded surrogate is not UTF-8
    };
    for (const Case& c : cases) {
        const std::string got = make_visible(c.in);
        EXPECT_EQ(got, c.out) << c.in;
    }
    // The character count after replacement is the count of characters of the input.
    EXPECT_EQ(char_count(make_visible("a\x1b"
                                      "b\xC2\x9B")),
              4u);
}

// The characters that steer the bidirectional algorithm are as invisible and as powerful as
// the C1 controls: each becomes one replacement character; their neighbours stay.
TEST(MakeVisible, ReplacesBidiControlsAndKeepsTheirNeighbours)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\xE2\x80\xAE"
         "AAPL",
         R + "AAPL"}, // U+202E right-to-left override
        {"A\xE2\x80\xAA"
         "B\xE2\x80\xAB"
         "C\xE2\x80\xAC"
         "D\xE2\x80\xAD",
         "A" + R + "B" + R + "C" + R + "D" + R}, // U+202A..U+202D
        {"\xE2\x81\xA6"
         "x\xE2\x81\xA7"
         "y\xE2\x81\xA8"
         "z\xE2\x81\xA9",
         R + "x" + R + "y" + R + "z" + R}, // U+2066..U+2069 isolates
        {"l\xE2\x80\x8Er\xE2\x80\x8F"
         "a\xD8\x9C",
         "l" + R + "r" + R + "a" + R}, // U+200E, U+200F, U+061C
        // Their neighbours in the same blocks are ordinary text.
        {"\xE2\x80\x94\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x94\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"}, // U+2014 U+2029 U+202F U+2065
                                                                          // U+206A
        {"\xD8\x9B\xD8\xB9\xE2\x80\x8D", "\xD8\x9B\xD8\xB9\xE2\x80\x8D"}, // U+061B, U+0639, U+200D
        // Cut off at the end of the text, it is invalid UTF-8, one replacement per byte.
        {"z\xE2\x80", "z" + R + R},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_visible(c.in), c.out) << c.in;
    }
}

TEST(Widths, CountCharactersNotBytes)
{
    EXPECT_EQ(char_count("\xCE\xBC\xE2\x94\x80x"), 3u);
    EXPECT_EQ(first_chars("\xCE\xBC\xCE\xBC\xCE\xBC", 2), "\xCE\xBC\xCE\xBC");
    EXPECT_EQ(first_chars("ab", 5), "ab");

    std::string out;
    append_left(out, "\xCE\xBC", 3);
    append_right(out, "\xE2\x94\x80", 2);
    append_left(out, "toolong", 3);
    EXPECT_EQ(out, "\xCE\xBC   \xE2\x94\x80toolong");
}

TEST(Shorten, KeepsTextUpToTheLimitAndCutsWithDots)
{
    EXPECT_EQ(shorten("abcdef", 6), "abcdef");
    EXPECT_EQ(shorten("abcdefg", 6), "abc...");
    EXPECT_EQ(shorten("\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC", 4), "\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC");
    EXPECT_EQ(shorten("\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC", 4), "\xCE\xBC...");
}

} // namespace
} // namespace pelloran_tui::text
