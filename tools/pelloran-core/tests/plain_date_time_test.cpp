/*
 * Runs the quick RFC 3339 reader over two tables, comparing its value with the full parser's for
 * the first and expecting an empty result for the second.
 */
#include "pelloran_core/detail/plain_date_time.hpp"

#include <gtest/gtest.h>

namespace pelloran_core {
namespace {

// The quick reading must give exactly what the full parser gives, or leave the text to it.
TEST(PlainDateTime, AgreesWithTheFullParserOrDeclines)
{
    // Offsets may carry the UTC instant over a calendar edge: 0000-03-01T00:00:00+23:59 is 00:01
    // on 29 February of leap year 0, and the 9999 row lands in year 10000.
    const char* accepted[] = {
        "2026-03-02T14:30:05.123456789Z", "2026-03-02T14:30:05Z",      "2026-03-02t14:30:05z",
        "2024-02-29T23:59:59.5+05:30",    "2024-03-01T09:30:00-05:00", "1970-01-01T00:00:00Z",
        "1969-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",      "0000-03-01T00:00:00+23:59",
        "9999-12-31T23:59:59-23:59",      "2000-02-29T12:00:00.1Z",    "1900-03-01T00:00:00Z",
    };
    for (const char* text : accepted) {
        auto quick = detail::parse_plain_rfc3339(text);
        auto full = quorvalin_common::parse_rfc3339_by_rule(text);
        // Both results must hold a value before they are dereferenced below, hence ASSERT.
        ASSERT_TRUE(quick) << text;
        ASSERT_TRUE(full) << text << ": " << full.error();
        EXPECT_EQ(*quick, *full) << text;
    }
    // Includes a leap second, a tenth fraction digit, 29 February in 1900 (a century not divisible
    // by 400) and U+2212 in place of the ASCII minus.
    const char* declined[] = {
        "2026-03-02T14:30:60Z",          "2026-03-02T14:30:05.1234567891Z", "2026-03-02T14:30:05UTC",
        "2026-03-02 14:30:05Z",          "2023-02-29T00:00:00Z",            "1900-02-29T00:00:00Z",
        "2026-03-02T14:30:05+24:00",     "2026-03-02T14:30:05+0500",        "2026-03-02T14:30:05",
        "2026-3-02T14:30:05Z",           "2026-03-02T14:30:05.Z",           "+2026-03-02T14:30:05Z",
        "2026-03-02T14:30:05Z ",         "2026-13-02T14:30:05Z",            "2026-00-02T14:30:05Z",
        "2026-03-00T14:30:05Z",          "2026-03-02T24:00:00Z",            "2026-03-02T14:30:05\u221205:00",
    };
    for (const char* text : declined) {
        EXPECT_FALSE(detail::parse_plain_rfc3339(text)) << text;
    }
}

} // namespace
} // namespace pelloran_core
