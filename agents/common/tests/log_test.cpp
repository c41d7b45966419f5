#include "quorvalin_common/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvalin_common::log {
namespace {

TEST(LogSanitize, EscapesControlCharacters)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc", "a\\x0ab\\x0dc"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u{9b}31m"},
        {"caf\xc3\xa9 \xe2\x88\x92", "caf\xc3\xa9 \xe2\x88\x92"},
        // What steers the bidirectional algorithm is escaped as the C1 controls are.
        {"\xe2\x80\xae"
         "LPAA",
         "\\u{202e}LPAA"},
        {"a\xe2\x81\xa6"
         "b\xe2\x81\xa9"
         "c\xe2\x80\x8e"
         "d\xe2\x80\x8f"
         "e\xd8\x9c",
         "a\\u{2066}b\\u{2069}c\\u{200e}d\\u{200f}e\\u{61c}"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
        {"\xe2\x80\x94\xe2\x80\xa9\xe2\x81\xa5\xd8\xb9", "\xe2\x80\x94\xe2\x80\xa9\xe2\x81\xa5\xd8\xb9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
    }
}

TEST(LogSanitize, CutsLongMessagesOnCharacterBoundary)
{
    std::string long_text(max_message_bytes - 1, 'a');
    long_text += "\xc3\xa9\xc3\xa9 tail";
    const std::string out = sanitize(long_text);
    // Built piece by piece: a temporary + literal here made g++ 12 report an -Warray-bounds
    // overlap inside libstdc++ in the ThreadSanitizer tree.
    std::string expected(max_message_bytes - 1, 'a');
    expected += "…[cut]";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(sanitize(std::string(max_message_bytes, 'b')), std::string(max_message_bytes, 'b'));
}

} // namespace
} // namespace quorvalin_common::log
