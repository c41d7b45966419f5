#include "quorvalin_common/json_reader.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

// The reader's number rules: the quick path for the numbers bodies hold, and the full rules
// behind it for every other number and every malformed one.

namespace quorvalin_common {

namespace {

inline bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Appends the decimal digits at `i` to `value`, noting when it no longer fits 64 bits.
inline void accumulate_digits(std::string_view s, std::size_t& i, std::uint64_t& value,
                              bool& overflow) noexcept
{
    constexpr std::uint64_t safe = (std::numeric_limits<std::uint64_t>::max() - 9) / 10;
    while (i < s.size() && is_digit(s[i])) {
        const auto d = static_cast<std::uint64_t>(s[i] - '0');
        if (value <= safe) [[likely]] {
            value = value * 10 + d;
        } else if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
        } else {
            value = value * 10 + d;
        }
        ++i;
    }
}

} // namespace

// The numbers a body holds: an integer, or a fraction without exponent, of at most 19 digits
// in all, which therefore fits 64 bits and, below 2^53, converts exactly with one division.
// Every other number, and every malformed one, is read again from its start by the full rules.
bool JsonReader::raw_number(JsonScalar& out)
{
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    const char* p = base + pos_;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    const char* const int_start = p;
    std::uint64_t value = 0;
    unsigned digit = 0;
    while (p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
        value = value * 10 + digit;
        ++p;
    }
    const auto int_digits = static_cast<std::size_t>(p - int_start);
    std::size_t frac_digits = 0;
    const bool point = p != end && *p == '.';
    if (point) {
        const char* const frac_start = ++p;
        while (p != end && (digit = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9) {
            value = value * 10 + digit;
            ++p;
        }
        frac_digits = static_cast<std::size_t>(p - frac_start);
    }
    // No digit, a leading zero before a digit, a point without digits, too many digits, or an
    // exponent: the full rules.
    if (int_digits == 0 || (*int_start == '0' && int_digits > 1) || (point && frac_digits == 0) ||
        int_digits + frac_digits > 19 || (p != end && (*p == 'e' || *p == 'E'))) {
        return raw_number_full(out);
    }
    if (frac_digits == 0) {
        if (!negative) {
            out.kind = JsonKind::Unsigned;
            out.unsigned_value = value;
            pos_ = static_cast<std::size_t>(p - base);
            return true;
        }
        if (value != 0 && value <= std::uint64_t{1} << 63) {
            out.kind = JsonKind::Signed;
            out.signed_value = value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(value);
            pos_ = static_cast<std::size_t>(p - base);
            return true;
        }
        if (value != 0) {
            return raw_number_full(out);
        }
        // "-0" is a float.
    } else if (value > (std::uint64_t{1} << 53)) {
        return raw_number_full(out);
    }
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    const double m = static_cast<double>(value) / kPow10[frac_digits];
    out.kind = JsonKind::Float;
    out.float_value = negative ? -m : m;
    pos_ = static_cast<std::size_t>(p - base);
    return true;
}

bool JsonReader::raw_number_full(JsonScalar& out)
{
    const std::size_t start = pos_;
    const std::string_view s = text_;
    bool negative = false;
    if (s[pos_] == '-') {
        negative = true;
        ++pos_;
        if (pos_ >= s.size()) {
            return fault_here(json_msg::eof_value);
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    const std::size_t int_start = pos_;
    if (s[pos_] == '0') {
        ++pos_;
        if (pos_ < s.size() && is_digit(s[pos_])) {
            return fault_next(json_msg::invalid_number);
        }
    } else if (is_digit(s[pos_])) {
        accumulate_digits(s, pos_, value, overflow);
    } else {
        return fault_next(json_msg::invalid_number);
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (pos_ < s.size() && s[pos_] == '.') {
        ++pos_;
        if (pos_ >= s.size()) {
            return fault_here(json_msg::eof_value);
        }
        if (!is_digit(s[pos_])) {
            return fault_next(json_msg::invalid_number);
        }
        frac_start = pos_;
        // The digits go on into `value`, for the exact conversion below.
        accumulate_digits(s, pos_, value, overflow);
        frac_end = pos_;
        is_float = true;
    }
    std::int64_t exponent = 0;
    if (pos_ < s.size() && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        bool exp_negative = false;
        if (pos_ < s.size() && (s[pos_] == '+' || s[pos_] == '-')) {
            exp_negative = s[pos_] == '-';
            ++pos_;
        }
        if (pos_ >= s.size()) {
            return fault_here(json_msg::eof_value);
        }
        if (!is_digit(s[pos_])) {
            return fault_next(json_msg::invalid_number);
        }
        while (pos_ < s.size() && is_digit(s[pos_])) {
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (s[pos_] - '0');
            }
            ++pos_;
        }
        if (exp_negative) {
            exponent = -exponent;
        }
        is_float = true;
    }

    if (!is_float && !overflow) {
        if (!negative) {
            out.kind = JsonKind::Unsigned;
            out.unsigned_value = value;
            return true;
        }
        if (value != 0 && value <= std::uint64_t{1} << 63) {
            out.kind = JsonKind::Signed;
            out.signed_value = value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                 : -static_cast<std::int64_t>(value);
            return true;
        }
        // "-0" and integers beyond the 64-bit ranges are floats.
    }
    out.kind = JsonKind::Float;
    // Exact when the digits fit a double's mantissa and the power of ten is itself exact: one
    // correctly rounded multiplication or division then gives the correctly rounded result.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const std::int64_t scale = exponent - static_cast<std::int64_t>(frac_end - frac_start);
    if (!overflow && value <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        double m = static_cast<double>(value);
        m = scale < 0 ? m / kPow10[-scale] : m * kPow10[scale];
        out.float_value = negative ? -m : m;
        return true;
    }
    double d = 0.0;
    const auto res = std::from_chars(s.data() + start, s.data() + pos_, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is an error. The size of the number is
        // the place of its first significant digit plus its exponent.
        std::int64_t magnitude = 0;
        bool found = false;
        for (std::size_t k = int_start; k < int_end; ++k) {
            if (s[k] != '0') {
                magnitude = static_cast<std::int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found) {
            for (std::size_t k = frac_start; k < frac_end; ++k) {
                if (s[k] != '0') {
                    magnitude = -static_cast<std::int64_t>(k - frac_start) - 1;
                    found = true;
                    break;
                }
            }
        }
        if (found && magnitude + exponent >= 0) {
            return fault_here(json_msg::number_out_of_range);
        }
        d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{}) {
        return fault_here(json_msg::invalid_number);
    }
    out.float_value = d;
    return true;
}

} // namespace quorvalin_common
