#pragma once

// Instants and their RFC 3339 text, our own parser of the records' date-time rule.
//
// Accepted text, in this order: the year (one to four digits, or a sign and any number of
// digits), "-", the month (1-2 digits), "-", the day (1-2 digits), exactly one of "T", "t" or a
// space, the hour, ":", the minute, ":", the second (1-2 digits each), optionally "." and one or
// more digits (the first nine are the nanoseconds, the rest are ignored), then the zone: "Z",
// "z", "UTC" in any letter case, or a sign ("+", "-" or U+2212) with two hour digits, any number
// of colons or blanks, and two minute digits. White space may stand before each number, before
// each "-" and ":", before the zone and after it.
//
// Messages: a field outside its range (month 1-12, a day that exists in that month, hour 0-23,
// minute 0-59, second 0-60, offset minutes 0-59, offset hours 0-23, a year the instant cannot
// hold) is "input is out of range"; a wrong character is "input contains invalid characters";
// text ending early is "premature end of input"; text after the zone is "trailing input".
//
// A second of 60 (a leap second) is kept as such: it shows as second 60 wherever the value is
// written or seen in a time zone. Its instant, for differences, is that of the second after it,
// as POSIX time counts it.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// A calendar date and time of day, with the offset from UTC that it was given in.
struct CivilDateTime {
    std::int64_t year = 1970;
    std::uint8_t month = 1;  // 1-12
    std::uint8_t day = 1;    // 1-31
    std::uint8_t hour = 0;   // 0-23
    std::uint8_t minute = 0; // 0-59
    std::uint8_t second = 0; // 0-59, or 60 for a leap second
    std::uint32_t nanosecond = 0;
    std::int32_t utc_offset_seconds = 0; // local = UTC + offset

    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// An instant: seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds within that
// second (always 0-999999999). 64-bit seconds hold every year a reader accepts.
//
// A leap second (a text with second 60) keeps that it was one: its date, hour and minute are
// those of the second before its instant, and it shows as second 60 of that minute.
class UtcDateTime {
public:
    constexpr UtcDateTime() = default;
    // `nanoseconds` is normalised into 0-999999999 (carrying into the seconds).
    static UtcDateTime from_unix(std::int64_t seconds, std::int64_t nanoseconds = 0) noexcept;
    // The leap second whose instant, as POSIX time counts it, is `seconds` and `nanoseconds`:
    // 2016-12-31T23:59:60Z is `from_unix_leap_second(1483228800)`.
    static UtcDateTime from_unix_leap_second(std::int64_t seconds, std::int64_t nanoseconds = 0) noexcept;
    static UtcDateTime now() noexcept;

    // The instant, a leap second counting as the second after it: what differences use.
    constexpr std::int64_t unix_seconds() const noexcept { return seconds_; }
    constexpr std::uint32_t nanoseconds() const noexcept { return nanos_; }
    constexpr bool is_leap_second() const noexcept { return leap_; }

    // The date and time of day in UTC (offset 0); second 60 for a leap second.
    CivilDateTime civil() const noexcept;

    friend constexpr bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
    // In time order: a leap second comes after every part of the second before it and before
    // the second that shares its instant.
    friend constexpr std::strong_ordering operator<=>(const UtcDateTime& a, const UtcDateTime& b) noexcept
    {
        if (a.seconds_ != b.seconds_) {
            return a.seconds_ <=> b.seconds_;
        }
        if (a.leap_ != b.leap_) {
            return a.leap_ ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        return a.nanos_ <=> b.nanos_;
    }

private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
    bool leap_ = false;
};

// An instant seen in the computer's local time zone: the local date and time and the offset
// that applied at that instant.
struct LocalDateTime {
    UtcDateTime instant;
    CivilDateTime local; // local.utc_offset_seconds is the zone's offset then

    friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The date-time library's messages. "No possible date and time" is the library's word for
// fields that contradict each other; the rule above has no such fields, so its parser never
// gives it.
namespace date_time_msg {
inline constexpr std::string_view out_of_range = "input is out of range";
inline constexpr std::string_view impossible = "no possible date and time matching input";
inline constexpr std::string_view not_enough = "input is not enough for unique date and time";
inline constexpr std::string_view invalid = "input contains invalid characters";
inline constexpr std::string_view too_short = "premature end of input";
inline constexpr std::string_view too_long = "trailing input";
} // namespace date_time_msg

// Parses the text by the rule above; the error is one of the messages above, alone.
Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// The one form that servers and the pipeline actually send, "2026-03-02T14:30:05.123456789Z"
// or with a "+05:00" offset (four-digit year, "T" or "t", a fraction of 1-9 digits, "Z", "z"
// or a sign with "HH:MM"), read without the rule's generality. Every text it accepts gives
// what the rule gives; anything else, and anything it doubts, is none. `parse_rfc3339` tries
// it first.
std::optional<UtcDateTime> parse_plain_rfc3339(std::string_view text) noexcept;
// The rule alone, without trying the plain form first: what the plain form must agree with.
Result<UtcDateTime, std::string> parse_rfc3339_by_rule(std::string_view text);

// RFC 3339 text of an instant in UTC: "2024-03-01T14:30:05" then `fraction_digits` (0, 3, 6
// or 9; other values are taken as the next of these) digits after a ".", truncated, then
// "Z" or, with `z_suffix` false, "+00:00". Years outside 0-9999 are written with their sign.
std::string format_rfc3339(UtcDateTime instant, int fraction_digits = 0, bool z_suffix = false);
// RFC 3339 text of a local date-time with its offset ("2024-03-01T09:30:05-05:00").
std::string format_rfc3339(const LocalDateTime& value, int fraction_digits = 0);

// The instant in the computer's local time zone (localtime_r). Should the system be unable to
// convert it (a year beyond its calendar), the UTC date and time with offset 0 are given.
LocalDateTime to_local(UtcDateTime instant) noexcept;

// The date and time of an instant seen at a fixed offset from UTC.
CivilDateTime civil_at_offset(UtcDateTime instant, std::int32_t utc_offset_seconds) noexcept;

} // namespace quorvalin_common
