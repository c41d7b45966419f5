#pragma once

#include <cstdint>

namespace pelloran_tui {

enum class KeyCode { character, escape, enter, tab, backspace, other };
enum class KeyKind { press, repeat, release };

namespace modifier {
inline constexpr std::uint8_t none = 0;
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t control = 2;
inline constexpr std::uint8_t alt = 4;
} // namespace modifier

// One key as the terminal reported it. `character` is set for KeyCode::character only.
struct KeyEvent {
    KeyCode code = KeyCode::other;
    char32_t character = 0;
    std::uint8_t modifiers = modifier::none;
    KeyKind kind = KeyKind::press;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Esc, q, Q (whatever else is held) and Ctrl+C stop the program; only presses count.
inline bool is_stop_key(const KeyEvent& key)
{
    if (key.kind != KeyKind::press) {
        return false;
    }
    if (key.code == KeyCode::escape) {
        return true;
    }
    if (key.code != KeyCode::character) {
        return false;
    }
    if (key.character == U'q' || key.character == U'Q') {
        return true;
    }
    return key.character == U'c' && (key.modifiers & modifier::control) != 0;
}

} // namespace pelloran_tui
