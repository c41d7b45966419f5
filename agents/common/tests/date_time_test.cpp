/*
 * Checks how RFC 3339 times are read, held and written. Tables of texts go through parse_rfc3339
 * and are compared as Unix seconds plus nanoseconds, or by the message that a refused text gives.
 * Further tests turn an instant into text, civil fields or local time and read some of that text
 * back. The local-time test switches the TZ setting of the process through a scoped guard. The
 * last test holds the short parser against the rule-by-rule one.
 */
#include "quorvalin_common/date_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quorvalin_common {
namespace {

// 2024-03-01T00:00:00Z is 1'709'251'200, and 14:30:05 adds 52'205 seconds.
constexpr std::int64_t k20240301T143005 = 1'709'303'405;

TEST(DateTime, AcceptedForms)
{
    struct Case {
        std::string text;
        std::int64_t seconds;
        // Counts forward from `seconds`, before 1970 too: 23:59:59.25 on 1969-12-31 is second -1
        // with 250'000'000, so 0.75 s before the epoch.
        std::uint32_t nanos;
    };
    // An offset is subtracted to reach UTC, so 23:30 at -23:59 lands on 23:29 of the next day.
    // Digits past the ninth are cut, not rounded. Year 0 exists, so the last second of year -1 is
    // one below the -62'167'219'200 of 0000-01-01. 05:29:60 at +05:30 is 23:59:60 UTC.
    const std::vector<Case> cases = {
        {"2024-03-01T14:30:05Z", k20240301T143005, 0},
        {"2024-03-01T09:30:05-05:00", k20240301T143005, 0},
        {"2024-03-01t14:30:05z", k20240301T143005, 0},
        {"2024-03-01 14:30:05 UTC", k20240301T143005, 0},
        {"2024-03-01 14:30:05uTc", k20240301T143005, 0},
        {"2024-03-01T16:30:05+0200", k20240301T143005, 0},
        {"2024-03-01T16:30:05+02 : :00", k20240301T143005, 0},
        {"2024-03-01T09:30:05\xe2\x88\x92"
         "05:00",
         k20240301T143005, 0}, // U+2212
        {" 2024 - 3 -1T 14 : 30 :5 Z ", k20240301T143005, 0},
        {"2024-03-01T14:30:05\t\xc2\xa0Z", k20240301T143005, 0}, // any white space before the zone
        {"2024-03-01T14:30:05.5Z", k20240301T143005, 500'000'000},
        {"2024-03-01T14:30:05.123456789987Z", k20240301T143005, 123'456'789},
        {"2024-03-01T14:30:05.000000001+00:00", k20240301T143005, 1},
        {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
        {"1970-01-01T00:00:00Z", 0, 0},
        {"1969-12-31T23:59:59.25Z", -1, 250'000'000},
        {"0001-01-01T00:00:00Z", -62'135'596'800, 0},
        {"1-1-1T0:0:0Z", -62'135'596'800, 0},
        {"-0001-12-31T23:59:59Z", -62'167'219'201, 0},
        {"+10000-01-01T00:00:00Z", 253'402'300'800, 0},
        {"2016-12-31T23:59:60Z", 1'483'228'800, 0}, // a leap second's instant is the next second's
        {"2017-01-01T05:29:60.25+05:30", 1'483'228'800, 250'000'000},
        {"2024-03-01T23:30:00-23:59", 1'709'422'140, 0},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
        EXPECT_EQ(t->unix_seconds(), c.seconds) << c.text;
        EXPECT_EQ(t->nanoseconds(), c.nanos) << c.text;
    }
}

TEST(DateTime, Messages)
{
    // Text that is sound but ends early is too_short, a wrong character is invalid, and text left
    // after a complete time is too_long. So `+05:3` lacks a digit, while `+5:00` has a colon where
    // the second hour digit belongs. Year 20245 is invalid because more than four digits need a
    // sign, as in +10000.
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"", date_time_msg::too_short},
        {"2024-03-01", date_time_msg::too_short},
        {"2024-03-01T14:30", date_time_msg::too_short},
        {"2024-03-01T14:30:05", date_time_msg::too_short},
        {"2024-03-01T14:30:05.", date_time_msg::too_short},
        {"2024-03-01T14:30:05+05", date_time_msg::too_short},
        {"2024-03-01T14:30:05+05:", date_time_msg::too_short},
        {"2024-03-01T14:30:05+05:3", date_time_msg::too_short},
        {"2024-13-01T00:00:00Z", date_time_msg::out_of_range},
        {"2024-00-01T00:00:00Z", date_time_msg::out_of_range},
        {"2024-01-32T00:00:00Z", date_time_msg::out_of_range},
        {"2024-01-00T00:00:00Z", date_time_msg::out_of_range},
        {"2024-01-01T24:00:00Z", date_time_msg::out_of_range},
        {"2024-01-01T00:60:00Z", date_time_msg::out_of_range},
        {"2024-01-01T00:00:61Z", date_time_msg::out_of_range},
        {"2024-01-01T00:00:00+24:00", date_time_msg::out_of_range},
        {"2024-01-01T00:00:00+05:60", date_time_msg::out_of_range},
        {"+300000000000-01-01T00:00:00Z", date_time_msg::out_of_range}, // beyond 64-bit seconds
        {"+99999999999999999999999-01-01T00:00:00Z", date_time_msg::out_of_range},
        // A day that its month does not have is out of range like any other field.
        {"2023-02-29T00:00:00Z", date_time_msg::out_of_range},
        {"2024-02-30T00:00:00Z", date_time_msg::out_of_range},
        {"2024-04-31T00:00:00Z", date_time_msg::out_of_range},
        {"1900-02-29T00:00:00Z", date_time_msg::out_of_range},
        {"2024-03-01X14:30:05Z", date_time_msg::invalid},
        {"2024-03-01 T14:30:05Z", date_time_msg::invalid},
        {"2024/03/01T14:30:05Z", date_time_msg::invalid},
        {"20245-03-01T14:30:05Z", date_time_msg::invalid},
        {"2024-03-01T14:30Z", date_time_msg::invalid},
        {"2024-03-01T14:30:05.Z", date_time_msg::invalid},
        {"2024-03-01T14:30:05+5:00", date_time_msg::invalid},
        {"2024-03-01T14:30:05 GMT", date_time_msg::invalid},
        {"x", date_time_msg::invalid},
        {"2024-03-01T14:30:05Z x", date_time_msg::too_long},
        {"2024-03-01T14:30:05+05:00:00", date_time_msg::too_long},
        {"2024-02-30T00:00:00Z x", date_time_msg::too_long}, // the text is judged before the date
    };
    for (const auto& [text, message] : cases) {
        auto t = parse_rfc3339(text);
        ASSERT_FALSE(t.ok()) << text;
        EXPECT_EQ(t.error(), message) << text;
    }
    // The largest year that 64-bit seconds hold still reads.
    EXPECT_TRUE(parse_rfc3339("+200000000000-01-01T00:00:00Z").ok());
}

TEST(DateTime, FormatsUtcWithChosenFractionDigits)
{
    // These nanoseconds tell cutting from rounding: six digits must give .123456, where rounding
    // would give .123457.
    const UtcDateTime t = UtcDateTime::from_unix(k20240301T143005, 123'456'789);
    EXPECT_EQ(format_rfc3339(t), "2024-03-01T14:30:05+00:00");
    EXPECT_EQ(format_rfc3339(t, 3), "2024-03-01T14:30:05.123+00:00");
    EXPECT_EQ(format_rfc3339(t, 6, true), "2024-03-01T14:30:05.123456Z");
    EXPECT_EQ(format_rfc3339(t, 9), "2024-03-01T14:30:05.123456789+00:00");
    EXPECT_EQ(format_rfc3339(UtcDateTime::from_unix(253'402'300'800)), "+10000-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339(UtcDateTime::from_unix(-62'167'219'201)), "-0001-12-31T23:59:59+00:00");
    EXPECT_EQ(format_rfc3339(UtcDateTime::from_unix(-1, 250'000'000), 3, true), "1969-12-31T23:59:59.250Z");
    // What it writes reads back as the same instant.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, 9, true)).value(), t);
}

// A leap second is held as what it says, second 60 of its minute, wherever it is shown; the
// instant (for differences and order) is that of the second after it.
TEST(DateTime, LeapSecondKeepsSecondSixty)
{
    const UtcDateTime leap = parse_rfc3339("2024-06-30T23:59:60Z").value();
    const UtcDateTime next = parse_rfc3339("2024-07-01T00:00:00Z").value();
    EXPECT_EQ(leap.unix_seconds(), next.unix_seconds());
    EXPECT_TRUE(leap.is_leap_second());
    EXPECT_FALSE(next.is_leap_second());
    EXPECT_NE(leap, next);
    // In time order it comes after the second before it and before the one after it.
    EXPECT_LT(parse_rfc3339("2024-06-30T23:59:59.9Z").value(), leap);
    // The left value has the same Unix second as `next` and a larger fraction, 0.9 against 0, yet
    // must sort first. Ordering by seconds and then nanoseconds would reverse the pair, so the
    // leap mark has to count before the fraction.
    EXPECT_LT(parse_rfc3339("2024-06-30T23:59:60.9Z").value(), next);

    const CivilDateTime c = leap.civil();
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 6);
    EXPECT_EQ(c.day, 30);
    EXPECT_EQ(c.hour, 23);
    EXPECT_EQ(c.minute, 59);
    EXPECT_EQ(c.second, 60);

    EXPECT_EQ(format_rfc3339(leap), "2024-06-30T23:59:60+00:00");
    EXPECT_EQ(format_rfc3339(parse_rfc3339("2024-06-30T23:59:60.5Z").value(), 3, true),
              "2024-06-30T23:59:60.500Z");
    // Written at an offset, it is the same leap second in UTC.
    EXPECT_EQ(parse_rfc3339("2024-07-01T01:59:60+02:00").value(), leap);
    EXPECT_EQ(parse_rfc3339("2024-06-30 18:59:60 -05:00").value(), leap);
    // What is written reads back as the same value.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(leap, 9, true)).value(), leap);
    // 19'800 s is 5 h 30 min, so 23:59:60 UTC becomes 05:29:60 on the next day: the offset moves
    // hour and minute while second 60 stays.
    EXPECT_EQ(civil_at_offset(leap, 19'800).second, 60);
    EXPECT_EQ(civil_at_offset(leap, 19'800).minute, 29);
}

// Restores the time zone setting of the process.
class ZoneGuard {
public:
    // `setenv` changes the whole process, so a guard must not live while another thread reads the
    // environment. It also needs a named object: a temporary would put the old zone back at the
    // end of its own statement.
    explicit ZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            // Copied, because the `setenv` below may overwrite the storage that `getenv` points
            // into.
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library take in the new TZ now; `localtime_r` is not bound to reread the
        // variable by itself.
        tzset();
    }
    ~ZoneGuard()
    {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(DateTime, LocalTimeCarriesItsOffset)
{
    // POSIX TZ offsets count westward, so -5:30 means UTC+05:30 and the `3` further down means
    // UTC-03:00. The part in angle brackets is only a label.
    const ZoneGuard zone("<+0530>-5:30");
    const LocalDateTime local = to_local(UtcDateTime::from_unix(k20240301T143005, 7));
    EXPECT_EQ(local.local.utc_offset_seconds, 19'800);
    EXPECT_EQ(local.local.hour, 20);
    EXPECT_EQ(local.local.minute, 0);
    EXPECT_EQ(local.local.second, 5);
    EXPECT_EQ(local.local.nanosecond, 7u);
    EXPECT_EQ(local.instant.unix_seconds(), k20240301T143005);
    EXPECT_EQ(format_rfc3339(local), "2024-03-01T20:00:05+05:30");

    // Built while the first guard lives, so it saves that guard's zone. Destruction runs in
    // reverse order: this one puts back +05:30, then the other restores the setting from before
    // the test.
    const ZoneGuard west("<-03>3");
    EXPECT_EQ(format_rfc3339(to_local(UtcDateTime::from_unix(0))), "1969-12-31T21:00:00-03:00");
    EXPECT_EQ(format_rfc3339(to_local(parse_rfc3339("2016-12-31T23:59:60Z").value())),
              "2016-12-31T20:59:60-03:00");

    // A year beyond the system calendar: shown in UTC rather than failing.
    const UtcDateTime far = parse_rfc3339("+200000000000-01-01T00:00:00Z").value();
    const LocalDateTime shown = to_local(far);
    // The -03 zone is still in force, so equality with the UTC civil time shows that no offset was
    // applied.
    EXPECT_EQ(shown.local, far.civil());
    EXPECT_EQ(shown.local.year, 200'000'000'000);
}

// The quick reading must give exactly what the full parser gives, or leave the text to it.
TEST(DateTime, PlainReadingAgreesWithTheFullParserOrDeclines)
{
    // Two entries cross a calendar limit on the way to UTC: 0000-03-01T00:00 at +23:59 is 00:01 on
    // 29 February of year 0, a leap year, and the last second of 9999 at -23:59 falls in year
    // 10000.
    const char* accepted[] = {
        "2026-03-02T14:30:05.123456789Z", "2026-03-02T14:30:05Z",      "2026-03-02t14:30:05z",
        "2024-02-29T23:59:59.5+05:30",    "2024-03-01T09:30:00-05:00", "1970-01-01T00:00:00Z",
        "1969-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",      "0000-03-01T00:00:00+23:59",
        "9999-12-31T23:59:59-23:59",      "2000-02-29T12:00:00.1Z",    "1900-03-01T00:00:00Z",
    };
    for (const char* text : accepted) {
        auto quick = parse_plain_rfc3339(text);
        auto full = parse_rfc3339_by_rule(text);
        ASSERT_TRUE(quick) << text;
        ASSERT_TRUE(full) << text << ": " << full.error();
        EXPECT_EQ(*quick, *full) << text;
    }
    // Declining is no verdict on the text. Second 60, +0500 and U+2212 are forms that
    // parse_rfc3339 reads, while it refuses 29 February 2023 or month 13; both kinds must come
    // back empty here, so that the full parser decides.
    const char* declined[] = {
        "2026-03-02T14:30:60Z",      "2026-03-02T14:30:05.1234567891Z",
        "2026-03-02T14:30:05UTC",    "2026-03-02 14:30:05Z",
        "2023-02-29T00:00:00Z",      "1900-02-29T00:00:00Z",
        "2026-03-02T14:30:05+24:00", "2026-03-02T14:30:05+0500",
        "2026-03-02T14:30:05",       "2026-3-02T14:30:05Z",
        "2026-03-02T14:30:05.Z",     "+2026-03-02T14:30:05Z",
        "2026-03-02T14:30:05Z ",     "2026-13-02T14:30:05Z",
        "2026-00-02T14:30:05Z",      "2026-03-00T14:30:05Z",
        "2026-03-02T24:00:00Z",      "2026-03-02T14:30:05\u221205:00",
    };
    for (const char* text : declined) {
        EXPECT_FALSE(parse_plain_rfc3339(text)) << text;
    }
}

} // namespace
} // namespace quorvalin_common
