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
