#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pelloran_tui/key_event.hpp"

namespace pelloran_tui {

// Turns the bytes a terminal in raw mode sends into key events. Esc is also the first byte of
// the sequences of arrows, function keys and the like, so an Esc byte is held back: it becomes
// the Esc key only when nothing follows it before the reader's short pause (`flush`). Complete
// sequences of other keys come out as KeyCode::other and never as Esc; an Esc before a plain
// key is Alt with that key.
class KeyDecoder {
public:
    // Decodes what it can; a trailing Esc or an unfinished sequence waits for more bytes.
    std::vector<KeyEvent> feed(std::span<const std::uint8_t> bytes);

    // True while bytes are held back waiting for the rest of a sequence.
    bool pending() const { return state_ != State::ground || utf8_needed_ > 0; }

    // Called when no byte followed in time: a lone Esc is the Esc key; an unfinished sequence
    // is dropped.
    std::vector<KeyEvent> flush();

private:
    enum class State { ground, escape, csi, ss3 };

    void ground_byte(std::uint8_t b, std::uint8_t extra_modifiers, std::vector<KeyEvent>& out);

    State state_ = State::ground;
    std::size_t sequence_length_ = 0;
    std::uint8_t pending_modifiers_ = 0;
    char32_t utf8_value_ = 0;
    std::size_t utf8_needed_ = 0;
};

} // namespace pelloran_tui
