// The read-ahead under the WebSocket session decides from the bytes alone whether the next
// message is already whole; whatever the server sends and however it falls into reads, the
// stream must read through it exactly what it reads without it.

#include "ws_read_ahead_harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace pelloran_core::ws_session {
namespace {

using pelloran_test::ws_read_ahead::read_both;

// The two longer forms can be forced on a payload that does not need them, which is how the
// overlong lengths below are made.
enum class Length { shortest, two_bytes, eight_bytes };

// One frame as a server (or, masked, a client) writes it, its length in the form asked for.
std::string frame(unsigned opcode, bool fin, const std::string& payload, Length form = Length::shortest,
                  bool masked = false, unsigned rsv = 0)
{
    std::string out;
    // The final-fragment flag is the top bit, the reserved bits come next and the opcode fills the
    // low four: a whole text message starts with 0x81, its first fragment with 0x01.
    out += static_cast<char>((fin ? 0x80u : 0u) | rsv | opcode);
    const unsigned mask_bit = masked ? 0x80u : 0u;
    const std::uint64_t n = payload.size();
    if (form == Length::shortest) {
        // Payloads up to 125 bytes fit in the seven-bit field, whose values 126 and 127 announce a
        // longer length. So 126 and 65535 take two bytes, and 65536 takes eight.
        form = n < 126 ? Length::shortest : n < 65536 ? Length::two_bytes : Length::eight_bytes;
    }
    if (form == Length::shortest) {
        out += static_cast<char>(mask_bit | n);
    } else if (form == Length::two_bytes) {
        out += static_cast<char>(mask_bit | 126u);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127u);
        // Most significant byte first, as the protocol wants: 65536 goes out as 00 00 00 00 00 01
        // 00 00.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((n >> shift) & 0xff);
        }
    }
    std::string body = payload;
    // The key follows the length and the payload is XORed with it, repeating every four bytes: the
    // 'm' of "masked", 0x6d, becomes 0x7c with 0x11. A fixed key keeps the bytes the same in each
    // run.
    if (masked) {
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(key, 4);
        for (std::size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<char>(body[i] ^ key[i % 4]);
        }
    }
    return out + body;
}

std::string text(const std::string& payload)
{
    return frame(1, true, payload);
}

// Every offset where the stream is small; around both ends and at a stride through a large one.
std::set<std::size_t> cuts_of(std::size_t size)
{
    // Both 0 and size are included, so one of the two parts may be empty. A stream of 70139 bytes
    // gets 869 cuts: 400 at each end and 69 multiples of 997 between them.
    std::set<std::size_t> cuts;
    for (std::size_t i = 0; i <= size; ++i) {
        if (size <= 4096 || i < 400 || size - i < 400 || i % 997 == 0) {
            cuts.insert(i);
        }
    }
    return cuts;
}

// The response's own length, so that every cut through it is taken too.
constexpr std::size_t response_size = 129;

// An empty end means that the test does not pin how the reading ends, only that both readings
// agree on it. With a refusal set, that text is the whole response and no upgrade takes place.
struct Case {
    std::string name;
    std::optional<std::string> refusal;
    std::string frames;
    std::size_t messages; // what the stream reads before its end
    std::string end;      // how the reading ends, as the straight stream reports it
};

std::string x(std::size_t n)
{
    return std::string(n, 'x');
}

TEST(WsReadAhead, ReadsWhatTheStreamReadsWithoutItForEveryCut)
{
    // Above 65536, so that frames with an eight-byte length can still be read as messages.
    const std::size_t limit = 70000;
    const std::string eof = "asio.misc:2";
    const std::string closed = "boost.beast.websocket:1";
    // 0x03e8 is 1000, the code of a normal closure. The reason stands in a literal of its own
    // because the 'b' of "bye" is a hex digit and would be drawn into the escape before it.
    const std::string close_frame = frame(8, true, std::string("\x03\xe8", 2) + "bye");
    // Pings and pongs add no message to the count, so the fragments with both between them give
    // two: "one two three" and "next". The two fragments over the limit have 35001 bytes each,
    // fine alone but 70002 together. The frame cut short keeps 146 of its 200 payload bytes after
    // a four-byte header. The refusal's 16-byte body has a blank line inside, which must not pass
    // for the end of the header.
    const Case cases[] = {
        {"lengths 0, 125, 126, 127, 65535, 65536", std::nullopt,
         text("") + text(x(125)) + text(x(126)) + text(x(127)) + text(x(65535)) + text(x(65536)), 6, eof},
        {"the extended forms at their smallest", std::nullopt, text(x(126)) + frame(2, true, x(65536)), 2,
         eof},
        {"several messages in one read, then a close", std::nullopt,
         text("a") + text("bb") + text("ccc") + close_frame, 3, closed},
        {"a two-byte length that fits in seven bits", std::nullopt,
         frame(1, true, "short", Length::two_bytes), 0, ""},
        {"an eight-byte length that fits in two", std::nullopt, frame(1, true, x(300), Length::eight_bytes),
         0, ""},
        {"an eight-byte length with its top bit set", std::nullopt,
         std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "x", 0, ""},
        // Read with the header as a count, the length would wrap round to a few bytes.
        {"an eight-byte length of all ones, masked", std::nullopt,
         std::string("\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "maskmore", 0, ""},
        {"a masked server frame", std::nullopt, frame(1, true, "masked", Length::shortest, true), 0, ""},
        {"a reserved bit", std::nullopt, frame(1, true, "rsv", Length::shortest, false, 0x40), 0, ""},
        {"a reserved opcode", std::nullopt, frame(3, true, "") + text("after"), 0, ""},
        {"fragments with a ping and a pong between them", std::nullopt,
         frame(1, false, "one ") + frame(9, true, "ping") + frame(10, true, "pong") +
             frame(0, false, "two ") + frame(0, true, "three") + text("next"),
         2, eof},
        {"a close between fragments", std::nullopt, frame(1, false, "half") + close_frame, 0, closed},
        {"a continuation with nothing to continue", std::nullopt, frame(0, true, "orphan"), 0, ""},
        {"a new message inside a fragmented one", std::nullopt, frame(1, false, "half") + text("whole"), 0,
         ""},
        {"a fragmented control frame", std::nullopt, frame(9, false, "ping"), 0, ""},
        {"a control frame over 125 bytes", std::nullopt, frame(9, true, x(126)), 0, ""},
        {"a binary message", std::nullopt, frame(2, true, std::string("\x00\xff", 2)) + text("t"), 2, eof},
        {"text that is not UTF-8", std::nullopt, text("\xff\xfe") + text("after"), 0, ""},
        {"one frame over the size limit", std::nullopt, text(x(limit + 1)), 0, ""},
        {"fragments over the size limit together", std::nullopt,
         frame(1, false, x(limit / 2 + 1)) + frame(0, true, x(limit / 2 + 1)), 0, ""},
        {"a message at the size limit", std::nullopt, text(x(limit)), 1, eof},
        {"a frame cut short by the end of the stream", std::nullopt, text(x(200)).substr(0, 150), 0, eof},
        {"an upgrade refused with a body",
         std::string("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\n"
                     "no\r\n\r\nsuch key!!"),
         "", 0, ""},
        {"nothing after the upgrade", std::nullopt, "", 0, eof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = (c.refusal ? c.refusal->size() : response_size) + c.frames.size();
        // A cut at the full size delivers everything in the first part. The checks that follow pin
        // the straight reading to known results, since two readings that went wrong in the same
        // way would still agree.
        const auto whole = read_both(c.refusal, c.frames, size, limit);
        EXPECT_EQ(whole.straight.messages.size(), c.messages) << whole.straight.end;
        if (!c.end.empty()) {
            EXPECT_EQ(whole.straight.end, c.end);
        }
        if (c.refusal) {
            // The harness writes a refusal as "declined", the status and the body, so the match
            // shows that the body came through past its blank line.
            EXPECT_EQ(whole.straight.upgrade.rfind("declined 401 no\r\n\r\nsuch key!!", 0), 0u)
                << whole.straight.upgrade;
        } else {
            EXPECT_EQ(whole.straight.upgrade, "ok");
        }
        std::size_t disagreements = 0;
        for (const std::size_t cut : cuts_of(size)) {
            // Both clients are built anew for each cut, so nothing carries over from the one
            // before.
            const auto r = read_both(c.refusal, c.frames, cut, limit);
            if (!r.agree()) {
                ++disagreements;
                ADD_FAILURE() << "cut at " << cut << ": " << r.straight.messages.size() << " messages, end "
                              << r.straight.end << " / through the read-ahead "
                              << r.through_read_ahead.messages.size() << " messages, end "
                              << r.through_read_ahead.end
                              << (r.through_read_ahead.broke_a_promise ? ", a whole message was not" : "");
                // Three reports are enough to see a pattern; the break leaves only this case's
                // cuts, and the next case still runs.
                if (disagreements == 3) {
                    break;
                }
            }
        }
    }
}

} // namespace
} // namespace pelloran_core::ws_session
