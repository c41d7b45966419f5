/*
 * Turns one alert row into the coloured text of the display: the header titles, the row's cells
 * and a second line with news or company details. Titles and cells both walk the same `columns`
 * table and pad to the same widths, which keeps the header and rows aligned. A cell function
 * appends its bare text to the end of `out`, and `pad` then measures what was added and fills it
 * up. Colour sequences go in before the measured part, so they never count as width. Nothing here
 * knows the terminal's width: the display cuts the finished line.
 */
#include "pelloran_tui/alert_columns.hpp"

#include <charconv>
#include <cmath>

#include "pelloran_tui/ansi.hpp"
#include "pelloran_tui/display_text.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/utf8.hpp"

namespace pelloran_tui::alert_columns {

namespace {

using pelloran_core::AlertRow;
using quorvalin_common::AlertType;
using quorvalin_common::QualityTier;
namespace style = ansi::style;

// Evaluated while compiling, so a title that is too long stops the build. A title exactly as wide
// as its column still fits.
constexpr bool titles_fit()
{
    for (const Column& column : columns) {
        // Titles are ASCII: their size is their width.
        if (column.title.size() > column.width) {
            return false;
        }
    }
    return true;
}
static_assert(titles_fit(), "a title wider than its column shifts the header against the rows");

void append_fixed(std::string& out, double value, int decimals)
{
    // The longest double in fixed form has a sign, 309 digits and a point, so the one or two
    // decimals asked for here fit. The result's error code is not looked at: a much larger
    // `decimals` needs a larger buffer.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    out.append(buffer, result.ptr);
}

// Keeps the last two digits and a leading zero: 7 gives "07", 123 gives "23".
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

// Pads what `cell` appended after `begin` to the column's width.
void pad(std::string& out, std::size_t begin, const Column& column)
{
    // An as_is cell is not even measured: it must bring its own layout.
    if (column.align == Align::as_is) {
        return;
    }
    // Characters are counted, not bytes, so a multi-byte UTF-8 symbol takes one place.
    const std::size_t chars = text::char_count(std::string_view(out).substr(begin));
    // Text at or over the width is left whole. Returning here also keeps the unsigned subtraction
    // below from wrapping round.
    if (chars >= column.width) {
        return;
    }
    if (column.align == Align::left) {
        out.append(column.width - chars, ' ');
    } else {
        // The spaces go in at `begin`, behind any colour sequence already written: five characters
        // in a column of eight move right by three.
        out.insert(begin, column.width - chars, ' ');
    }
}

// Builds "name | sector/industry | source", with "--" for a part that is absent; a row with none
// of them gives "-- | -- | --".
std::string company_text(const AlertRow& row)
{
    constexpr std::size_t name_limit = 30;
    constexpr std::size_t trade_limit = 35;
    std::string text = row.company_name ? text::shorten(*row.company_name, name_limit) : std::string("--");
    text += " | ";
    if (row.sector && row.industry) {
        // The limit applies to the joined pair, not to each half.
        text += text::shorten(*row.sector + "/" + *row.industry, trade_limit);
    } else if (row.sector) {
        text += *row.sector;
    } else if (row.industry) {
        text += *row.industry;
    } else {
        text += "--";
    }
    text += " | ";
    text += row.data_source ? *row.data_source : std::string("--");
    // A lone sector or industry and the data source have no limit of their own; this last call is
    // what bounds them.
    return text::shorten(text, second_line_width);
}

} // namespace

// The legend takes its letter colours from here too, so it follows a change by itself. Some kinds
// share a colour, and only their letter tells them apart. The return after the switch serves a
// value outside the enumerators.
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

// The legend writes its three tier colours out by hand in alert_display.cpp, so a change here has
// to be made there as well.
std::string_view tier_colour(QualityTier tier)
{
    switch (tier) {
    case QualityTier::A: return style::bright_green;
    case QualityTier::B: return style::bright_yellow;
    case QualityTier::C: return style::dim;
    }
    return style::dim;
}

namespace colours {

// The row is unused; the parameter is there because `append_cells` calls every column's colour
// function with the row.
std::string_view dim(const AlertRow&)
{
    return style::dim;
}

std::string_view kind(const AlertRow& row)
{
    return kind_colour(row.alert_type);
}

std::string_view tier(const AlertRow& row)
{
    return tier_colour(row.tier);
}

} // namespace colours

namespace cells {

void time(std::string& out, const AlertRow& row)
{
    out += '(';
    append_clock(out, row.timestamp);
    out += ')';
}

void kind(std::string& out, const AlertRow& row)
{
    // The code is a single code point and is encoded here. `AlertRows` has already replaced
    // control codes, surrogates and out-of-range values with U+FFFD.
    quorvalin_common::utf8::append(out, row.alert_type_code);
}

void symbol(std::string& out, const AlertRow& row)
{
    out += row.symbol;
}

void price(std::string& out, const AlertRow& row)
{
    // A negative price carries its sign after the "$".
    out += '$';
    append_fixed(out, row.price, 2);
}

void move_percent(std::string& out, const AlertRow& row)
{
    // The sign is chosen apart from the digits so that a gain shows its "+"; `fabs` then prevents
    // a second minus. Zero gives "+0.00%", and -3.456 gives "-3.46%".
    out += row.move_percent >= 0 ? '+' : '-';
    append_fixed(out, std::fabs(row.move_percent), 2);
    out += '%';
}

void volume(std::string& out, const AlertRow& row)
{
    // The volume and, in parentheses, its ratio to the usual, each in a place of its own.
    constexpr std::size_t volume_width = 6;
    // Five places hold "999.9", the largest ratio printed as a number.
    constexpr std::size_t ratio_width = 5;
    text::append_right(out, row.volume_display, volume_width);
    out += '(';
    // From 999.95 on, rounding to one decimal would give "1000.0", six characters, and push the
    // closing "x)" out of place. 999.94 still prints as "999.9".
    if (row.volume_ratio >= 999.95) {
        text::append_right(out, ">999", ratio_width);
    } else {
        std::string ratio;
        append_fixed(ratio, row.volume_ratio, 1);
        text::append_right(out, ratio, ratio_width);
    }
    out += "x)";
}

void country(std::string& out, const AlertRow& row)
{
    out += row.country ? std::string_view(*row.country) : std::string_view("---");
}

void float_shares(std::string& out, const AlertRow& row)
{
    out += row.float_display ? std::string_view(*row.float_display) : std::string_view("--");
}

void reverse_split(std::string& out, const AlertRow& row)
{
    // "%m/%d" of the UTC date; nothing (blank) when there was none.
    if (row.reverse_split_date) {
        const quorvalin_common::CivilDateTime civil = row.reverse_split_date->civil();
        append_two_digits(out, civil.month);
        out += '/';
        append_two_digits(out, civil.day);
    }
}

void tier(std::string& out, const AlertRow& row)
{
    out += row.tier_display;
}

void bar_time(std::string& out, const AlertRow& row)
{
    if (row.bar_timestamp) {
        append_clock(out, *row.bar_timestamp);
    } else {
        // Eight dashes, as wide as the "HH:MM:SS" they stand in for.
        out += "--------";
    }
}

void news(std::string& out, const AlertRow& row)
{
    // Looked up in the column table while compiling, so the cut below follows a change to that
    // column's width.
    constexpr std::size_t width = column_titled("NEWS").width;
    // The flag decides: keywords on a row without it are not shown.
    if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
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
        // Three places are kept for the dots, so the result fills the column exactly: at a width
        // of 12, a longer list shows its first 9 characters and "...".
        out += text::first_chars(joined, width - 3);
        out += "...";
    } else {
        out += joined;
    }
}

} // namespace cells

void append_titles(std::string& out)
{
    for (const Column& column : columns) {
        out += column.gap;
        // Taken after the gap, which is therefore not counted as part of the title's width.
        const std::size_t begin = out.size();
        out += column.title;
        pad(out, begin, column);
    }
}

void append_cells(std::string& out, const AlertRow& row)
{
    for (const Column& column : columns) {
        out += column.gap;
        if (column.colour) {
            out += column.colour(row);
        }
        // Must come after the colour, or the escape sequence would be counted as text and the cell
        // padded too little.
        const std::size_t begin = out.size();
        column.cell(out, row);
        pad(out, begin, column);
        if (column.colour) {
            // Written after the padding, so the spaces carry the cell's colour too. It also ends
            // any colour the caller had set before the call.
            out += style::reset;
        }
    }
}

void append_second_line(std::string& out, const AlertRow& row)
{
    if (row.has_breaking_news) {
        constexpr std::string_view marker = ">> ";
        // The marker takes its share of the width, so news and company lines end at the same place
        // and the box's right bar stays straight.
        constexpr std::size_t headline_width = second_line_width - marker.size();
        out.append(second_line_indent, ' ');
        // Both bounds are inclusive, and a missing sentiment is treated like a neutral one. The
        // `f` matters: 0.7 held as a float is slightly below the double 0.7 and would fail the
        // comparison.
        if (row.news_sentiment && *row.news_sentiment >= 0.7f) {
            out += style::bright_green;
        } else if (row.news_sentiment && *row.news_sentiment <= -0.7f) {
            out += style::bright_red;
        } else {
            out += style::bright_yellow;
        }
        out += marker;
        text::append_left(out,
                          text::shorten(row.news_headline ? std::string_view(*row.news_headline)
                                                          : "Breaking news available",
                                        headline_width),
                          headline_width);
        out += style::reset;
    } else {
        out += style::dim;
        out.append(second_line_indent, ' ');
        text::append_left(out, company_text(row), second_line_width);
        out += style::reset;
    }
}

} // namespace pelloran_tui::alert_columns
