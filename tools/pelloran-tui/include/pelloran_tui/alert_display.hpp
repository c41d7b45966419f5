#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/config.hpp"
#include "quorvalin_common/alert_enums.hpp"

namespace pelloran_tui {

// Where the display's bytes go and what time it is. The program writes to the process's
// standard output and standard error; tests capture the bytes and fix the clock.
struct DisplayOutput {
    // Called once per frame (a bell rides at the front of the frame that follows it) and once
    // for the region reservation.
    std::function<void(std::string_view)> out;
    // Called once for the legend.
    std::function<void(std::string_view)> err;
    std::function<std::chrono::system_clock::time_point()> now;
    // The program's version text, shown in the status line.
    std::string version;
};

// Standard output and standard error (each frame with one write(2)), the system clock and the
// program's version text.
DisplayOutput standard_display_output();

// The scrolling alert table: the held rows (newest first, at most `max_alerts`) drawn as a fixed
// region of the terminal that every redraw overwrites in place.
class AlertDisplay {
public:
    // Even a terminal of several thousand lines shows fewer rows than this; it bounds the region
    // so that a huge `display_lines` cannot make a redraw endless.
    static constexpr std::size_t max_visible_alerts = 1000;

    explicit AlertDisplay(const pelloran_core::Config& config,
                          DisplayOutput output = standard_display_output());

    // The legend on standard error, then the region reserved on standard output.
    void print_legend();

    // Filters by tier, rings the bell for tier A, keeps the row first and redraws.
    void add_alert(pelloran_core::AlertRow row);

    // Marks every held row of `symbol` with the news and redraws when any matched.
    void apply_news(std::string_view symbol, std::string_view headline,
                    std::optional<std::string> time, std::span<const std::string> keywords,
                    std::optional<float> sentiment);

    void render();
    void clear();

    const std::deque<pelloran_core::AlertRow>& rows() const { return rows_; }
    // Lines of the region: one blank, the top border, the header, the body and the status line.
    std::size_t region_height() const;

private:
    std::size_t body_lines() const;
    void append_row_line(std::string& frame, const pelloran_core::AlertRow& row) const;
    void append_second_line(std::string& frame, const pelloran_core::AlertRow& row) const;
    void append_status_line(std::string& frame) const;

    std::deque<pelloran_core::AlertRow> rows_;
    std::size_t max_rows_;
    std::size_t visible_alerts_;
    bool audio_;
    pelloran_core::DisplayMode mode_;
    quorvalin_common::QualityTier min_quality_;
    DisplayOutput output_;
    std::string frame_; // kept between redraws so a frame costs no allocation
    bool bell_pending_ = false;
};

} // namespace pelloran_tui
