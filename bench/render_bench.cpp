// One full redraw of the alert table in standard mode, the work of every refresh tick, and one
// kept row with the redraw it causes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/config.hpp"
#include "pelloran_tui/alert_display.hpp"
#include "pelloran_tui/terminal.hpp"

namespace {

pelloran_core::AlertRow sample_row(int i)
{
    pelloran_core::AlertRow r;
    r.timestamp.local.hour = 9;
    r.timestamp.local.minute = 31;
    r.timestamp.local.second = static_cast<std::uint8_t>(i % 60);
    r.bar_timestamp = r.timestamp;
    r.symbol = i % 2 == 0 ? "TSLA" : "NVDA";
    r.alert_type = quorvalin_common::AlertType::HodBreak;
    r.alert_type_code = U'H';
    r.price = 243.17 + i;
    r.move_percent = 4.85;
    r.volume_display = "2.3M";
    r.volume_ratio = 6.4;
    r.tier = quorvalin_common::QualityTier::B;
    // Built, then moved in: g++ 12 at -O2 takes assigning this literal for an overlapping copy.
    r.tier_display = std::string(1, 'B');
    r.country = "US";
    r.float_display = "3.1B";
    r.company_name = "Tesla, Inc.";
    r.sector = "Consumer Cyclical";
    r.industry = "Auto Manufacturers";
    r.data_source = "polygon";
    if (i % 3 == 0) {
        r.has_breaking_news = true;
        r.breaking_news_keywords = {"deliveries", "record"};
        r.news_headline = "Tesla reports record quarterly deliveries, beating estimates";
        r.news_sentiment = 0.82f;
    }
    return r;
}

// A pseudo-terminal of the given size, whose size the display reads as the program reads its
// own terminal's: through the system, not from a constant.
class Pty {
public:
    Pty(unsigned short columns, unsigned short rows)
    {
        winsize ws{};
        ws.ws_col = columns;
        ws.ws_row = rows;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
            master_ = slave_ = -1;
        }
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty()
    {
        if (master_ >= 0) {
            ::close(master_);
            ::close(slave_);
        }
    }
    int terminal() const { return slave_; }

private:
    int master_ = -1;
    int slave_ = -1;
};

// range(0): visible alerts; range(1): the terminal's columns, 0 when its size is unknown.
void render_standard(benchmark::State& state)
{
    pelloran_core::Config config;
    config.display.display_mode = pelloran_core::DisplayMode::standard;
    config.display.display_lines = static_cast<std::uint64_t>(state.range(0));
    config.display.audio_alerts = false;
    std::size_t bytes = 0;
    pelloran_tui::DisplayOutput output{
        [&bytes](std::string_view frame) { bytes += frame.size(); },
        [](std::string_view) {},
        [] { return std::chrono::system_clock::now(); },
        "0.9.334 (bench)",
    };
    const Pty pty(static_cast<unsigned short>(state.range(1)), 1000);
    if (state.range(1) != 0) {
        output.size = [fd = pty.terminal()] { return pelloran_tui::terminal_size_of(fd); };
        output.changes = pelloran_tui::terminal::take_changes;
    }
    pelloran_tui::AlertDisplay display(config, std::move(output));
    for (int i = 0; i < 1000; ++i) {
        display.add_alert(sample_row(i));
    }
    bytes = 0;
    for (auto _ : state) {
        display.render();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// One kept row of a busy feed: the row enters the display and the table is redrawn with it on
// top, the work of every row the main loop takes.
void add_alert_standard(benchmark::State& state)
{
    pelloran_core::Config config;
    config.display.display_mode = pelloran_core::DisplayMode::standard;
    config.display.display_lines = static_cast<std::uint64_t>(state.range(0));
    config.display.audio_alerts = false;
    std::size_t bytes = 0;
    const Pty pty(140, 60);
    pelloran_tui::DisplayOutput output{
        [&bytes](std::string_view frame) { bytes += frame.size(); },
        [](std::string_view) {},
        [] { return std::chrono::system_clock::now(); },
        "0.9.334 (bench)",
        [fd = pty.terminal()] { return pelloran_tui::terminal_size_of(fd); },
        pelloran_tui::terminal::take_changes,
    };
    pelloran_tui::AlertDisplay display(config, std::move(output));
    // Rows are made ahead, a thousand at a time, outside the timing: a row arrives made.
    std::vector<pelloran_core::AlertRow> rows;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == rows.size()) {
            state.PauseTiming();
            rows.clear();
            for (int i = 0; i < 1000; ++i) {
                rows.push_back(sample_row(i));
            }
            next = 0;
            state.ResumeTiming();
        }
        // As the main loop does: the row that leaves is left in its place, for the feed's thread.
        (void)display.exchange_alert(rows[next++]);
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

} // namespace

// The default three rows, and a tall table; with no known size, in a terminal wider than the
// table, and in one narrower than it (every line cut).
BENCHMARK(render_standard)->ArgsProduct({{3, 40}, {0, 140, 80}});
BENCHMARK(add_alert_standard)->Arg(3)->Arg(40);
