#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pelloran_core/alert_row.hpp"
#include "quorvalin_common/alert_enums.hpp"

// The alert table's layout. The row line, the column header, the box around them and a row's
// second line all take their widths from the one table of columns below: a column changed or
// added there moves every line with it.
namespace pelloran_tui::alert_columns {

enum class Align {
    left,
    right,
    // The feed's text as it came, neither padded nor cut; only the title is set in the width.
    as_is,
};

// Appends the row's text for a column, not yet padded to its width.
using Cell = void (*)(std::string& out, const pelloran_core::AlertRow& row);
// The colour of the row's text for a column, its padding included.
using CellColour = std::string_view (*)(const pelloran_core::AlertRow& row);

struct Column {
    std::string_view title;
    std::size_t width;
    Align align;
    // What separates the column from the one before it.
    std::string_view gap;
    Cell cell;
    // None: the text takes the line's own colour.
    CellColour colour = nullptr;
};

namespace cells {
void time(std::string& out, const pelloran_core::AlertRow& row);
void kind(std::string& out, const pelloran_core::AlertRow& row);
void symbol(std::string& out, const pelloran_core::AlertRow& row);
void price(std::string& out, const pelloran_core::AlertRow& row);
void move_percent(std::string& out, const pelloran_core::AlertRow& row);
void volume(std::string& out, const pelloran_core::AlertRow& row);
void country(std::string& out, const pelloran_core::AlertRow& row);
void float_shares(std::string& out, const pelloran_core::AlertRow& row);
void reverse_split(std::string& out, const pelloran_core::AlertRow& row);
void tier(std::string& out, const pelloran_core::AlertRow& row);
void bar_time(std::string& out, const pelloran_core::AlertRow& row);
void news(std::string& out, const pelloran_core::AlertRow& row);
} // namespace cells

namespace colours {
std::string_view dim(const pelloran_core::AlertRow& row);
std::string_view kind(const pelloran_core::AlertRow& row);
std::string_view tier(const pelloran_core::AlertRow& row);
} // namespace colours

inline constexpr std::array<Column, 12> columns{{
    {"(ALRT)", 10, Align::left, "", cells::time, colours::dim},
    {"T", 1, Align::left, "  ", cells::kind, colours::kind},
    {"SYMBOL", 6, Align::left, " ", cells::symbol, colours::tier},
    {"PRICE", 8, Align::right, " ", cells::price},
    {"MOVE%", 8, Align::right, " ", cells::move_percent},
    {"VOLUME", 14, Align::right, " ", cells::volume},
    {"CTY", 3, Align::right, " ", cells::country},
    {"FLOAT", 11, Align::right, " ", cells::float_shares},
    {"RS", 5, Align::right, " ", cells::reverse_split},
    {"T", 1, Align::as_is, " ", cells::tier, colours::tier},
    {"BARTIME", 8, Align::right, " ", cells::bar_time, colours::dim},
    {"NEWS", 12, Align::left, " ", cells::news},
}};

// The row line from its first column to the end of its last, when every text fits its column.
constexpr std::size_t columns_width()
{
    std::size_t width = 0;
    for (const Column& column : columns) {
        width += column.gap.size() + column.width;
    }
    return width;
}

// The column of `title`; a title no column has does not compile where a constant is asked for.
constexpr const Column& column_titled(std::string_view title)
{
    for (const Column& column : columns) {
        if (column.title == title) {
            return column;
        }
    }
    throw "no column of that title";
}

// Where the column of `title` starts in the row line.
constexpr std::size_t start_of(std::string_view title)
{
    std::size_t start = 0;
    for (const Column& column : columns) {
        start += column.gap.size();
        if (column.title == title) {
            return start;
        }
        start += column.width;
    }
    throw "no column of that title";
}

inline constexpr std::size_t line_width = columns_width();
// Between the box's bars: one space, then the columns.
inline constexpr std::size_t box_width = 1 + line_width;
// A row's second line starts under its symbol and ends where the row line does.
inline constexpr std::size_t second_line_indent = start_of("SYMBOL");
inline constexpr std::size_t second_line_width = line_width - second_line_indent;

// The colour of an alert kind: its letter in the rows and in the legend.
std::string_view kind_colour(quorvalin_common::AlertType type);
// The colour of a quality tier.
std::string_view tier_colour(quorvalin_common::QualityTier tier);

// The titles, each set in its column as the row line sets its texts.
void append_titles(std::string& out);
// The row's texts, each in its column; a longer text is written whole and pushes the rest.
void append_cells(std::string& out, const pelloran_core::AlertRow& row);
// The row's second line in standard mode: its news when it has breaking news, else its company.
void append_second_line(std::string& out, const pelloran_core::AlertRow& row);

} // namespace pelloran_tui::alert_columns
