/*
 * Feeds raw terminal bytes to a KeyDecoder and checks which key events come out and which of them
 * stop the program. A lone Esc byte may also begin a longer sequence, so feed() holds it back and
 * flush(), standing for a pause in the input, settles it. The cases therefore cover both bytes
 * that arrive together and a sequence split across two calls.
 */
#include "pelloran_tui/key_decoder.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pelloran_tui {
namespace {

// Uses a new decoder for each call, so no half-read sequence leaks from one case into the next.
// Events from the flush are appended after those from the feed, which keeps them in input order.
std::vector<KeyEvent> decode(const std::string& bytes, bool pause_after = true)
{
    KeyDecoder decoder;
    auto events = decoder.feed(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (pause_after) {
        for (const KeyEvent& e : decoder.flush()) {
            events.push_back(e);
        }
    }
    return events;
}

bool any_stop(const std::vector<KeyEvent>& events)
{
    for (const KeyEvent& e : events) {
        if (is_stop_key(e)) {
            return true;
        }
    }
    return false;
}

TEST(KeyDecoder, StopKeysAndNonStopKeys)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool stops;
    };
    // Esc directly followed by a character is that character with Alt, so Alt+q stops through its
    // q, not through an Esc. In "\x1b[A" the same first byte belongs to the arrow and must not
    // stop anything.
    const Case cases[] = {
        {"q", "q", true},
        {"Q", "Q", true},
        {"lone Esc", "\x1b", true},
        {"Ctrl+C in raw mode", "\x03", true},
        {"Alt+q", "\x1bq", true},
        {"Alt+Ctrl+C", "\x1b\x03", true},
        {"c without Control", "c", false},
        {"C without Control", "C", false},
        {"other letters", "xyz", false},
        {"Enter, Tab, Backspace", "\r\t\x7f", false},
        {"Ctrl+D", "\x04", false},
        {"arrow up", "\x1b[A", false},
        {"arrow in application mode", "\x1bOA", false},
        {"F5", "\x1b[15~", false},
        {"Shift+Tab", "\x1b[Z", false},
        {"Delete with modifiers", "\x1b[3;5~", false},
        {"two arrows", "\x1b[A\x1b[B", false},
        {"multi-byte character", "\xCE\xBC", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(any_stop(decode(c.bytes)), c.stops) << c.name;
    }
}

TEST(KeyDecoder, SequencesAreNeverTakenForEsc)
{
    // Split across reads: the sequence still decodes as one other key.
    KeyDecoder decoder;
    const std::uint8_t first[] = {0x1b};
    const std::uint8_t rest[] = {'[', '1', '5', '~'};
    // Nothing is reported yet, because the byte could still become Esc, Alt plus a key, or a
    // sequence.
    EXPECT_TRUE(decoder.feed(first).empty());
    EXPECT_TRUE(decoder.pending());
    const auto events = decoder.feed(rest);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, KeyCode::other);
    EXPECT_FALSE(decoder.pending());
    // The finished sequence must leave nothing behind that a later pause would turn into an Esc.
    EXPECT_TRUE(decoder.flush().empty());

    // An unfinished sequence at the pause is dropped, not reported as Esc.
    EXPECT_FALSE(any_stop(decode("\x1b[1;5")));
    // A sequence followed by q still sees the q.
    EXPECT_TRUE(any_stop(decode("\x1b[Aq")));
}

TEST(KeyDecoder, DecodesCharactersWithModifiers)
{
    // The literal is split before the last b because a hex escape takes every hex digit that
    // follows, and b is one. Byte 0x01 comes out as 'a' with Control, and CE BC joins into the
    // single character U+03BC.
    auto events = decode("a\x01\xCE\xBC\x1b"
                         "b");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], (KeyEvent{KeyCode::character, U'a', modifier::none, KeyKind::press}));
    EXPECT_EQ(events[1], (KeyEvent{KeyCode::character, U'a', modifier::control, KeyKind::press}));
    EXPECT_EQ(events[2], (KeyEvent{KeyCode::character, U'\u03BC', modifier::none, KeyKind::press}));
    EXPECT_EQ(events[3], (KeyEvent{KeyCode::character, U'b', modifier::alt, KeyKind::press}));

    // Esc Esc: the first stands alone.
    events = decode("\x1b\x1b");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, KeyCode::escape);
    EXPECT_EQ(events[1].code, KeyCode::escape);
}

TEST(StopKey, OnlyPressesCount)
{
    const KeyEvent q{KeyCode::character, U'q', modifier::none, KeyKind::press};
    EXPECT_TRUE(is_stop_key(q));
    for (const KeyKind kind : {KeyKind::repeat, KeyKind::release}) {
        KeyEvent k = q;
        k.kind = kind;
        EXPECT_FALSE(is_stop_key(k));
    }
    // Shift and Alt do not keep Q from stopping, but Control counts for the lowercase c only.
    EXPECT_TRUE(is_stop_key({KeyCode::character, U'Q', modifier::shift | modifier::alt, KeyKind::press}));
    EXPECT_FALSE(is_stop_key({KeyCode::character, U'C', modifier::control, KeyKind::press}));
    EXPECT_TRUE(is_stop_key({KeyCode::escape, 0, modifier::control, KeyKind::press}));
}

} // namespace
} // namespace pelloran_tui
