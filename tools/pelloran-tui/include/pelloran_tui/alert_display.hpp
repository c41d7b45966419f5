#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/config.hpp"
#include "pelloran_tui/alert_rows.hpp"
#include "pelloran_tui/screen_region.hpp"
#include "pelloran_tui/terminal.hpp"

namespace pelloran_tui {

// Where the display's bytes go, what time it is and how big the terminal is. The program writes
// to the process's standard output and standard error; tests capture the bytes, fix the clocks
// and choose the size.
struct DisplayOutput {
    // Called once per frame (a bell rides at the front of the frame that follows it) and once
    // for the region reservation.
    std::function<void(std::string_view)> out;
    // Called once for the legend.
    std::function<void(std::string_view)> err;
    std::function<std::chrono::system_clock::time_point()> now;
    // The program's version text, shown in the status line.
    std::string version;
    // None (or no function) when the size cannot be read, and the table is then drawn at its full
    // size.
    std::function<std::optional<TerminalSize>()> size{};
    // Asked before every frame: what the terminal signalled since it was last asked. After a
    // change the size is read again and, once the changes have stopped for a while, the whole
    // region redrawn: in place after a stop, from the top of the screen after a resize. None:
    // the size is read at every frame, and a frame for another size redraws the region in place.
    std::function<terminal::Changes()> changes{};
    // True while so much of earlier frames waits for the terminal to take it that a new frame
    // would only queue behind frames nobody has seen yet: a redraw then waits for
    // `AlertDisplay::output_ready`, so that it draws the newest state. None: never.
    std::function<bool()> busy{};
    // The clock the terminal's changes are timed by until they settle. None: the steady clock.
    ScreenRegion::Clock steady_now{};
};

// Standard output and standard error (each frame with one write(2), blocking: the program puts a
// `TerminalWriter` in front of them), the system clock, the program's version text and the size
// of the terminal on standard output, read again only when a signal says it changed
// (`terminal::take_changes`).
DisplayOutput standard_display_output();

// The scrolling alert table: the held rows drawn as a fixed region of the terminal that every
// redraw overwrites in place.
class AlertDisplay {
public:
    // Even a terminal of several thousand lines shows fewer rows than this; it bounds the region
    // so that a huge `display_lines` cannot make a redraw endless.
    static constexpr std::size_t max_visible_alerts = 1000;
    static constexpr std::chrono::milliseconds settle_time = ScreenRegion::settle_time;

    explicit AlertDisplay(const pelloran_core::Config& config,
                          DisplayOutput output = standard_display_output());

    // The legend on standard error, then the region reserved on standard output.
    void print_legend();

    // Filters by tier, rings the bell for tier A, keeps the row first and redraws. The row is
    // exchanged for the one that leaves the table, if one does (true): the oldest beyond the
    // bound, or this one, untouched, when its tier is filtered out. A feed's row is then moved
    // twice on its way in and nothing is allocated for it.
    bool exchange_alert(pelloran_core::AlertRow& row);
    // The same, returning the row that leaves.
    std::optional<pelloran_core::AlertRow> add_alert(pelloran_core::AlertRow&& row)
    {
        if (!exchange_alert(row)) {
            return std::nullopt;
        }
        return std::move(row);
    }
    void add_alert(const pelloran_core::AlertRow& row) { add_alert(pelloran_core::AlertRow(row)); }

    // Marks every held row of `symbol` with the news and redraws when any matched.
    void apply_news(std::string_view symbol, std::string_view headline, std::optional<std::string> time,
                    std::span<const std::string> keywords, std::optional<float> sentiment);

    void render();
    // Blanks the region (and anything below it); the cursor stays on its first line.
    void clear();

    // The output has taken every byte that waited: a redraw held back meanwhile is drawn now.
    void output_ready();

    // The terminal is not the program's for a while (stopped, or running in the background):
    // nothing is drawn or cleared; redraws are held back and bells wait.
    void pause();
    // The terminal is the program's again, the cursor wherever the shell left it: the region is
    // reserved anew there and drawn whole.
    void resume();

    const AlertRows::Held& rows() const { return rows_.rows(); }
    // Lines of the region: one blank, the top border, the header, the body and the status line.
    std::size_t region_height() const { return region_.height(); }

private:
    // The blank line, the top border and the header, cut to `columns`.
    void append_head(std::string& frame, std::size_t columns);
    // The lines of the row at `index`, cut to `columns`, each ending in LF.
    void append_row(std::string& frame, std::size_t index, std::size_t columns);
    void append_status_line(std::string& frame);

    AlertRows rows_;
    ScreenRegion region_;
    bool standard_;
    // Its terminal's functions have gone to the region.
    DisplayOutput output_;
    std::string frame_; // the last frame's buffer, kept for the next one: no allocation
    // Beside each held row, its lines as the last frame that showed it drew them (empty when
    // it was not drawn, or has changed since), all cut to `lines_columns_`. Only the first
    // `lined_rows_` rows may have lines.
    std::deque<std::string> row_lines_;
    std::size_t lines_columns_ = 0;
    std::size_t lined_rows_ = 0;
    // Texts that stay the same from frame to frame, kept with what they depend on.
    std::string head_;
    std::string filler_;
    std::size_t head_columns_ = 0;
    std::time_t clock_second_ = 0;
    std::string clock_text_;
    std::string status_text_;
};

} // namespace pelloran_tui
