#pragma once

#include <cstddef>
#include <string_view>

// The invisible characters that steer the bidirectional algorithm: embeddings and overrides
// (U+202A..U+202E), isolates (U+2066..U+2069) and the marks U+200E, U+200F and U+061C. A
// terminal that applies the algorithm lets one of them in a feed's text reverse how the rest of
// the line reads, the program's own columns included; they are kept off the screen and out of
// the log's raw bytes as the other controls are.
namespace quorvalin_common::bidi {

constexpr bool is_control(char32_t c) noexcept
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

// The control whose UTF-8 form starts at `i`, with its length in bytes; {0, 0} when there is none.
struct Found {
    char32_t code;
    std::size_t length;
};

constexpr Found control_at(std::string_view s, std::size_t i) noexcept
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (i + 1 < s.size() && byte(0) == 0xD8 && byte(1) == 0x9C) {
        return {0x061C, 2};
    }
    if (i + 2 < s.size() && byte(0) == 0xE2 && (byte(1) == 0x80 || byte(1) == 0x81) && byte(2) >= 0x80 &&
        byte(2) <= 0xBF) {
        const char32_t c = 0x2000 | static_cast<char32_t>(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        if (is_control(c)) {
            return {c, 3};
        }
    }
    return {0, 0};
}

} // namespace quorvalin_common::bidi
