/*
 * Checks number formatting against tables of inputs and expected texts: fixed decimals, volume and
 * share counts, and dollar amounts. A failed row prints its input and the later rows still run.
 */
#include "pelloran_core/number_text.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace pelloran_core {
namespace {

TEST(NumberText, FixedRoundsTheExactBinaryValueWithTiesToEven)
{
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // 0.125 and 0.375 are exact in binary, so they are real ties and go to the even digit; 1.005
    // is stored just below its tie. A negative that rounds to zero keeps its sign.
    const Case cases[] = {
        {2.5, 0, "2"},
        {3.5, 0, "4"},
        {0.125, 2, "0.12"},
        {0.375, 2, "0.38"},
        {2.675, 2, "2.67"}, // 2.675 is stored below the tie
        {1.005, 2, "1.00"},
        {-1.25, 1, "-1.2"},
        {-0.4, 0, "-0"},
        {12.0, 2, "12.00"},
        {1e21, 1, "1000000000000000000000.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << c.value << " / " << c.decimals;
    }
}

TEST(NumberText, CompactTexts)
{
    struct Case {
        std::int64_t value;
        const char* volume;
        const char* shares;
    };
    // The unit is picked before rounding: 999'500 is 999.5 thousand, so it gives 1000K and not
    // 1.0M. Volumes stop at M, shares go on to B, and negatives stay unshortened.
    const Case cases[] = {
        {999, "999", "999"},
        {640, "640", "640"},
        {1'000, "1K", "1K"},
        {12'345, "12K", "12K"},
        {999'499, "999K", "999K"},
        {999'500, "1000K", "1000K"},
        {999'999, "1000K", "1000K"},
        {1'000'000, "1.0M", "1.0M"},
        {1'500'000, "1.5M", "1.5M"},
        {999'999'999, "1000.0M", "1000.0M"},
        {1'000'000'000, "1000.0M", "1.0B"},
        {2'500'000'000, "2500.0M", "2.5B"},
        {0, "0", "0"},
        {-5'000, "-5000", "-5000"},
        {INT64_MIN, "-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_volume(c.value), c.volume) << c.value;
        EXPECT_EQ(format_shares(c.value), c.shares) << c.value;
    }
}

TEST(NumberText, Dollars)
{
    struct Case {
        double value;
        const char* text;
    };
    // Ties go to even here too, so 1.5e6 and 2.5e6 both give $2M.
    const Case cases[] = {
        {2.5e9, "$2.5B"}, {1.5e6, "$2M"},      {2.5e6, "$2M"},         {999.4, "$999"}, {999.5, "$1000"},
        {12'600, "$13K"}, {999'999, "$1000K"}, {-12'345.0, "$-12345"}, {0.0, "$0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_dollars(c.value), c.text) << c.value;
    }
}

} // namespace
} // namespace pelloran_core
