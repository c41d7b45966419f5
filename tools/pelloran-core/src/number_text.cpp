#include "pelloran_core/number_text.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace pelloran_core {

std::string format_fixed(double value, int decimals)
{
    // std::to_chars rounds the exact binary value, ties to even, and never consults the
    // locale. The largest finite double has 309 integer digits.
    std::array<char, 400> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed, decimals);
    if (result.ec != std::errc{}) {
        return {};
    }
    return std::string(buffer.data(), result.ptr);
}

namespace {

std::string scaled(std::int64_t value, double divisor, int decimals, const char* suffix)
{
    std::string text = format_fixed(static_cast<double>(value) / divisor, decimals);
    text += suffix;
    return text;
}

} // namespace

// The steps are chosen on the unscaled figure, so rounding may carry a text to the next step's
// size (999,999 shows as "1000K"): traders read these as magnitudes, and the row keeps the
// exact figure beside them.
std::string format_volume(std::int64_t volume)
{
    if (volume > 999'999) {
        return scaled(volume, 1e6, 1, "M");
    }
    if (volume > 999) {
        return scaled(volume, 1e3, 0, "K");
    }
    return std::to_string(volume);
}

std::string format_shares(std::int64_t shares)
{
    if (shares > 999'999'999) {
        return scaled(shares, 1e9, 1, "B");
    }
    if (shares > 999'999) {
        return scaled(shares, 1e6, 1, "M");
    }
    if (shares > 999) {
        return scaled(shares, 1e3, 0, "K");
    }
    return std::to_string(shares);
}

std::string format_dollars(double dollars)
{
    std::string text = "$";
    if (dollars >= 1e9) {
        text += format_fixed(dollars / 1e9, 1);
        text += 'B';
    } else if (dollars >= 1e6) {
        text += format_fixed(dollars / 1e6, 0);
        text += 'M';
    } else if (dollars >= 1e3) {
        text += format_fixed(dollars / 1e3, 0);
        text += 'K';
    } else {
        text += format_fixed(dollars, 0);
    }
    return text;
}

} // namespace pelloran_core
