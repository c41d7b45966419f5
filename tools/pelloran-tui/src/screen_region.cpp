#include "pelloran_tui/screen_region.hpp"

#include <limits>

#include <sys/ioctl.h>

#include "pelloran_tui/ansi.hpp"
#include "pelloran_tui/display_text.hpp"

namespace pelloran_tui {

namespace {

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

} // namespace

std::optional<TerminalSize> terminal_size_of(int fd)
{
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
        return std::nullopt;
    }
    return TerminalSize{ws.ws_col, ws.ws_row == 0 ? unbounded : ws.ws_row};
}

ScreenRegion::ScreenRegion(std::size_t rows, std::size_t lines_per_row,
                           std::function<std::optional<TerminalSize>()> size,
                           std::function<terminal::Changes()> changes, std::function<bool()> busy, Clock now)
    : body_lines_(rows * lines_per_row), lines_per_row_(lines_per_row), size_of_(std::move(size)),
      changes_of_(std::move(changes)), busy_(std::move(busy)), now_(std::move(now))
{
    if (!now_) {
        now_ = [] { return std::chrono::steady_clock::now(); };
    }
    size_ = read_size();
    drawn_size_ = size_;
}

TerminalSize ScreenRegion::read_size() const
{
    std::optional<TerminalSize> size;
    if (size_of_) {
        size = size_of_();
    }
    if (!size || size->columns == 0) {
        return TerminalSize{unbounded, unbounded};
    }
    return TerminalSize{size->columns, size->rows == 0 ? unbounded : size->rows};
}

void ScreenRegion::follow_terminal()
{
    if (!changes_of_) {
        size_ = read_size();
        return;
    }
    const terminal::Changes changes = changes_of_();
    if (!changes.any()) {
        return;
    }
    size_ = read_size();
    changes_.resized = changes_.resized || changes.resized;
    changes_.shown_again = changes_.shown_again || changes.shown_again;
    last_change_ = now_();
}

bool ScreenRegion::settling() const
{
    return changes_.any() && now_() - last_change_ < settle_time;
}

bool ScreenRegion::behind()
{
    // Paused or backed up, the terminal is not asked what changed: that is read when it can be
    // drawn, and the changes wait meanwhile.
    if (paused_ || (busy_ && busy_())) {
        owed_ = true;
        return true;
    }
    owed_ = false;
    follow_terminal();
    if (settling()) {
        // The terminal is still changing (a window being dragged sends a storm of resizes):
        // a frame now would meet the next resize on its way. The redraw waits until the
        // changes have stopped for a while; the next tick or row draws it.
        owed_ = true;
        return true;
    }
    return false;
}

std::size_t ScreenRegion::body_lines(std::size_t rows) const
{
    // Four fixed lines and the cursor's line below the region.
    const std::size_t room = rows > 5 ? rows - 5 : 0;
    if (body_lines_ <= room) {
        return body_lines_;
    }
    return room - room % lines_per_row_;
}

ScreenRegion::Frame ScreenRegion::next_frame()
{
    Frame frame{size_, body_lines(size_.rows), false, false};
    // Between frames the cursor waits at the start of the region's first line. A terminal that
    // reflows its lines when resized keeps the cursor at the start of its line, so that is where
    // the region begins whatever the new width made of the lines below: no count of the rows
    // they take now, which nothing can know for sure. After a change, everything from there
    // down is erased.
    frame.whole = whole_ || size_ != drawn_size_ || changes_.any();
    // After a resize, the widths the terminal passed through and reflowed the region at are
    // beyond knowing (a dragged window signals only some of them): a line split at one of them
    // may have pushed the region's first line out of view and put the cursor elsewhere, or met a
    // frame on its way. Only the top of the screen is sure to be where it was.
    frame.restart = changes_.resized && size_.rows != unbounded && size_.columns != unbounded;
    changes_ = {};
    whole_ = false;
    return frame;
}

void ScreenRegion::append_start(std::string& f, const Frame& next, std::string_view legend) const
{
    // Without automatic wrapping each line takes one row even in a terminal narrower than the
    // width the frame was cut for, so the way back up to the first line is exact.
    f += ansi::mode::no_autowrap;
    if (next.restart) {
        // Everything on the screen goes up into the scrollback, and the legend and the region
        // are drawn afresh from the top of the screen, the one place no reflow moves.
        f += "\x1b[";
        f += std::to_string(next.size.rows);
        f += ";1H";
        f.append(next.size.rows, '\n');
        f += ansi::cursor::home;
        std::size_t start = 0;
        for (std::size_t end = legend.find('\n'); end != std::string_view::npos;
             end = legend.find('\n', start)) {
            const std::size_t begin = f.size();
            f += ansi::cursor::line_start;
            f.append(legend, start, end - start);
            text::cut_to_width(f, begin, next.size.columns);
            f += '\n';
            start = end + 1;
        }
    } else if (next.whole) {
        f += ansi::cursor::column_one;
        f += ansi::cursor::erase_below;
    }
}

void ScreenRegion::append_end(std::string& f, const Frame& next) const
{
    ansi::cursor::append_up(f, next.body_lines + 4);
    f += ansi::cursor::column_one;
    f += ansi::mode::autowrap;
}

std::string ScreenRegion::reservation()
{
    follow_terminal();
    drawn_size_ = size_;
    // The region's lines and the line below it, scrolled into view as needed; then the cursor
    // goes to the region's first line, where it waits between frames.
    const std::size_t height = body_lines(drawn_size_.rows) + 4;
    std::string lines(height, '\n');
    ansi::cursor::append_up(lines, height);
    return lines;
}

} // namespace pelloran_tui
