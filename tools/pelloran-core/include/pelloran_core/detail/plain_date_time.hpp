#pragma once

// A quick reading of the one date-time form that servers and the pipeline actually send,
// "2026-03-02T14:30:05.123456789Z" or with a "+05:00" offset, for the hot path of every row.
// Anything else, and anything it doubts, it leaves to the full parser of the records
// (`parse_rfc3339`), which it must agree with on every text it accepts.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvalin_common/date_time.hpp"

namespace pelloran_core::detail {

inline std::optional<quorvalin_common::UtcDateTime> parse_plain_rfc3339(std::string_view t) noexcept
{
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction of 1-9 digits, then Z or +HH:MM.
    if (t.size() < 20 || t.size() > 35) {
        return std::nullopt;
    }
    auto digit = [&](std::size_t i) -> int {
        const char c = t[i];
        return c >= '0' && c <= '9' ? c - '0' : -1;
    };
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
    if (y1 < 0 || y2 < 0 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
        t[13] != ':' || t[16] != ':' || month < 1 || month > 12 || day < 1 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t year = y1 * 100 + y2;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > month_days[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (t[i] == '.') {
        ++i;
        int count = 0;
        while (i < t.size() && digit(i) >= 0) {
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
    // Days since 1970-01-01 of a proleptic Gregorian date.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = month > 2 ? month - 3 : month + 9;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    return quorvalin_common::UtcDateTime::from_unix(
        days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos);
}

} // namespace pelloran_core::detail
