#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Strict UTF-8, the one decoder of every reader and writer of text here: no overlong forms, no
// surrogates, nothing above U+10FFFF. Inline, because the JSON reader asks it about every
// non-ASCII character of a message.
namespace quorvalin_common::utf8 {

// How far the sequence starting at some byte is well-formed.
struct Scan {
    std::size_t length; // the length its lead byte announces (1 to 4), 0 for a byte no sequence starts with
    std::size_t good;   // how many of its bytes are well-formed from the lead on (1 to length)
    bool cut;           // the text ends before the sequence does, what is there being well-formed
};

constexpr Scan scan(std::string_view s, std::size_t i) noexcept
{
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
        return {1, 1, false};
    }
    std::size_t length = 0;
    unsigned char lo = 0x80; // the range of the second byte, narrowed where the lead allows
    unsigned char hi = 0xbf; // overlong forms, surrogates or code points above U+10FFFF
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        lo = lead == 0xe0 ? 0xa0 : 0x80;
        hi = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        lo = lead == 0xf0 ? 0x90 : 0x80;
        hi = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {0, 0, false};
    }
    std::size_t good = 1;
    for (; good < length; ++good) {
        if (i + good >= s.size()) {
            return {length, good, true};
        }
        const auto b = static_cast<unsigned char>(s[i + good]);
        if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) {
            break;
        }
    }
    return {length, good, false};
}

// What `sequence_length` answers when the text ends inside a sequence well-formed so far.
inline constexpr std::size_t cut = static_cast<std::size_t>(-1);

// The length of the well-formed sequence at `i` (1 to 4), 0 when it is malformed, `cut` when
// the text ends inside it.
constexpr std::size_t sequence_length(std::string_view s, std::size_t i) noexcept
{
    const Scan at = scan(s, i);
    if (at.cut) {
        return cut;
    }
    return at.length != 0 && at.good == at.length ? at.length : 0;
}

// Whether the whole text is well-formed; a sequence cut off at its end is not.
constexpr bool valid(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(text, i);
        if (n == 0 || n == cut) {
            return false;
        }
        i += n;
    }
    return true;
}

// Appends the encoding of `c`, a Unicode scalar value.
inline void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

} // namespace quorvalin_common::utf8
