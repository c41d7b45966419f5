#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pelloran_tui/terminal.hpp"

namespace pelloran_tui {

// The terminal's size in character cells.
struct TerminalSize {
    std::size_t columns = 0;
    std::size_t rows = 0;
    friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The size of the terminal `fd` refers to; none when it is no terminal or reports no width.
std::optional<TerminalSize> terminal_size_of(int fd);

// The block of terminal lines the alert table is drawn in, and what the terminal does to it: its
// size, its resizes and stops, and whether it is behind. Between frames the cursor waits at the
// start of the region's first line, the one place a terminal's reflow on a resize does not move.
class ScreenRegion {
public:
    // How long the terminal must have signalled no change before a changed terminal is redrawn.
    static constexpr std::chrono::milliseconds settle_time{250};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `rows` of `lines_per_row` lines each, below a blank line, the top border and the header and
    // above the status line. `size`, `changes` and `busy` are as `DisplayOutput` describes them;
    // `now` tells the time the settling is measured in (none: the steady clock).
    ScreenRegion(std::size_t rows, std::size_t lines_per_row,
                 std::function<std::optional<TerminalSize>()> size,
                 std::function<terminal::Changes()> changes, std::function<bool()> busy, Clock now);

    // Lines of the region at its full height.
    std::size_t height() const { return body_lines_ + 4; }

    // The terminal is behind: it is not the program's (paused), it has not taken what was written
    // before (the writer is backed up), or it is still changing. A frame now would not show what
    // it draws; the region then owes one.
    bool behind();
    // A frame was held back while the terminal was behind.
    bool owes_frame() const { return owed_; }

    // What the next frame is drawn for. After this the region's changes count as drawn.
    struct Frame {
        TerminalSize size;
        std::size_t body_lines; // those that fit the terminal
        // The screen changed under the region: everything from its first line down is redrawn,
        // and after a resize everything from the top of the screen.
        bool whole;
        bool restart;
    };
    Frame next_frame();
    // The start of a frame's bytes: from the cursor's place to the region's first line, and,
    // after a resize, the screen given up to the scrollback and `legend` drawn again at its top.
    void append_start(std::string& frame, const Frame& next, std::string_view legend) const;
    // The end of a frame's bytes: back to the region's first line.
    void append_end(std::string& frame, const Frame& next) const;
    // The frame that `next_frame` planned has gone out.
    void drawn(const Frame& frame) { drawn_size_ = frame.size; }

    // The region's lines, reserved below the cursor for the frames to come.
    std::string reservation();

    // The terminal is not the program's for a while: the region is behind until `resume`.
    void pause() { paused_ = true; }
    // The terminal is the program's again; the region must be reserved anew and drawn whole.
    void resume()
    {
        paused_ = false;
        whole_ = true;
    }
    bool paused() const { return paused_; }

private:
    // The terminal's size as it reports it now; each side as large as possible when unknown.
    TerminalSize read_size() const;
    // Brings `size_` up to date, reading the size only when it may have changed.
    void follow_terminal();
    // Changes came too recently for a frame: the terminal may still be changing.
    bool settling() const;
    // The body lines that fit a terminal of `rows` rows with the cursor line below the region:
    // a short terminal would otherwise scroll on every redraw.
    std::size_t body_lines(std::size_t rows) const;

    std::size_t body_lines_;
    std::size_t lines_per_row_;
    std::function<std::optional<TerminalSize>()> size_of_;
    std::function<terminal::Changes()> changes_of_;
    std::function<bool()> busy_;
    Clock now_;
    // The terminal's size as last read, and whether the next frame redraws the whole region
    // because the terminal changed.
    TerminalSize size_{};
    bool whole_ = false;
    // Changes signalled and not drawn yet, and when the last of them came.
    terminal::Changes changes_{};
    std::chrono::steady_clock::time_point last_change_{};
    // What the last frame (or the reservation before the first) was drawn for.
    TerminalSize drawn_size_{};
    bool paused_ = false;
    bool owed_ = false;
};

} // namespace pelloran_tui
