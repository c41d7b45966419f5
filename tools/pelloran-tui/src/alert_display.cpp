#include "pelloran_tui/alert_display.hpp"

#include <charconv>
#include <ctime>

#include <unistd.h>

#include "pelloran_tui/alert_columns.hpp"
#include "pelloran_tui/ansi.hpp"
#include "pelloran_tui/display_text.hpp"
#include "pelloran_tui/terminal.hpp"
#include "pelloran_tui/version_text.hpp"
#include "pelloran_tui/write_all.hpp"

namespace pelloran_tui {

namespace {

using pelloran_core::AlertRow;
using quorvalin_common::AlertType;
namespace style = ansi::style;
using alert_columns::box_width;

constexpr std::string_view rule = "\xE2\x94\x80";      // ─
constexpr std::string_view bar = "\xE2\x94\x82";       // │
constexpr std::string_view corner_tl = "\xE2\x94\x8C"; // ┌
constexpr std::string_view corner_tr = "\xE2\x94\x90"; // ┐
constexpr std::string_view corner_bl = "\xE2\x94\x94"; // └
constexpr std::string_view corner_br = "\xE2\x94\x98"; // ┘
// On the top border, after its first rule.
constexpr std::string_view box_title = " ALERTS ";

void append_clock(std::string& out, std::chrono::system_clock::time_point now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[16];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
    out.append(buffer, n);
}

std::string make_legend()
{
    std::string legend;
    legend += style::bold;
    legend += "Pelloran";
    legend += style::reset;
    legend += '\n';
    legend += style::dim;
    legend += "Monitoring: quorvalin.alerts.evaluated";
    legend += style::reset;
    legend += "\n\n";
    legend += style::dim;
    legend += "Alert Types:";
    legend += style::reset;
    legend += "\n  ";
    struct Entry {
        std::string_view letter;
        AlertType kind;
        std::string_view label;
    };
    static constexpr Entry entries[] = {
        {"H", AlertType::HodBreak, " HOD Break  "},
        {"L", AlertType::LodBreak, " LOD Break  "},
        {"V", AlertType::VolumeAcceleration, " Vol Accel  "},
        {"O", AlertType::OpenMomentum, " Open Mom  "},
        {"T", AlertType::TopReversal, " Top Rev  "},
        {"B", AlertType::BottomReversal, " Bot Rev  "},
        {"S", AlertType::Squeeze, " Squeeze  "},
        {"M", AlertType::MicroSqueeze, " \xCE\xBCSqueeze  "},
        {"F", AlertType::FadeEntry, " Fade  "},
        {"R", AlertType::HodReversal, " HOD Rev  "},
        {"D", AlertType::LodBounce, " LOD Bnc"},
    };
    for (const Entry& e : entries) {
        legend += alert_columns::kind_colour(e.kind);
        legend += e.letter;
        legend += style::reset;
        legend += e.label;
    }
    legend += "\n\n";
    legend += style::dim;
    legend += "Quality Tiers:";
    legend += style::reset;
    legend += "\n  ";
    legend += style::bright_green;
    legend += "A";
    legend += style::reset;
    legend += " High  ";
    legend += style::bright_yellow;
    legend += "B";
    legend += style::reset;
    legend += " Medium  ";
    legend += style::dim;
    legend += "C";
    legend += style::reset;
    legend += " Low\n\n";
    legend += style::dim;
    legend += "Columns:";
    legend += style::reset;
    legend += "\n  RS = Reverse Split Date (if recent)\n  NEWS = Breaking News Keywords\n\n";
    return legend;
}

const std::string& legend_text()
{
    static const std::string legend = make_legend();
    return legend;
}

// A line of the box: its bars around one space and the line's content.
template <typename Content>
void append_boxed(std::string& f, Content&& content)
{
    f += ansi::cursor::line_start;
    f += style::cyan;
    f += bar;
    f += style::reset;
    f += ' ';
    content(f);
    f += style::cyan;
    f += bar;
    f += style::reset;
}

std::size_t shown_rows(std::size_t display_lines)
{
    return display_lines < AlertDisplay::max_visible_alerts ? display_lines
                                                            : AlertDisplay::max_visible_alerts;
}

void forget_lines(std::string& lines)
{
    std::string().swap(lines);
}

} // namespace

DisplayOutput standard_display_output()
{
    return DisplayOutput{
        [](std::string_view bytes) { (void)write_all(STDOUT_FILENO, bytes); },
        [](std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); },
        [] { return std::chrono::system_clock::now(); },
        std::string(VERSION_TEXT),
        [] { return terminal_size_of(STDOUT_FILENO); },
        // A size read is a system call: one per frame was a good part of a busy feed's work.
        terminal::take_changes,
    };
}

// The region takes the terminal's functions out of `output` before it is kept.
AlertDisplay::AlertDisplay(const pelloran_core::Config& config, DisplayOutput output)
    : rows_(config), region_(shown_rows(config.display.display_lines),
                             config.display.display_mode == pelloran_core::DisplayMode::standard ? 2 : 1,
                             std::move(output.size), std::move(output.changes), std::move(output.busy),
                             std::move(output.steady_now)),
      standard_(config.display.display_mode == pelloran_core::DisplayMode::standard),
      output_(std::move(output))
{
}

void AlertDisplay::print_legend()
{
    output_.err(legend_text());
    output_.out(region_.reservation());
}

void AlertDisplay::pause()
{
    region_.pause();
}

void AlertDisplay::resume()
{
    region_.resume();
    output_.out(region_.reservation());
    render();
}

bool AlertDisplay::exchange_alert(AlertRow& row)
{
    const AlertRows::Added added = rows_.add(row);
    if (!added.kept) {
        return added.gone;
    }
    row_lines_.emplace_front();
    ++lined_rows_;
    while (row_lines_.size() > rows_.rows().size()) {
        row_lines_.pop_back();
    }
    if (lined_rows_ > row_lines_.size()) {
        lined_rows_ = row_lines_.size();
    }
    render();
    return added.gone;
}

void AlertDisplay::apply_news(std::string_view symbol, std::string_view headline,
                              std::optional<std::string> time, std::span<const std::string> keywords,
                              std::optional<float> sentiment)
{
    // A marked row's lines change with it: the next frame builds them again.
    if (rows_.apply_news(symbol, headline, std::move(time), keywords, sentiment,
                         [this](std::size_t index) { forget_lines(row_lines_[index]); })) {
        render();
    }
}

void AlertDisplay::append_status_line(std::string& f)
{
    // The clock text changes once a second; converting the time for every frame of a busy
    // feed is work for nothing.
    const std::time_t second = std::chrono::system_clock::to_time_t(output_.now());
    if (clock_second_ != second || clock_text_.empty()) {
        clock_second_ = second;
        clock_text_.clear();
        append_clock(clock_text_, std::chrono::system_clock::from_time_t(second));
    }
    std::string& status = status_text_;
    status.clear();
    status += ' ';
    status.append(clock_text_.data(), clock_text_.size());
    status += " - ";
    char count[24];
    status.append(count, std::to_chars(count, count + sizeof count, rows_.rows().size()).ptr);
    status += " alerts (";
    status += standard_ ? "standard" : "compact";
    status += ") - v";
    status += output_.version;
    status += " - q ";
    const std::size_t c = text::char_count(status);
    const std::size_t fill = c <= box_width ? box_width - c : 0;
    const std::size_t left = fill / 2;
    const std::size_t right = fill - left;

    f += ansi::cursor::line_start;
    f += style::cyan;
    f += corner_bl;
    text::append_repeated(f, rule, left);
    f += style::dim;
    f += status;
    f += style::cyan;
    text::append_repeated(f, rule, right);
    f += corner_br;
    f += style::reset;
}

void AlertDisplay::append_head(std::string& f, std::size_t columns)
{
    // The blank line, the top border and the column header depend on the width alone.
    if (head_columns_ != columns || head_.empty()) {
        head_columns_ = columns;
        std::string& h = head_;
        h.clear();
        h += ansi::cursor::line_start;
        h += '\n';

        std::size_t begin = h.size();
        h += ansi::cursor::line_start;
        h += style::cyan;
        h += corner_tl;
        h += rule;
        h += box_title;
        text::append_repeated(h, rule, box_width - 1 - box_title.size());
        h += corner_tr;
        h += style::reset;
        text::cut_to_width(h, begin, columns);
        h += '\n';

        begin = h.size();
        append_boxed(h, [](std::string& line) {
            line += style::dim;
            alert_columns::append_titles(line);
            line += style::reset;
        });
        text::cut_to_width(h, begin, columns);
        h += '\n';

        filler_.clear();
        filler_ += ansi::cursor::line_start;
        filler_ += style::cyan;
        filler_ += bar;
        filler_.append(box_width, ' ');
        filler_ += bar;
        filler_ += style::reset;
        text::cut_to_width(filler_, 0, columns);
        filler_ += '\n';
    }
    f += head_;
}

void AlertDisplay::append_row(std::string& f, std::size_t index, std::size_t columns)
{
    std::string& lines = row_lines_[index];
    if (lines.empty()) {
        const AlertRow& row = rows_.rows()[index];
        std::size_t begin = lines.size();
        append_boxed(lines, [&row](std::string& line) { alert_columns::append_cells(line, row); });
        text::cut_to_width(lines, begin, columns);
        lines += '\n';
        if (standard_) {
            begin = lines.size();
            append_boxed(lines, [&row](std::string& line) { alert_columns::append_second_line(line, row); });
            text::cut_to_width(lines, begin, columns);
            lines += '\n';
        }
    }
    f += lines;
}

void AlertDisplay::render()
{
    if (region_.behind()) {
        return; // drawn, with the newest state, once it has caught up
    }
    const ScreenRegion::Frame next = region_.next_frame();
    const std::size_t columns = next.size.columns;

    std::string& f = frame_;
    f.clear();
    for (std::size_t bells = rows_.take_bells(); bells > 0; --bells) {
        f += ansi::bell;
    }
    region_.append_start(f, next, legend_text());

    // No line may be wider than the terminal: a wrapped line scrolls the screen on every
    // redraw and leaves the region behind in the scrollback.
    append_head(f, columns);

    const std::size_t visible = standard_ ? next.body_lines / 2 : next.body_lines;
    const std::size_t held = rows_.rows().size();
    const std::size_t drawn = held < visible ? held : visible;
    // A row's lines depend on the row and the width alone: each is built once, when it is first
    // drawn, and again only after a news update or at another width. A busy feed then builds
    // one row per frame, not every visible one.
    if (lines_columns_ != columns) {
        lines_columns_ = columns;
        for (std::size_t i = 0; i < lined_rows_; ++i) {
            forget_lines(row_lines_[i]);
        }
        lined_rows_ = 0;
    }
    for (std::size_t i = 0; i < drawn; ++i) {
        append_row(f, i, columns);
    }
    // Rows that have scrolled out of view keep no lines.
    for (std::size_t i = drawn; i < lined_rows_; ++i) {
        forget_lines(row_lines_[i]);
    }
    lined_rows_ = drawn;
    const std::size_t written = standard_ ? drawn * 2 : drawn;
    for (std::size_t i = written; i < next.body_lines; ++i) {
        f += filler_;
    }

    const std::size_t status_begin = f.size();
    append_status_line(f);
    text::cut_to_width(f, status_begin, columns);
    f += '\n';
    region_.append_end(f, next);
    output_.out(f);
    region_.drawn(next);
}

void AlertDisplay::output_ready()
{
    if (region_.owes_frame()) {
        render();
    }
}

void AlertDisplay::clear()
{
    if (region_.paused()) {
        return; // blanked before the pause, and the terminal is not ours to write on
    }
    // From the region's first line down, whatever a resize made of its lines, everything is
    // ours; the cursor stays at the start of that line.
    std::string f(ansi::cursor::column_one);
    f += ansi::cursor::erase_below;
    output_.out(f);
}

} // namespace pelloran_tui
