#include "pelloran_tui/key_decoder.hpp"

namespace pelloran_tui {

namespace {

constexpr std::uint8_t esc = 0x1B;
// A CSI sequence longer than this is garbage, not a key: drop it instead of buffering forever.
constexpr std::size_t max_sequence_length = 32;

KeyEvent character(char32_t c, std::uint8_t modifiers)
{
    return KeyEvent{KeyCode::character, c, modifiers, KeyKind::press};
}

KeyEvent special(KeyCode code, std::uint8_t modifiers)
{
    return KeyEvent{code, 0, modifiers, KeyKind::press};
}

} // namespace

void KeyDecoder::ground_byte(std::uint8_t b, std::uint8_t extra, std::vector<KeyEvent>& out)
{
    if (utf8_needed_ > 0) {
        if ((b & 0xC0) == 0x80) {
            utf8_value_ = (utf8_value_ << 6) | (b & 0x3F);
            if (--utf8_needed_ == 0) {
                out.push_back(character(utf8_value_, pending_modifiers_));
                pending_modifiers_ = 0;
            }
            return;
        }
        utf8_needed_ = 0; // a broken character is dropped; this byte starts afresh
        pending_modifiers_ = 0;
    }
    switch (b) {
    case 0x09: out.push_back(special(KeyCode::tab, extra)); return;
    case 0x0A:
    case 0x0D: out.push_back(special(KeyCode::enter, extra)); return;
    case 0x08:
    case 0x7F: out.push_back(special(KeyCode::backspace, extra)); return;
    case 0x00: out.push_back(character(U' ', extra | modifier::control)); return;
    default: break;
    }
    if (b >= 0x01 && b <= 0x1A) {
        // Ctrl+letter: raw mode delivers Ctrl+C as 0x03 instead of a signal.
        out.push_back(character(static_cast<char32_t>(U'a' + (b - 1)), extra | modifier::control));
    } else if (b >= 0x1C && b <= 0x1F) {
        out.push_back(character(static_cast<char32_t>(U'4' + (b - 0x1C)), extra | modifier::control));
    } else if (b < 0x80) {
        out.push_back(character(b, extra));
    } else if (b >= 0xC2 && b <= 0xDF) {
        utf8_value_ = b & 0x1F;
        utf8_needed_ = 1;
        pending_modifiers_ = extra;
    } else if (b >= 0xE0 && b <= 0xEF) {
        utf8_value_ = b & 0x0F;
        utf8_needed_ = 2;
        pending_modifiers_ = extra;
    } else if (b >= 0xF0 && b <= 0xF4) {
        utf8_value_ = b & 0x07;
        utf8_needed_ = 3;
        pending_modifiers_ = extra;
    }
    // Other bytes are not the start of any key: ignored.
}

std::vector<KeyEvent> KeyDecoder::feed(std::span<const std::uint8_t> bytes)
{
    std::vector<KeyEvent> out;
    for (const std::uint8_t b : bytes) {
        switch (state_) {
        case State::ground:
            if (b == esc && utf8_needed_ == 0) {
                state_ = State::escape;
            } else {
                ground_byte(b, 0, out);
            }
            break;
        case State::escape:
            if (b == '[') {
                state_ = State::csi;
                sequence_length_ = 0;
            } else if (b == 'O') {
                state_ = State::ss3;
            } else if (b == esc) {
                // Esc Esc: the first one stood alone; the second may start a sequence.
                out.push_back(special(KeyCode::escape, 0));
            } else {
                state_ = State::ground;
                ground_byte(b, modifier::alt, out);
            }
            break;
        case State::csi:
            if (b >= 0x40 && b <= 0x7E) {
                state_ = State::ground;
                out.push_back(special(KeyCode::other, 0));
            } else if (b >= 0x20 && b <= 0x3F && ++sequence_length_ <= max_sequence_length) {
                // parameter and intermediate bytes
            } else {
                // Not a valid sequence: drop what was collected and read this byte afresh.
                state_ = State::ground;
                if (b == esc) {
                    state_ = State::escape;
                } else if (b < 0x20 || b >= 0x80) {
                    ground_byte(b, 0, out);
                }
            }
            break;
        case State::ss3:
            state_ = State::ground;
            if (b >= 0x40 && b <= 0x7E) {
                out.push_back(special(KeyCode::other, 0));
            } else if (b == esc) {
                state_ = State::escape;
            } else {
                ground_byte(b, 0, out);
            }
            break;
        }
    }
    return out;
}

std::vector<KeyEvent> KeyDecoder::flush()
{
    std::vector<KeyEvent> out;
    if (state_ == State::escape) {
        out.push_back(special(KeyCode::escape, 0));
    } else if (state_ == State::ss3) {
        // Esc O with nothing after it: Alt+Shift+o, which is no stop key either way.
        out.push_back(character(U'O', modifier::alt));
    }
    state_ = State::ground;
    utf8_needed_ = 0;
    pending_modifiers_ = 0;
    return out;
}

} // namespace pelloran_tui
