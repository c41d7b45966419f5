#include "pelloran_tui/alert_display.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <sys/ioctl.h>
#include <unistd.h>

#include "pelloran_core/feed_text.hpp"
#include "pelloran_tui/ansi.hpp"
#include "pelloran_tui/display_text.hpp"
#include "pelloran_tui/terminal.hpp"
#include "pelloran_tui/version_text.hpp"
#include "pelloran_tui/write_all.hpp"
#include "quorvalin_common/bidi_controls.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/utf8.hpp"

namespace pelloran_tui {

namespace {

using pelloran_core::AlertRow;
using quorvalin_common::AlertType;
using quorvalin_common::QualityTier;
namespace style = ansi::style;

constexpr std::string_view rule = "\xE2\x94\x80";      // ─
constexpr std::string_view bar = "\xE2\x94\x82";       // │
constexpr std::string_view corner_tl = "\xE2\x94\x8C"; // ┌
constexpr std::string_view corner_tr = "\xE2\x94\x90"; // ┐
constexpr std::string_view corner_bl = "\xE2\x94\x94"; // └
constexpr std::string_view corner_br = "\xE2\x94\x98"; // ┘
constexpr std::size_t box_content = 100;
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

std::string_view kind_colour(AlertType type)
{
    switch (type) {
    case AlertType::HodBreak: return style::bright_green;
    case AlertType::LodBreak: return style::bright_red;
    case AlertType::VolumeAcceleration: return style::bright_blue;
    case AlertType::TopReversal: return style::bright_magenta;
    case AlertType::BottomReversal: return style::cyan;
    case AlertType::Squeeze: return style::bright_yellow;
    case AlertType::MicroSqueeze: return style::bright_yellow;
    case AlertType::OpenMomentum: return style::bright_cyan;
    case AlertType::FadeEntry: return style::bright_red;
    case AlertType::HodReversal: return style::bright_magenta;
    case AlertType::LodBounce: return style::cyan;
    }
    return style::reset;
}

std::string_view tier_colour(QualityTier tier)
{
    switch (tier) {
    case QualityTier::A: return style::bright_green;
    case QualityTier::B: return style::bright_yellow;
    case QualityTier::C: return style::dim;
    }
    return style::dim;
}

void append_fixed(std::string& out, double value, int decimals)
{
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

std::string fixed(double value, int decimals)
{
    std::string s;
    append_fixed(s, value, decimals);
    return s;
}

std::size_t saturating_add(std::size_t a, std::size_t b)
{
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

void append_clock(std::string& out, std::chrono::system_clock::time_point now)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buffer[16];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
    out.append(buffer, n);
}

// Printable ASCII within the bound, as nearly every text a feed sends is: nothing to change.
bool plainly_visible(std::string_view s)
{
    if (s.size() > pelloran_core::max_feed_text_chars) {
        return false;
    }
    for (const char c : s) {
        if (static_cast<unsigned char>(c - 0x20) >= 0x5F) {
            return false;
        }
    }
    return true;
}

// Every text a feed sent is made harmless once, when it enters the display, within the same
// bound as the row builders keep (whoever built the row).
void make_visible(std::string& s)
{
    if (!plainly_visible(s)) {
        s = text::make_visible(pelloran_core::feed_text_prefix(s));
    }
}
void make_visible(std::optional<std::string>& s)
{
    if (s) {
        make_visible(*s);
    }
}
void make_visible(std::vector<std::string>& list)
{
    if (list.size() > pelloran_core::max_feed_list_items) {
        list.resize(pelloran_core::max_feed_list_items);
    }
    for (std::string& s : list) {
        make_visible(s);
    }
}

void make_row_visible(AlertRow& row)
{
    make_visible(row.symbol);
    const char32_t code = row.alert_type_code;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0xD800 && code <= 0xDFFF) ||
        code > 0x10FFFF || quorvalin_common::bidi::is_control(code)) {
        row.alert_type_code = U'\uFFFD';
    }
    make_visible(row.volume_display);
    make_visible(row.tier_display);
    make_visible(row.country);
    make_visible(row.float_display);
    make_visible(row.company_name);
    make_visible(row.sector);
    make_visible(row.industry);
    make_visible(row.data_source);
    make_visible(row.breaking_news_keywords);
    make_visible(row.news_headline);
}

void append_two_digits(std::string& out, unsigned value)
{
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
}

// "%H:%M:%S" in the offset the row carries.
void append_clock(std::string& out, const quorvalin_common::LocalDateTime& time)
{
    append_two_digits(out, time.local.hour);
    out += ':';
    append_two_digits(out, time.local.minute);
    out += ':';
    append_two_digits(out, time.local.second);
}

// "%m/%d" of the UTC date.
void append_month_day(std::string& out, const quorvalin_common::UtcDateTime& date)
{
    const quorvalin_common::CivilDateTime civil = date.civil();
    append_two_digits(out, civil.month);
    out += '/';
    append_two_digits(out, civil.day);
}

void append_news_text(std::string& out, const AlertRow& row)
{
    constexpr std::size_t width = 12;
    if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
        out.append(width, ' ');
        return;
    }
    std::string joined;
    for (std::size_t i = 0; i < row.breaking_news_keywords.size(); ++i) {
        if (i > 0) {
            joined += ',';
        }
        joined += row.breaking_news_keywords[i];
        if (text::char_count(joined) > width) {
            break; // only its first characters show
        }
    }
    if (text::char_count(joined) > width) {
        joined = std::string(text::first_chars(joined, 9)) + "...";
    }
    text::append_left(out, text::first_chars(joined, width), width);
}

std::string company_text(const AlertRow& row)
{
    std::string text = row.company_name ? text::shorten(*row.company_name, 30) : std::string("--");
    text += " | ";
    if (row.sector && row.industry) {
        text += text::shorten(*row.sector + "/" + *row.industry, 35);
    } else if (row.sector) {
        text += *row.sector;
    } else if (row.industry) {
        text += *row.industry;
    } else {
        text += "--";
    }
    text += " | ";
    text += row.data_source ? *row.data_source : std::string("--");
    return text::shorten(text, 85);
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

std::optional<TerminalSize> terminal_size_of(int fd)
{
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
        return std::nullopt;
    }
    return TerminalSize{ws.ws_col, ws.ws_row == 0 ? unbounded : ws.ws_row};
}

AlertDisplay::AlertDisplay(const pelloran_core::Config& config, DisplayOutput output)
    : max_rows_(config.display.max_alerts), visible_alerts_(config.display.display_lines),
      audio_(config.display.audio_alerts), mode_(config.display.display_mode),
      min_quality_(pelloran_core::parse_tier(config)), output_(std::move(output))
{
    // A deque grows as rows arrive, so a huge `max_alerts` reserves nothing up front.
    size_ = terminal_size();
    drawn_size_ = size_;
}

void AlertDisplay::follow_terminal()
{
    if (!output_.changes) {
        size_ = terminal_size();
        return;
    }
    const terminal::Changes changes = output_.changes();
    if (!changes.any()) {
        return;
    }
    size_ = terminal_size();
    changes_.resized = changes_.resized || changes.resized;
    changes_.shown_again = changes_.shown_again || changes.shown_again;
    last_change_ = std::chrono::steady_clock::now();
}

bool AlertDisplay::settling() const
{
    return changes_.any() && std::chrono::steady_clock::now() - last_change_ < settle_time;
}

void AlertDisplay::append_restart(std::string& f)
{
    // Everything on the screen goes up into the scrollback, and the legend and the region are
    // drawn afresh from the top of the screen, the one place no reflow moves.
    f += "\x1b[";
    f += std::to_string(size_.rows);
    f += ";1H";
    f.append(size_.rows, '\n');
    f += ansi::cursor::home;
    const std::string legend = legend_text();
    std::size_t start = 0;
    for (std::size_t end = legend.find('\n'); end != std::string::npos; end = legend.find('\n', start)) {
        const std::size_t begin = f.size();
        f += ansi::cursor::line_start;
        f.append(legend, start, end - start);
        text::cut_to_width(f, begin, size_.columns);
        f += '\n';
        start = end + 1;
    }
}

TerminalSize AlertDisplay::terminal_size() const
{
    std::optional<TerminalSize> size;
    if (output_.size) {
        size = output_.size();
    }
    if (!size || size->columns == 0) {
        return TerminalSize{unbounded, unbounded};
    }
    return TerminalSize{size->columns, size->rows == 0 ? unbounded : size->rows};
}

std::size_t AlertDisplay::body_lines() const
{
    const std::size_t visible = visible_alerts_ < max_visible_alerts ? visible_alerts_ : max_visible_alerts;
    return mode_ == pelloran_core::DisplayMode::standard ? visible * 2 : visible;
}

std::size_t AlertDisplay::body_lines(std::size_t rows) const
{
    const std::size_t body = body_lines();
    // Four fixed lines and the cursor's line below the region.
    const std::size_t room = rows > 5 ? rows - 5 : 0;
    if (body <= room) {
        return body;
    }
    return mode_ == pelloran_core::DisplayMode::standard ? room - room % 2 : room;
}

std::size_t AlertDisplay::region_height() const
{
    return saturating_add(body_lines(), 4);
}

std::string AlertDisplay::legend_text()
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
        legend += kind_colour(e.kind);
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

void AlertDisplay::print_legend()
{
    output_.err(legend_text());
    reserve_region();
}

void AlertDisplay::reserve_region()
{
    follow_terminal();
    drawn_size_ = size_;
    // The region's lines and the line below it, scrolled into view as needed; then the cursor
    // goes to the region's first line, where it waits between frames.
    const std::size_t height = saturating_add(body_lines(drawn_size_.rows), 4);
    std::string lines(height, '\n');
    ansi::cursor::append_up(lines, height);
    output_.out(lines);
}

void AlertDisplay::pause()
{
    paused_ = true;
}

void AlertDisplay::resume()
{
    paused_ = false;
    reserve_region();
    whole_ = true;
    render();
}

void AlertDisplay::add_alert(AlertRow row)
{
    // A lower tier number is the higher tier.
    if (static_cast<int>(row.tier) > static_cast<int>(min_quality_)) {
        return;
    }
    // The bell goes out first, in the same write as the redraw that follows it.
    if (audio_ && row.tier == QualityTier::A) {
        ++bells_pending_;
    }
    make_row_visible(row);
    rows_.push_front(std::move(row));
    row_lines_.emplace_front();
    ++lined_rows_;
    while (rows_.size() > max_rows_) {
        rows_.pop_back();
        row_lines_.pop_back();
    }
    if (lined_rows_ > rows_.size()) {
        lined_rows_ = rows_.size();
    }
    render();
}

void AlertDisplay::apply_news(std::string_view symbol, std::string_view headline,
                              std::optional<std::string> time, std::span<const std::string> keywords,
                              std::optional<float> sentiment)
{
    bool matched = false;
    // Held symbols were made visible on the way in; compare in the same form.
    const std::string wanted = text::make_visible(pelloran_core::feed_text_prefix(symbol));
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        AlertRow& row = rows_[index];
        if (row.symbol != wanted) {
            continue;
        }
        matched = true;
        // The row's lines change with it: the next frame builds them again.
        forget_lines(row_lines_[index]);
        row.has_breaking_news = true;
        row.news_headline = text::make_visible(pelloran_core::feed_text_prefix(headline));
        row.latest_news_ts = time;
        row.breaking_news_keywords.clear();
        for (std::size_t i = 0; i < keywords.size() && i < pelloran_core::max_feed_list_items; ++i) {
            row.breaking_news_keywords.emplace_back(pelloran_core::feed_text_prefix(keywords[i]));
        }
        make_visible(row.breaking_news_keywords);
        if (sentiment) {
            row.news_sentiment = sentiment;
        }
    }
    if (matched) {
        render();
    }
}

void AlertDisplay::append_row_line(std::string& f, const AlertRow& row) const
{
    f += ansi::cursor::line_start;
    f += style::cyan;
    f += bar;
    f += style::reset;
    f += ' ';

    f += style::dim;
    f += '(';
    append_clock(f, row.timestamp);
    f += ')';
    f += style::reset;

    f += "  ";
    f += kind_colour(row.alert_type);
    quorvalin_common::utf8::append(f, row.alert_type_code);
    f += style::reset;

    f += ' ';
    f += tier_colour(row.tier);
    text::append_left(f, row.symbol, 6);
    f += style::reset;

    std::string price = "$";
    append_fixed(price, row.price, 2);
    f += ' ';
    text::append_right(f, price, 8);

    std::string move = row.move_percent >= 0 ? "+" : "-";
    append_fixed(move, std::fabs(row.move_percent), 2);
    move += '%';
    f += ' ';
    text::append_right(f, move, 8);

    std::string volume;
    text::append_right(volume, row.volume_display, 6);
    volume += '(';
    text::append_right(volume, row.volume_ratio >= 999.95 ? std::string(">999") : fixed(row.volume_ratio, 1),
                       5);
    volume += "x)";
    f += ' ';
    text::append_right(f, volume, 14);

    f += ' ';
    text::append_right(f, row.country ? std::string_view(*row.country) : std::string_view("---"), 3);
    f += ' ';
    text::append_right(f, row.float_display ? std::string_view(*row.float_display) : std::string_view("--"),
                       11);

    f += ' ';
    if (row.reverse_split_date) {
        append_month_day(f, *row.reverse_split_date);
    } else {
        f.append(5, ' ');
    }

    f += ' ';
    f += tier_colour(row.tier);
    f += row.tier_display;
    f += style::reset;

    f += ' ';
    f += style::dim;
    if (row.bar_timestamp) {
        append_clock(f, *row.bar_timestamp);
    } else {
        f += "--------";
    }
    f += style::reset;

    f += ' ';
    append_news_text(f, row);

    f += style::cyan;
    f += bar;
    f += style::reset;
}

void AlertDisplay::append_second_line(std::string& f, const AlertRow& row) const
{
    f += ansi::cursor::line_start;
    f += style::cyan;
    f += bar;
    f += style::reset;
    f += ' ';
    if (row.has_breaking_news) {
        f.append(14, ' ');
        if (row.news_sentiment && *row.news_sentiment >= 0.7f) {
            f += style::bright_green;
        } else if (row.news_sentiment && *row.news_sentiment <= -0.7f) {
            f += style::bright_red;
        } else {
            f += style::bright_yellow;
        }
        f += ">> ";
        text::append_left(f,
                          text::shorten(row.news_headline ? std::string_view(*row.news_headline)
                                                          : "Breaking news available",
                                        82),
                          82);
        f += style::reset;
    } else {
        f += style::dim;
        f.append(14, ' ');
        text::append_left(f, company_text(row), 85);
        f += style::reset;
    }
    f += style::cyan;
    f += bar;
    f += style::reset;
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
    status.append(count, std::to_chars(count, count + sizeof count, rows_.size()).ptr);
    status += " alerts (";
    status += mode_ == pelloran_core::DisplayMode::standard ? "standard" : "compact";
    status += ") - v";
    status += output_.version;
    status += " - q ";
    const std::size_t c = text::char_count(status);
    const std::size_t fill = c <= box_content ? box_content - c : 0;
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

void AlertDisplay::forget_lines(std::string& lines)
{
    std::string().swap(lines);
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
        h += " ALERTS ";
        text::append_repeated(h, rule, 91);
        h += corner_tr;
        h += style::reset;
        text::cut_to_width(h, begin, columns);
        h += '\n';

        begin = h.size();
        h += ansi::cursor::line_start;
        h += style::cyan;
        h += bar;
        h += style::reset;
        h += ' ';
        h += style::dim;
        h += "(ALRT)      T ";
        text::append_left(h, "SYMBOL", 6);
        h += ' ';
        text::append_right(h, "PRICE", 8);
        h += ' ';
        text::append_right(h, "MOVE%", 8);
        h += ' ';
        text::append_right(h, "VOLUME", 14);
        h += ' ';
        text::append_right(h, "CTY", 3);
        h += ' ';
        text::append_right(h, "FLOAT", 11);
        h += ' ';
        text::append_right(h, "RS", 5);
        h += " T ";
        text::append_right(h, "BARTIME", 8);
        h += ' ';
        text::append_left(h, "NEWS", 12);
        h += style::reset;
        h += style::cyan;
        h += bar;
        h += style::reset;
        text::cut_to_width(h, begin, columns);
        h += '\n';

        filler_.clear();
        filler_ += ansi::cursor::line_start;
        filler_ += style::cyan;
        filler_ += bar;
        filler_.append(box_content, ' ');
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
        const AlertRow& row = rows_[index];
        std::size_t begin = lines.size();
        append_row_line(lines, row);
        text::cut_to_width(lines, begin, columns);
        lines += '\n';
        if (mode_ == pelloran_core::DisplayMode::standard) {
            begin = lines.size();
            append_second_line(lines, row);
            text::cut_to_width(lines, begin, columns);
            lines += '\n';
        }
    }
    f += lines;
}

void AlertDisplay::render()
{
    if (paused_ || (output_.busy && output_.busy())) {
        // The terminal is not ours, or it has not taken the last frame yet (a new one would only
        // wait behind it): the newest state is drawn once it can be.
        redraw_held_ = true;
        return;
    }
    redraw_held_ = false;
    follow_terminal();
    if (settling()) {
        // The terminal is still changing (a window being dragged sends a storm of resizes):
        // a frame now would meet the next resize on its way. The redraw waits until the
        // changes have stopped for a while; the next tick or row draws it.
        redraw_held_ = true;
        return;
    }
    const TerminalSize size = size_;
    // Between frames the cursor waits at the start of the region's first line. A terminal that
    // reflows its lines when resized keeps the cursor at the start of its line, so that is where
    // the region begins whatever the new width made of the lines below: no count of the rows
    // they take now, which nothing can know for sure. After a change, everything from there
    // down is erased.
    const bool whole = whole_ || size != drawn_size_ || changes_.any();
    // After a resize, the widths the terminal passed through and reflowed the region at are
    // beyond knowing (a dragged window signals only some of them): a line split at one of them
    // may have pushed the region's first line out of view and put the cursor elsewhere, or met a
    // frame on its way. Only the top of the screen is sure to be where it was.
    const bool restart = changes_.resized && size.rows != unbounded && size.columns != unbounded;
    changes_ = {};
    whole_ = false;

    std::string& f = frame_;
    f.clear();
    for (; bells_pending_ > 0; --bells_pending_) {
        f += ansi::bell;
    }
    // Without automatic wrapping each line takes one row even in a terminal narrower than the
    // width the frame was cut for, so the way back up to the first line is exact.
    f += ansi::mode::no_autowrap;
    if (restart) {
        append_restart(f);
    } else if (whole) {
        f += ansi::cursor::column_one;
        f += ansi::cursor::erase_below;
    }

    // No line may be wider than the terminal: a wrapped line scrolls the screen on every
    // redraw and leaves the region behind in the scrollback.
    append_head(f, size.columns);

    const bool standard = mode_ == pelloran_core::DisplayMode::standard;
    const std::size_t body = body_lines(size.rows);
    const std::size_t visible = standard ? body / 2 : body;
    const std::size_t drawn = rows_.size() < visible ? rows_.size() : visible;
    // A row's lines depend on the row and the width alone: each is built once, when it is first
    // drawn, and again only after a news update or at another width. A busy feed then builds
    // one row per frame, not every visible one.
    if (lines_columns_ != size.columns) {
        lines_columns_ = size.columns;
        for (std::size_t i = 0; i < lined_rows_; ++i) {
            forget_lines(row_lines_[i]);
        }
        lined_rows_ = 0;
    }
    for (std::size_t i = 0; i < drawn; ++i) {
        append_row(f, i, size.columns);
    }
    // Rows that have scrolled out of view keep no lines.
    for (std::size_t i = drawn; i < lined_rows_; ++i) {
        forget_lines(row_lines_[i]);
    }
    lined_rows_ = drawn;
    const std::size_t written = standard ? drawn * 2 : drawn;
    for (std::size_t i = written; i < body; ++i) {
        f += filler_;
    }

    const std::size_t status_begin = f.size();
    append_status_line(f);
    text::cut_to_width(f, status_begin, size.columns);
    f += '\n';
    ansi::cursor::append_up(f, body + 4);
    f += ansi::cursor::column_one;
    f += ansi::mode::autowrap;
    output_.out(f);
    drawn_size_ = size;
}

void AlertDisplay::output_ready()
{
    if (redraw_held_) {
        render();
    }
}

void AlertDisplay::clear()
{
    if (paused_) {
        return; // blanked before the pause, and the terminal is not ours to write on
    }
    // From the region's first line down, whatever a resize made of its lines, everything is
    // ours; the cursor stays at the start of that line.
    std::string f(ansi::cursor::column_one);
    f += ansi::cursor::erase_below;
    output_.out(f);
}

} // namespace pelloran_tui
