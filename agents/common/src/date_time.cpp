/*
 * Converts between RFC 3339 text, instants counted in seconds and nanoseconds since 1970, and
 * calendar fields. Parsing tries a strict fixed-layout reader first and falls back to a tolerant
 * field-by-field reader, which also supplies the error message. Both turn the date into a day
 * number, subtract the zone offset and store the UTC instant. Formatting goes the other way
 * through civil_at_offset(), with an offset of zero or that of the local zone. Leap seconds are
 * stored as the following second plus a flag, which the conversion to calendar fields undoes.
 */
#include "quorvalin_common/date_time.hpp"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace quorvalin_common {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year whose day count fits).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept
{
    // Years are counted from March, so the leap day is the last day of a year and shifts no other
    // month.
    y -= m <= 2 ? 1 : 0;
    // Subtracting 399 makes the truncating division round down: year -1 gives era -1 and year 399
    // within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * n + 2) / 5 is the number of days before the n-th month counted from March: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01 the era is 5 and the rest 0, so the result is 730,485 - 719,468 = 11,017.
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Ymd {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil(). Day 0 becomes 719,468 after the shift, which is era 4, year
// 369 of the era and day 306 of the March-based year: 1970-01-01.
constexpr Ymd civil_from_days(std::int64_t z) noexcept
{
    z += 719'468;
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    // The corrections take out the leap days before dividing. On the last day of an era, 146,096,
    // they leave 145,999 and thus year 399; a plain division by 365 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year and so belong to the next calendar year.
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap(std::int64_t y) noexcept
{
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept
{
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as the index is not checked; both parsers test the month before
    // they get here.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// The faults of the date-time rule, turned into the library's messages only at the end so that
// the good path builds no text.
enum class Fault : std::uint8_t { None, TooShort, Invalid, OutOfRange, TooLong };

std::string_view fault_message(Fault f) noexcept
{
    switch (f) {
    case Fault::TooShort: return date_time_msg::too_short;
    case Fault::Invalid: return date_time_msg::invalid;
    case Fault::OutOfRange: return date_time_msg::out_of_range;
    case Fault::TooLong: return date_time_msg::too_long;
    case Fault::None: break;
    }
    return date_time_msg::invalid;
}

// The date-time rule, one field after another.
class DateTimeText {
public:
    // Only a view is kept, so the text must outlive the reader.
    explicit DateTimeText(std::string_view s) : s_(s) {}

    // White space of any kind (Unicode White_Space), as the rule allows it between fields.
    void skip_space() noexcept
    {
        while (i_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
                ++i_;
                continue;
            }
            // No white space beyond ASCII starts with a byte below 0xC2, so ordinary characters
            // skip the table search.
            if (c < 0xc2) {
                return;
            }
            const std::size_t n = unicode_space(i_);
            if (n == 0) {
                return;
            }
            i_ += n;
        }
    }

    bool at_end() const noexcept { return i_ >= s_.size(); }
    // Reads without a bounds check; ask at_end() first.
    char current() const noexcept { return s_[i_]; }
    void advance(std::size_t n = 1) noexcept { i_ += n; }
    std::string_view rest() const noexcept { return s_.substr(i_); }
    std::size_t pos() const noexcept { return i_; }

    // One to `max` digits, after optional white space.
    Fault number(std::size_t max, std::int64_t& v) noexcept
    {
        skip_space();
        return digits(max, v);
    }

    // One to `max` digits.
    Fault digits(std::size_t max, std::int64_t& v) noexcept
    {
        v = 0;
        std::size_t n = 0;
        // Digits beyond the limit are left for the next step: in 20245-01 the year is read as
        // 2024, and the dash expected next meets a 5, which is Invalid.
        while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            // Tested before the multiplication. The value stays near 10^16 at most, so a signed
            // year of any length cannot overflow here or in the day count.
            if (v > 1'000'000'000'000'000) {
                return Fault::OutOfRange; // too large for any field
            }
            v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        if (n == 0) {
            // Text that ends where a digit is due is too short; any other character there is
            // invalid.
            return at_end() ? Fault::TooShort : Fault::Invalid;
        }
        return Fault::None;
    }

    // A literal character after optional white space.
    Fault literal(char c) noexcept
    {
        skip_space();
        if (at_end()) {
            return Fault::TooShort;
        }
        if (s_[i_] != c) {
            return Fault::Invalid;
        }
        ++i_;
        return Fault::None;
    }

    // Exactly two digits (the zone offset's fields).
    Fault two_digits(std::int64_t& v) noexcept
    {
        // The position does not pass the end of the text, so this subtraction cannot wrap around.
        if (s_.size() - i_ < 2) {
            return Fault::TooShort;
        }
        const char a = s_[i_];
        const char b = s_[i_ + 1];
        if (a < '0' || a > '9' || b < '0' || b > '9') {
            return Fault::Invalid;
        }
        i_ += 2;
        v = (a - '0') * 10 + (b - '0');
        return Fault::None;
    }

    // The length of a non-ASCII white-space character at `i`, or 0.
    std::size_t unicode_space(std::size_t i) const noexcept
    {
        const auto lead = static_cast<unsigned char>(s_[i]);
        // A quick filter: these are the only lead bytes in the table below.
        if (lead != 0xc2 && lead != 0xe1 && lead != 0xe2 && lead != 0xe3) {
            return 0;
        }
        const std::string_view r = s_.substr(i);
        constexpr std::string_view spaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
                                               "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                               "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                               "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                               "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
        for (std::string_view sp : spaces) {
            // Near the end of the text substr() returns fewer bytes, which then simply do not
            // match.
            if (r.substr(0, sp.size()) == sp) {
                return sp.size();
            }
        }
        return 0;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Only the first argument is upper-cased, so the second must already be in upper case: utc matches
// UTC, but not the other way round.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

// Leaves the calling function with the first fault, so a later field is not read after a failed
// one.
#define QUORVALIN_STEP(expr)                                                                                 \
    if (const Fault f_ = (expr); f_ != Fault::None) {                                                        \
        return f_;                                                                                           \
    }

// Fields are read and range-checked from left to right, so the leftmost fault is reported, except
// for a day missing from its month. The result is written only on success.
Fault parse_fields(std::string_view text, UtcDateTime& out) noexcept
{
    DateTimeText t(text);

    // Year: one to four digits, or a sign and any number of digits.
    t.skip_space();
    if (t.at_end()) {
        return Fault::TooShort;
    }
    std::int64_t year = 0;
    // A sign lifts the four-digit limit, so +12345-01-01T00:00:00Z is accepted.
    if (t.current() == '+' || t.current() == '-') {
        const bool negative = t.current() == '-';
        t.advance();
        QUORVALIN_STEP(t.digits(std::string_view::npos, year));
        year = negative ? -year : year;
    } else {
        QUORVALIN_STEP(t.digits(4, year));
    }
    std::int64_t month = 0;
    std::int64_t day = 0;
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    std::int64_t second = 0;
    QUORVALIN_STEP(t.literal('-'));
    QUORVALIN_STEP(t.number(2, month));
    if (month < 1 || month > 12) {
        return Fault::OutOfRange;
    }
    QUORVALIN_STEP(t.literal('-'));
    QUORVALIN_STEP(t.number(2, day));
    if (day < 1 || day > 31) {
        return Fault::OutOfRange;
    }
    if (t.at_end()) {
        return Fault::TooShort;
    }
    // Spaces after the day are not skipped before this test, because a space may itself be the
    // separator. Further ones are skipped by number() when it reads the hour.
    if (t.current() != 'T' && t.current() != 't' && t.current() != ' ') {
        return Fault::Invalid;
    }
    t.advance();
    QUORVALIN_STEP(t.number(2, hour));
    if (hour > 23) {
        return Fault::OutOfRange;
    }
    QUORVALIN_STEP(t.literal(':'));
    QUORVALIN_STEP(t.number(2, minute));
    if (minute > 59) {
        return Fault::OutOfRange;
    }
    QUORVALIN_STEP(t.literal(':'));
    QUORVALIN_STEP(t.number(2, second));
    // 60 passes as a leap second and is handled where the instant is built.
    if (second > 60) {
        return Fault::OutOfRange;
    }
    std::int64_t nanos = 0;
    if (!t.at_end() && t.current() == '.') {
        t.advance();
        int counted = 0;
        bool any = false;
        while (!t.at_end() && t.current() >= '0' && t.current() <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut off, not
            // rounded.
            if (counted < 9) {
                nanos = nanos * 10 + (t.current() - '0');
                ++counted;
            }
            any = true;
            t.advance();
        }
        if (!any) {
            return t.at_end() ? Fault::TooShort : Fault::Invalid;
        }
        // Scales the fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times to
        // 500,000,000.
        for (; counted < 9; ++counted) {
            nanos *= 10;
        }
    }

    // Zone.
    t.skip_space();
    if (t.at_end()) {
        return Fault::TooShort;
    }
    std::int64_t offset = 0;
    const char z = t.current();
    if (z == 'Z' || z == 'z') {
        t.advance();
    } else if (ascii_iequal(t.rest().substr(0, 3), "UTC")) {
        t.advance(3);
    } else {
        int sign = 0;
        if (z == '+') {
            sign = 1;
            t.advance();
        } else if (z == '-') {
            sign = -1;
            t.advance();
        } else if (t.rest().substr(0, 3) == "\xe2\x88\x92") { // U+2212 MINUS SIGN
            sign = -1;
            t.advance(3);
        } else {
            return Fault::Invalid;
        }
        std::int64_t oh = 0;
        std::int64_t om = 0;
        QUORVALIN_STEP(t.two_digits(oh));
        // Colons and white space between the offset's hours and minutes may come in any number,
        // including none: +0530, +05:30 and +05 : 30 mean the same.
        while (!t.at_end()) {
            const char c = t.current();
            if (c == ':' || c == ' ' || (c >= 0x09 && c <= 0x0d)) {
                t.advance();
            } else if (const std::size_t n = t.unicode_space(t.pos()); n > 0) {
                t.advance(n);
            } else {
                break;
            }
        }
        QUORVALIN_STEP(t.two_digits(om));
        if (om > 59 || oh > 23) {
            return Fault::OutOfRange;
        }
        // The offset in seconds east of UTC: +05:30 gives 5 * 3600 + 30 * 60 = 19,800.
        offset = sign * (oh * 3600 + om * 60);
    }
    t.skip_space();
    if (!t.at_end()) {
        return Fault::TooLong;
    }

    // Judged once the whole text has been read, like every fault of the fields together.
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
        return Fault::OutOfRange;
    }
    // A second of 60 has the instant of the first second of the next minute, and stays a leap
    // second for whoever shows it.
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Local time is UTC plus the offset, hence the subtraction. The result may leave the day:
    // 00:30 at +05:30 is 1,800 - 19,800 = -18,000, which falls on the day before.
    const std::int64_t sod = hour * 3600 + minute * 60 + second - offset;
    std::int64_t seconds = 0;
    // The day count of a very large year fits in 64 bits, but its seconds may not.
    if (__builtin_mul_overflow(days, kSecondsPerDay, &seconds) ||
        __builtin_add_overflow(seconds, sod, &seconds)) {
        return Fault::OutOfRange;
    }
    out = second == 60 ? UtcDateTime::from_unix_leap_second(seconds, nanos)
                       : UtcDateTime::from_unix(seconds, nanos);
    return Fault::None;
}

#undef QUORVALIN_STEP

} // namespace

UtcDateTime UtcDateTime::from_unix(std::int64_t seconds, std::int64_t nanoseconds) noexcept
{
    UtcDateTime t;
    std::int64_t carry = nanoseconds / 1'000'000'000;
    std::int64_t rem = nanoseconds % 1'000'000'000;
    // Division truncates toward zero, so negative input needs a correction to keep the nanoseconds
    // within 0 to 999,999,999. One nanosecond before zero becomes second -1 with 999,999,999
    // nanoseconds.
    if (rem < 0) {
        rem += 1'000'000'000;
        carry -= 1;
    }
    t.seconds_ = seconds + carry;
    t.nanos_ = static_cast<std::uint32_t>(rem);
    return t;
}

UtcDateTime UtcDateTime::from_unix_leap_second(std::int64_t seconds, std::int64_t nanoseconds) noexcept
{
    UtcDateTime t = from_unix(seconds, nanoseconds);
    // The second before must exist for its date to be shown.
    t.leap_ = t.seconds_ != std::numeric_limits<std::int64_t>::min();
    return t;
}

UtcDateTime UtcDateTime::now() noexcept
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return from_unix(ns / 1'000'000'000, ns % 1'000'000'000);
}

// Shows an instant as calendar fields at the given offset and records that offset with them.
CivilDateTime civil_at_offset(UtcDateTime instant, std::int32_t utc_offset_seconds) noexcept
{
    // A leap second is seen as the second before its instant, one second further on.
    const bool leap = instant.is_leap_second();
    std::int64_t s = instant.unix_seconds() - (leap ? 1 : 0);
    std::int64_t local = 0;
    // If the shifted time does not fit, the fields are given in UTC and the offset is set to 0, so
    // that both still agree.
    if (__builtin_add_overflow(s, static_cast<std::int64_t>(utc_offset_seconds), &local)) {
        local = s;
        utc_offset_seconds = 0;
    }
    std::int64_t days = local / kSecondsPerDay;
    std::int64_t sod = local % kSecondsPerDay;
    // Rounds down for times before 1970: second -1 gives day 0 and -1 first, then day -1 and
    // 86,399, which is 1969-12-31T23:59:59.
    if (sod < 0) {
        sod += kSecondsPerDay;
        days -= 1;
    }
    const Ymd ymd = civil_from_days(days);
    CivilDateTime c;
    c.year = ymd.year;
    c.month = static_cast<std::uint8_t>(ymd.month);
    c.day = static_cast<std::uint8_t>(ymd.day);
    c.hour = static_cast<std::uint8_t>(sod / 3600);
    c.minute = static_cast<std::uint8_t>(sod / 60 % 60);
    // An instant of 86,400 flagged as a leap second was moved back to 86,399 above and is shown
    // here as 23:59:60.
    c.second = static_cast<std::uint8_t>(sod % 60 + (leap ? 1 : 0));
    c.nanosecond = instant.nanoseconds();
    c.utc_offset_seconds = utc_offset_seconds;
    return c;
}

CivilDateTime UtcDateTime::civil() const noexcept
{
    return civil_at_offset(*this, 0);
}

// The fast path for the usual layout. An empty result only means that this reader does not take
// the text; the tolerant one may still accept it.
std::optional<UtcDateTime> parse_plain_rfc3339(std::string_view t) noexcept
{
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction of 1-9 digits, then Z or +HH:MM.
    if (t.size() < 20 || t.size() > 35) {
        return std::nullopt;
    }
    auto digit = [&](std::size_t i) -> int {
        const char c = t[i];
        return c >= '0' && c <= '9' ? c - '0' : -1;
    };
    // Gives -1 if either character is not a digit; the range tests below reject that together with
    // values that are too small.
    auto two = [&](std::size_t i) -> int {
        const int a = digit(i);
        const int b = digit(i + 1);
        return a < 0 || b < 0 ? -1 : a * 10 + b;
    };
    const int y1 = two(0);
    const int y2 = two(2);
    const int month = two(5);
    const int day = two(8);
    const int hour = two(11);
    const int minute = two(14);
    const int second = two(17);
    // Second 60 is refused here, which leaves leap seconds to the tolerant reader.
    if (y1 < 0 || y2 < 0 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
        t[16] != ':' || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t year = y1 * 100 + y2;
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (t[i] == '.') {
        ++i;
        int count = 0;
        while (i < t.size() && digit(i) >= 0) {
            // A tenth digit is not an error as such: the tolerant reader takes over and cuts the
            // fraction off.
            if (++count > 9) {
                return std::nullopt;
            }
            nanos = nanos * 10 + digit(i);
            ++i;
        }
        if (count == 0) {
            return std::nullopt;
        }
        for (int k = count; k < 9; ++k) {
            nanos *= 10;
        }
    }
    std::int64_t offset = 0;
    // The length is compared first, so nothing is read past the end when the text stops right
    // after the fraction. It also ensures that nothing follows the zone.
    if (i + 1 == t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        // UTC
    } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
        const int oh = two(i + 1);
        const int om = two(i + 4);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) {
            return std::nullopt;
        }
        offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The year has four digits here, so the sum is far from overflowing and needs no check, unlike
    // in the tolerant reader.
    return UtcDateTime::from_unix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos);
}

Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text)
{
    if (auto plain = parse_plain_rfc3339(text)) {
        return *plain;
    }
    // Starts over from the beginning of the text, since the fast path does not tell what it
    // objected to.
    return parse_rfc3339_by_rule(text);
}

Result<UtcDateTime, std::string> parse_rfc3339_by_rule(std::string_view text)
{
    UtcDateTime out;
    if (const Fault f = parse_fields(text, out); f != Fault::None) {
        return Failure<std::string>{std::string(fault_message(f))};
    }
    return out;
}

namespace {

void append_civil(std::string& out, const CivilDateTime& c, int fraction_digits)
{
    // Years outside four digits get a sign, which the tolerant reader needs to read them back:
    // 12345 is written +12345, and -1 is written -0001.
    if (c.year >= 0 && c.year <= 9999) {
        fmt::format_to(std::back_inserter(out), "{:04}", c.year);
    } else {
        // The value is negated as unsigned because the smallest signed 64-bit year has no positive
        // counterpart.
        fmt::format_to(std::back_inserter(out), "{}{:04}", c.year < 0 ? '-' : '+',
                       c.year < 0 ? -static_cast<unsigned long long>(c.year)
                                  : static_cast<unsigned long long>(c.year));
    }
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, c.hour,
                   c.minute, c.second);
    // The requested digits are raised to the next of 0, 3, 6 or 9: 1 becomes 3, 4 becomes 6, and
    // more than 6 becomes 9.
    int digits = fraction_digits <= 0 ? 0 : fraction_digits <= 3 ? 3 : fraction_digits <= 6 ? 6 : 9;
    if (digits > 0) {
        std::uint32_t v = c.nanosecond;
        // Drops the digits that are not shown, without rounding: 123,456,789 at three digits
        // becomes 123.
        for (int k = digits; k < 9; ++k) {
            v /= 10;
        }
        // Padding with zeros keeps the place value: 5,000,000 nanoseconds at three digits is 5 and
        // must appear as .005.
        fmt::format_to(std::back_inserter(out), ".{:0{}}", v, digits);
    }
}

} // namespace

std::string format_rfc3339(UtcDateTime instant, int fraction_digits, bool z_suffix)
{
    std::string out;
    append_civil(out, instant.civil(), fraction_digits);
    // Both endings are correct, as civil() gives the fields at offset zero.
    out += z_suffix ? "Z" : "+00:00";
    return out;
}

std::string format_rfc3339(const LocalDateTime& value, int fraction_digits)
{
    std::string out;
    append_civil(out, value.local, fraction_digits);
    const std::int32_t off = value.local.utc_offset_seconds;
    const std::int32_t a = off < 0 ? -off : off;
    // The sign is written separately, so hours and minutes come from the absolute value: -12,600
    // gives -03:30. Odd seconds of an offset are not shown.
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return out;
}

LocalDateTime to_local(UtcDateTime instant) noexcept
{
    LocalDateTime out;
    out.instant = instant;
    // A leap second takes the offset of the second it follows.
    const auto t = static_cast<time_t>(instant.unix_seconds() - (instant.is_leap_second() ? 1 : 0));
    struct tm tm {};
    // Fails for instants whose year does not fit into struct tm; the fields are then given in UTC.
    if (localtime_r(&t, &tm) == nullptr) {
        out.local = instant.civil();
        return out;
    }
    // Only the offset is taken from the system's answer. The fields are worked out anew, which
    // keeps the nanoseconds and a leap second's 60.
    out.local = civil_at_offset(instant, static_cast<std::int32_t>(tm.tm_gmtoff));
    return out;
}

} // namespace quorvalin_common
