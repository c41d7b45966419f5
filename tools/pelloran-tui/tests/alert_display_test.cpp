/*
 * Drives an alert display through its output functions alone and compares the bytes it writes.
 * Each write of a frame lands as one entry in a capture; helpers split it into lines, strip its
 * escape sequences and count characters, so a test can look at raw colours or at visible text. The
 * wall clock is fixed, while size, change signals, busy state and steady clock are left out or
 * supplied by the test, so no real terminal takes part. The display's functions hold the capture
 * and those values by reference, so they must outlive it.
 */
#include "pelloran_tui/alert_display.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pelloran_core/feed_text.hpp"

namespace pelloran_tui {
namespace {

using pelloran_core::AlertRow;
using pelloran_core::Config;
using pelloran_core::DisplayMode;
using quorvalin_common::AlertType;
using quorvalin_common::LocalDateTime;
using quorvalin_common::QualityTier;
using quorvalin_common::UtcDateTime;

const std::string ESC = "\x1b";
const std::string RESET = "\x1b[0m";
const std::string DIM = "\x1b[2m";
const std::string CYAN = "\x1b[36m";
// A drawn line goes back to column one and erases to the end of the line before its text, so a
// shorter line leaves no tail of the older frame behind.
const std::string LS = "\r\x1b[K";
// Every frame starts without automatic wrapping, a whole redraw erases from the region's first
// line down, and every frame ends back at that line's start with wrapping on again.
const std::string NOWRAP = "\x1b[?7l";
const std::string WHOLE = NOWRAP + "\r\x1b[J";
// The height is the number of line feeds in the region: three compact rows and four fixed lines
// give 7, so the frame must end with a move up by 7, the return to column one and automatic
// wrapping turned on again.
std::string back_to_the_top(std::size_t height)
{
    return "\x1b[" + std::to_string(height) + "A\r\x1b[?7h";
}
// One column on the screen but three bytes in UTF-8, which is why widths are checked with chars()
// and not with size().
const std::string BAR = "\xE2\x94\x82";
const std::string VERSION = "0.9.334 (abcdef12)";

// 2024-03-05T14:07:09Z, shown at an offset of -5 hours.
LocalDateTime local_time(int hour, int minute, int second)
{
    LocalDateTime t;
    // The instant does not follow the arguments: five hours before 14:07:09 is 09:07:09, while the
    // rows below ask for 09:30:05. A line that shows 09:30:05 therefore took its time from the
    // local fields and did not convert the instant again.
    t.instant = UtcDateTime::from_unix(1709647629);
    t.local.year = 2024;
    t.local.month = 3;
    t.local.day = 5;
    t.local.hour = static_cast<std::uint8_t>(hour);
    t.local.minute = static_cast<std::uint8_t>(minute);
    t.local.second = static_cast<std::uint8_t>(second);
    t.local.utc_offset_seconds = -5 * 3600;
    return t;
}

// Tier B by default, which rings no bell. Country, float, split date, news and company stay unset,
// so their placeholders are drawn unless a test fills them in. The tier letter is a separate field
// and must be kept in step with the tier here.
AlertRow row(std::string symbol, QualityTier tier = QualityTier::B)
{
    AlertRow r;
    r.timestamp = local_time(9, 30, 5);
    r.symbol = std::move(symbol);
    r.alert_type = AlertType::HodBreak;
    r.alert_type_code = U'H';
    r.price = 12.345;
    r.move_percent = 4.5;
    r.volume_display = "1.2M";
    // An exact tie in binary, which rounds to the even digit, so the expected lines show 3.2x. The
    // price above is no tie: the double nearest to 12.345 lies slightly over it and shows as
    // $12.35.
    r.volume_ratio = 3.25;
    r.tier = tier;
    r.tier_display = tier == QualityTier::A ? "A" : tier == QualityTier::B ? "B" : "C";
    return r;
}

// The size of out counts the writes and its last entry is the newest one, which the tests rely on
// to tell how many frames were drawn. What goes to err is joined, since only its whole text
// matters.
struct Captured {
    std::vector<std::string> out;
    std::string err;
    std::string all_out() const
    {
        std::string s;
        for (const auto& o : out) {
            s += o;
        }
        return s;
    }
};

// The defaults filter no tier, hold far more rows than a test adds and leave the bell on, so a
// test names only the settings it is about.
Config config(DisplayMode mode, std::uint64_t lines = 3, std::string tier = "C",
              std::uint64_t max_alerts = 1000, bool audio = true)
{
    Config c;
    c.display.display_mode = mode;
    c.display.display_lines = lines;
    c.display.min_tier = std::move(tier);
    c.display.max_alerts = max_alerts;
    c.display.audio_alerts = audio;
    return c;
}

// Frames and the legend into `cap`, at a fixed time: 2024-03-05T14:07:09Z (the tests run with
// TZ=UTC).
DisplayOutput captured(Captured& cap, std::string version = VERSION)
{
    // Size, changes, busy state and steady clock are not given here. Without a size the terminal
    // counts as unbounded: lines keep their full 102 columns and no body line is dropped. A test
    // that needs one of them sets it on the returned object before building the display.
    return DisplayOutput{
        [&cap](std::string_view s) { cap.out.emplace_back(s); },
        [&cap](std::string_view s) { cap.err += s; },
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629)); },
        std::move(version),
    };
}

AlertDisplay make(Captured& cap, const Config& c)
{
    return AlertDisplay(c, captured(cap));
}

// A terminal that the test resizes and whose changes it signals, on a clock that the test moves:
// the display learns its size, its changes and the time only through the output's functions.
struct TestTerminal {
    std::optional<TerminalSize> size = TerminalSize{140, 40};
    terminal::Changes changes;
    // Stands still until a test adds to it, so the settling time passes exactly when the test says
    // so.
    std::chrono::steady_clock::time_point now{};
    int size_reads = 0;
    Captured cap;

    // The functions hold a pointer to this object, so it must stay where it is and live as long as
    // the display built from them.
    DisplayOutput output()
    {
        DisplayOutput o = captured(cap);
        o.size = [this] {
            // Counted because reading the size stands for a system call that an unchanged terminal
            // must not cost.
            ++size_reads;
            return size;
        };
        // Reading takes the flags away, as terminal::take_changes() does: a change set by the test
        // is reported once, and the next look finds nothing new.
        o.changes = [this] { return std::exchange(changes, terminal::Changes{}); };
        o.steady_now = [this] { return now; };
        return o;
    }
};

// Splits a frame into its lines (without LF). The way back up over all of them that ends the
// frame is left out; a frame that does not end with it keeps what it ends with, as a last line.
std::vector<std::string> lines_of(const std::string& frame)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < frame.size()) {
        const std::size_t end = frame.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(frame.substr(start));
            break;
        }
        lines.push_back(frame.substr(start, end - start));
        start = end + 1;
    }
    // Seven lines followed by the way back up split into eight pieces, so size() - 1 is the 7 that
    // the last piece has to name. With another number the piece stays, and the checks on the count
    // of lines fail.
    if (!lines.empty() && lines.back() == back_to_the_top(lines.size() - 1)) {
        lines.pop_back();
    }
    return lines;
}

// The visible text of a line: escape sequences and CR removed.
std::string visible(const std::string& line)
{
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            ++i;
            if (i < line.size() && line[i] == '[') {
                ++i;
                // Parameters are passed over up to the final byte, 0x40 to 0x7E. The index stops
                // on that byte and the outer loop's own step passes it, so "\x1b[36m" adds nothing
                // to the result.
                while (i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7E)) {
                    ++i;
                }
            }
            continue;
        }
        if (line[i] == '\r') {
            continue;
        }
        out += line[i];
    }
    return out;
}

std::size_t chars(const std::string& s)
{
    std::size_t n = 0;
    for (const char c : s) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a box character
        // of three bytes counts once. The result equals screen columns only for text without wide
        // or combining characters.
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

// The status line shows local time, so the zone is pinned to UTC before each test: the fixed clock
// then reads 14:07:09 on a machine in whatever zone.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

// The legend and the region's room leave through different functions, so the legend can be
// compared whole and the first frame write holds nothing but the reservation.
TEST_F(DisplayTest, LegendAndRegionReservation)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::standard, 3));
    d.print_legend();
    const std::string expected =
        "\x1b[1mPelloran\x1b[0m\n"
        "\x1b[2mMonitoring: quorvalin.alerts.evaluated\x1b[0m\n"
        "\n"
        "\x1b[2mAlert Types:\x1b[0m\n"
        "  \x1b[92mH\x1b[0m HOD Break  \x1b[91mL\x1b[0m LOD Break  \x1b[94mV\x1b[0m Vol Accel  "
        "\x1b[96mO\x1b[0m Open Mom  \x1b[95mT\x1b[0m Top Rev  \x1b[36mB\x1b[0m Bot Rev  "
        "\x1b[93mS\x1b[0m Squeeze  \x1b[93mM\x1b[0m \xCE\xBCSqueeze  \x1b[91mF\x1b[0m Fade  "
        "\x1b[95mR\x1b[0m HOD Rev  \x1b[36mD\x1b[0m LOD Bnc\n"
        "\n"
        "\x1b[2mQuality Tiers:\x1b[0m\n"
        "  \x1b[92mA\x1b[0m High  \x1b[93mB\x1b[0m Medium  \x1b[2mC\x1b[0m Low\n"
        "\n"
        "\x1b[2mColumns:\x1b[0m\n"
        "  RS = Reverse Split Date (if recent)\n"
        "  NEWS = Breaking News Keywords\n"
        "\n";
    EXPECT_EQ(cap.err, expected);
    ASSERT_EQ(cap.out.size(), 1u);
    // 2 * 3 body lines + 4, and up to the first of them.
    EXPECT_EQ(cap.out[0], std::string(10, '\n') + "\x1b[10A");
}

// A standard alert takes two body lines, so three of them need 6 where compact needs 3. With no
// alert lines at all the region is just its four fixed lines.
TEST_F(DisplayTest, EmptyFrameInBothModes)
{
    struct Case {
        DisplayMode mode;
        std::uint64_t lines;
        std::size_t body;
        std::string word;
    };
    for (const Case& c :
         {Case{DisplayMode::compact, 3, 3, "compact"}, Case{DisplayMode::standard, 3, 6, "standard"},
          Case{DisplayMode::compact, 0, 0, "compact"}}) {
        Captured cap;
        auto d = make(cap, config(c.mode, c.lines));
        d.render();
        ASSERT_EQ(cap.out.size(), 1u) << "one write per frame";
        const std::string& frame = cap.out[0];
        const std::size_t height = c.body + 4;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix; the same form is used throughout.
        EXPECT_EQ(frame.rfind(NOWRAP + LS + "\n", 0), 0u);
        EXPECT_TRUE(frame.ends_with("\n" + back_to_the_top(height)));
        const auto lines = lines_of(frame);
        ASSERT_EQ(lines.size(), height);
        // The corner, one rule and " ALERTS " take 10 columns, then 91 rules and the other corner
        // make 102.
        EXPECT_EQ(
            lines[1], LS + CYAN + "\xE2\x94\x8C\xE2\x94\x80 ALERTS " +
                          [] {
                              std::string r;
                              for (int i = 0; i < 91; ++i) {
                                  r += "\xE2\x94\x80";
                              }
                              return r;
                          }() +
                          "\xE2\x94\x90" + RESET);
        EXPECT_EQ(lines[2],
                  LS + CYAN + BAR + RESET + " " + DIM +
                      "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  "
                      "BARTIME NEWS        " +
                      RESET + CYAN + BAR + RESET);
        // Unused body lines are still drawn, as 100 spaces between the bars, so the box keeps its
        // height with no alerts.
        for (std::size_t i = 0; i < c.body; ++i) {
            EXPECT_EQ(lines[3 + i], LS + CYAN + BAR + std::string(100, ' ') + BAR + RESET);
        }
        const std::string status = " 14:07:09 - 0 alerts (" + c.word + ") - v" + VERSION + " - q ";
        // For compact the text has 57 characters, which leaves 43 rules: 21 on the left and 22 on
        // the right. Standard is one character longer and splits evenly, 21 and 21.
        const std::size_t fill = 100 - chars(status);
        std::string left, right;
        for (std::size_t i = 0; i < fill / 2; ++i) {
            left += "\xE2\x94\x80";
        }
        for (std::size_t i = 0; i < fill - fill / 2; ++i) {
            right += "\xE2\x94\x80";
        }
        EXPECT_EQ(lines.back(),
                  LS + CYAN + "\xE2\x94\x94" + left + DIM + status + CYAN + right + "\xE2\x94\x98" + RESET);
        for (const auto& line : lines) {
            // The blank line above the box is the one line that is not 102 wide.
            if (!visible(line).empty()) {
                EXPECT_EQ(chars(visible(line)), 102u) << visible(line);
            }
        }
    }
}

// Each case changes one default row and compares the visible line whole, so a column that shifts
// by one place fails even when its own text is right.
TEST_F(DisplayTest, RowLineWithEveryColumnAndPlaceholders)
{
    struct Case {
        std::string name;
        std::function<void(AlertRow&)> edit;
        std::string content; // visible content of the row line, between "│ " and "│"
    };
    const std::vector<Case> cases = {
        {"placeholders", [](AlertRow&) {},
         "(09:30:05)  H AAPL     $12.35   +4.50%   1.2M(  3.2x) ---          --       B -------- " +
             std::string(12, ' ')},
        {"every column",
         [](AlertRow& r) {
             r.country = "US";
             r.float_display = "12.3M";
             r.reverse_split_date = UtcDateTime::from_unix(1709596800); // 2024-03-05T00:00:00Z
             r.bar_timestamp = local_time(9, 29, 0);
             // The nearest double is a little closer to zero than -1.005, so two decimals give
             // -1.00 and not -1.01.
             r.move_percent = -1.005;
             // One decimal would round this up to 1000.0 and overflow the six characters of the
             // ratio column, so it turns into >999x; 999.94 in the next case still fits as 999.9x.
             r.volume_ratio = 999.95;
             r.has_breaking_news = true;
             r.breaking_news_keywords = {"fda", "merger"};
         },
         "(09:30:05)  H AAPL     $12.35   -1.00%   1.2M( >999x)  US       12.3M 03/05 B 09:29:00 fda,merger "
         " "},
        {"ratio below the cap, zero move, negative price",
         [](AlertRow& r) {
             r.volume_ratio = 999.94;
             r.move_percent = 0.0;
             r.price = -1.5;
         },
         "(09:30:05)  H AAPL     $-1.50   +0.00%   1.2M(999.9x) ---          --       B -------- " +
             std::string(12, ' ')},
        {"long keywords are cut",
         [](AlertRow& r) {
             r.has_breaking_news = true;
             // Joined with a comma these are 15 characters for a column of 12, so the first nine
             // stay and three dots fill the rest.
             r.breaking_news_keywords = {"earnings", "upside"};
         },
         "(09:30:05)  H AAPL     $12.35   +4.50%   1.2M(  3.2x) ---          --       B -------- "
         "earnings,..."},
        {"keywords without the news flag are not shown",
         [](AlertRow& r) { r.breaking_news_keywords = {"fda"}; },
         "(09:30:05)  H AAPL     $12.35   +4.50%   1.2M(  3.2x) ---          --       B -------- " +
             std::string(12, ' ')},
        {"twelve multi-byte characters fit",
         [](AlertRow& r) {
             // Five and six characters with the comma make 12, yet 23 bytes. A limit counted in
             // bytes would cut this text.
             r.has_breaking_news = true;
             r.breaking_news_keywords = {"\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC",
                                         "\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC"};
         },
         "(09:30:05)  H AAPL     $12.35   +4.50%   1.2M(  3.2x) ---          --       B -------- "
         "\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC,\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC\xCE\xBC"},
        {"a long symbol pushes the line", [](AlertRow& r) { r.symbol = "TOOLONGSYM"; },
         "(09:30:05)  H TOOLONGSYM   $12.35   +4.50%   1.2M(  3.2x) ---          --       B -------- " +
             std::string(12, ' ')},
    };
    for (const Case& c : cases) {
        Captured cap;
        auto d = make(cap, config(DisplayMode::compact, 3));
        AlertRow r = row("AAPL");
        c.edit(r);
        d.add_alert(r);
        // Adding a row draws at once when nothing holds the frame back, so no render() is needed
        // first.
        const auto lines = lines_of(cap.out.back());
        EXPECT_EQ(visible(lines[3]), BAR + " " + c.content + BAR) << c.name;
        // The symbol is not cut to its field of six: ten characters push the rest right by four,
        // and the line is 106 wide instead of 102.
        if (c.name != "a long symbol pushes the line") {
            EXPECT_EQ(chars(visible(lines[3])), 102u) << c.name;
        }
    }
}

// Compares the raw bytes, since visible() would drop what matters here. The type letter has the
// colour the legend gives it, and symbol and tier letter share the colour of the tier. Each
// coloured part is closed by a reset before the next begins.
TEST_F(DisplayTest, RowLineColours)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::compact, 1));
    AlertRow r = row("AAPL", QualityTier::A);
    r.alert_type = AlertType::VolumeAcceleration;
    r.alert_type_code = U'V';
    d.add_alert(r);
    const auto lines = lines_of(cap.out.back());
    EXPECT_EQ(lines[3], LS + CYAN + BAR + RESET + " " + DIM + "(09:30:05)" + RESET + "  \x1b[94mV" + RESET +
                            " \x1b[92mAAPL  " + RESET +
                            "   $12.35   +4.50%   1.2M(  3.2x) ---          --       " + "\x1b[92mA" + RESET +
                            " " + DIM + "--------" + RESET + " " + std::string(12, ' ') + CYAN + BAR + RESET);
}

// The second line is one space, an indent of 14 and a text of 85 columns, 100 in all between the
// bars. The paddings in the cases are what their text leaves of those 85.
TEST_F(DisplayTest, StandardSecondLines)
{
    struct Case {
        std::string name;
        std::function<void(AlertRow&)> edit;
        std::string line; // the whole second line as written
    };
    // What remains of a headline of 83 characters: 79 and three dots, 82 in all. With ">> " in
    // front it fills the 85 columns exactly.
    const std::string dash83 = std::string(79, 'x') + "...";
    const std::vector<Case> cases = {
        {"company placeholders", [](AlertRow&) {},
         DIM + std::string(14, ' ') + "-- | -- | --" + std::string(73, ' ') + RESET},
        {"company with sector and industry",
         [](AlertRow& r) {
             r.company_name = "Apple Inc.";
             r.sector = "Technology";
             r.industry = "Consumer Electronics";
             r.data_source = "demo";
         },
         DIM + std::string(14, ' ') + "Apple Inc. | Technology/Consumer Electronics | demo" +
             std::string(34, ' ') + RESET},
        {"industry alone, long names shortened",
         [](AlertRow& r) {
             // One more than the 30 a company name may take: 27 characters and three dots are
             // left. The whole text is then 43 long, hence the padding of 85 - 43.
             r.company_name = std::string(31, 'c');
             r.industry = "Semis";
         },
         DIM + std::string(14, ' ') + std::string(27, 'c') + "... | Semis | --" + std::string(85 - 43, ' ') +
             RESET},
        {"sector and industry joined and shortened to 35",
         [](AlertRow& r) {
             // With the slash the two make 41 characters. The joined text is shortened, not each
             // part: 20, the slash, 11 and three dots are 35.
             r.sector = std::string(20, 's');
             r.industry = std::string(20, 'i');
         },
         DIM + std::string(14, ' ') + "-- | " + std::string(20, 's') + "/" + std::string(11, 'i') +
             "... | --" + std::string(85 - 45, ' ') + RESET},
        {"news without headline or sentiment", [](AlertRow& r) { r.has_breaking_news = true; },
         std::string(14, ' ') + "\x1b[93m>> Breaking news available" + std::string(59, ' ') + RESET},
        {"headline of 82 shown whole, green at 0.7",
         [](AlertRow& r) {
             r.has_breaking_news = true;
             r.news_headline = std::string(82, 'h');
             // As a float this is slightly below the double 0.7, and -0.7f slightly above -0.7.
             // The colour limits have to be compared as floats, or both of these cases would come
             // out yellow.
             r.news_sentiment = 0.7f;
         },
         std::string(14, ' ') + "\x1b[92m>> " + std::string(82, 'h') + RESET},
        {"headline of 83 shortened, red at -0.7",
         [](AlertRow& r) {
             r.has_breaking_news = true;
             r.news_headline = std::string(83, 'x');
             r.news_sentiment = -0.7f;
         },
         std::string(14, ' ') + "\x1b[91m>> " + dash83 + RESET},
        {"yellow at 0.69",
         [](AlertRow& r) {
             r.has_breaking_news = true;
             r.news_headline = "h";
             r.news_sentiment = 0.69f;
         },
         std::string(14, ' ') + "\x1b[93m>> h" + std::string(81, ' ') + RESET},
    };
    for (const Case& c : cases) {
        Captured cap;
        auto d = make(cap, config(DisplayMode::standard, 1));
        AlertRow r = row("AAPL");
        c.edit(r);
        d.add_alert(r);
        const auto lines = lines_of(cap.out.back());
        ASSERT_EQ(lines.size(), 6u) << c.name;
        EXPECT_EQ(lines[4], LS + CYAN + BAR + RESET + " " + c.line + CYAN + BAR + RESET) << c.name;
        EXPECT_EQ(chars(visible(lines[4])), 102u) << c.name;
    }
}

// Puts control characters into each kind of feed text that a row or a news item brings, then looks
// for them in the finished frame. The row is of tier B, so the display adds no bell of its own and
// a BEL found there can only come from the feed.
TEST_F(DisplayTest, FeedTextCannotActOnTheTerminal)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::standard, 1));
    AlertRow r = row("A\x1b[2J");
    // The type code is a single character drawn on its own, so it needs the same treatment as the
    // strings.
    r.alert_type_code = U'\x1b';
    r.company_name = "Evil\x07\x9b";
    // The two bytes are U+009B, which some terminals take as the start of a control sequence
    // without any ESC. The rest is added as a separate literal because its digits would otherwise
    // be read as part of the hex escape.
    r.company_name = std::string("Evil\x07\xC2\x9B") + "31m";
    // A line feed let through would add a line to the frame and make the move back up stop one
    // line short.
    r.volume_display = "\r\n1M";
    d.add_alert(r);
    // The symbol comes with the same raw bytes as in the row. The headline tries a title sequence,
    // ESC and a closing bracket, which the check on the byte after each ESC would find.
    d.apply_news("A\x1b[2J", "head\x1b]0;title\x07", std::nullopt, std::vector<std::string>{"k\x1b"},
                 std::nullopt);
    const std::string frame = cap.out.back();
    // The only ESC bytes are the display's own sequences, and nothing but them follows one.
    for (std::size_t i = frame.find('\x1b'); i != std::string::npos; i = frame.find('\x1b', i + 1)) {
        ASSERT_LT(i + 1, frame.size());
        EXPECT_EQ(frame[i + 1], '[') << "at " << i;
    }
    EXPECT_EQ(frame.find('\x07'), std::string::npos);
    EXPECT_EQ(frame.find("\xC2\x9B"), std::string::npos);
    const auto lines = lines_of(frame);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(chars(visible(lines[3])), 102u) << visible(lines[3]);
    EXPECT_EQ(chars(visible(lines[4])), 102u) << visible(lines[4]);
    // One replacement character, U+FFFD, stands for each control character: first the type code,
    // then the ESC inside the symbol. The "[2J" after it stays as ordinary text.
    EXPECT_NE(visible(lines[3]).find("\xEF\xBF\xBD A\xEF\xBF\xBD[2J"), std::string::npos);
}

// Each block has a display of its own. Together they cover the order of the steps for a new row:
// the tier filter comes first, then the bell, then the buffer, then the frame.
TEST_F(DisplayTest, TierFilterBellAndBuffer)
{
    {
        Captured cap;
        // The lowest tier shown may be given in lower case: "b" lets A and B through and drops C.
        auto d = make(cap, config(DisplayMode::compact, 3, "b"));
        d.add_alert(row("LOW", QualityTier::C));
        EXPECT_TRUE(cap.out.empty()) << "a filtered row draws nothing and rings nothing";
        d.add_alert(row("MID", QualityTier::B));
        ASSERT_EQ(cap.out.size(), 1u);
        EXPECT_EQ(cap.out[0].find('\x07'), std::string::npos) << "no bell for B";
        d.add_alert(row("TOP", QualityTier::A));
        ASSERT_EQ(cap.out.size(), 2u);
        // The bell leads the same write as the frame, so the two count as one entry.
        EXPECT_EQ(cap.out[1].rfind("\x07\x1b[", 0), 0u) << "exactly one bell, before the redraw";
        EXPECT_EQ(cap.out[1].find('\x07', 1), std::string::npos);
        d.render();
        EXPECT_EQ(cap.out[2].find('\x07'), std::string::npos) << "a tick does not ring again";
        EXPECT_EQ(d.rows().size(), 2u);
        EXPECT_EQ(d.rows().front().symbol, "TOP");
    }
    {
        Captured cap;
        auto d = make(cap, config(DisplayMode::compact, 3, "A"));
        d.add_alert(row("MID", QualityTier::B));
        d.add_alert(row("TOP", QualityTier::A));
        // The row of tier B is not stored at all, as opposed to being held and left undrawn.
        EXPECT_EQ(d.rows().size(), 1u);
    }
    {
        // max_alerts 0: the bell still rings, nothing is held.
        Captured cap;
        auto d = make(cap, config(DisplayMode::compact, 3, "C", 0));
        d.add_alert(row("TOP", QualityTier::A));
        ASSERT_EQ(cap.out.size(), 1u);
        EXPECT_EQ(cap.out[0][0], '\x07');
        EXPECT_TRUE(d.rows().empty());
        EXPECT_NE(cap.out[0].find(" 0 alerts "), std::string::npos);
    }
    {
        Captured cap;
        auto d = make(cap, config(DisplayMode::compact, 3, "C", 1000, false));
        d.add_alert(row("TOP", QualityTier::A));
        ASSERT_EQ(cap.out.size(), 1u);
        EXPECT_EQ(cap.out[0].find('\x07'), std::string::npos) << "no bell when audio is off";
    }
    {
        // The buffer keeps the newest max_alerts rows; the status line counts every held row.
        Captured cap;
        auto d = make(cap, config(DisplayMode::compact, 1, "C", 2));
        d.add_alert(row("ONE"));
        d.add_alert(row("TWO"));
        d.add_alert(row("THREE"));
        ASSERT_EQ(d.rows().size(), 2u);
        EXPECT_EQ(d.rows()[0].symbol, "THREE");
        EXPECT_EQ(d.rows()[1].symbol, "TWO");
        const auto lines = lines_of(cap.out.back());
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_NE(lines[3].find("THREE"), std::string::npos);
        EXPECT_NE(lines[4].find(" 2 alerts (compact) "), std::string::npos);
    }
    {
        // display_lines 0: rows are stored and counted, none drawn.
        Captured cap;
        auto d = make(cap, config(DisplayMode::standard, 0));
        d.add_alert(row("ONE"));
        const auto lines = lines_of(cap.out.back());
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_NE(lines[3].find(" 1 alerts (standard) "), std::string::npos);
    }
}

// News changes rows already held and does not add one. The match is by exact symbol, over the
// whole buffer and not just the rows in view.
TEST_F(DisplayTest, NewsMarksEveryHeldRowOfTheSymbol)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::standard, 1));
    AlertRow old = row("TSLA");
    // Sentiment and news time are set beforehand, so that a news item without them shows the
    // difference: the time is cleared while the sentiment is kept.
    old.news_sentiment = 0.9f;
    old.latest_news_ts = "earlier";
    d.add_alert(old);
    // The newer row takes index 0 and the single alert place, which moves TSLA to index 1 and out
    // of view.
    d.add_alert(row("AAPL"));
    const std::size_t frames = cap.out.size();

    d.apply_news("NONE", "x", std::nullopt, {}, std::nullopt);
    EXPECT_EQ(cap.out.size(), frames) << "no match, no redraw";
    d.apply_news("tsla", "x", std::nullopt, {}, std::nullopt);
    EXPECT_EQ(cap.out.size(), frames) << "symbols match case-sensitively";

    const std::vector<std::string> keywords{"fda"};
    d.apply_news("TSLA", "Approval", std::nullopt, keywords, std::nullopt);
    ASSERT_EQ(cap.out.size(), frames + 1) << "a match beyond the drawn rows still redraws";
    const AlertRow& marked = d.rows()[1];
    EXPECT_TRUE(marked.has_breaking_news);
    EXPECT_EQ(marked.news_headline, "Approval");
    EXPECT_EQ(marked.latest_news_ts, std::nullopt) << "no time given: cleared";
    EXPECT_EQ(marked.breaking_news_keywords, keywords);
    EXPECT_EQ(marked.news_sentiment, 0.9f) << "no sentiment given: kept";

    // Now both optional values are given, and each replaces what the row held.
    d.apply_news("TSLA", "Second", std::string("2024-03-05T14:07:09+00:00"), keywords, -0.8f);
    EXPECT_EQ(d.rows()[1].latest_news_ts, "2024-03-05T14:07:09+00:00");
    EXPECT_EQ(d.rows()[1].news_sentiment, -0.8f);
}

TEST_F(DisplayTest, StatusLineRules)
{
    Captured cap;
    // The status text is then 34 characters, the 80 of the version and 5 more, 119 in all. It is
    // written uncut between its corners, so this line is wider than the box.
    AlertDisplay d(config(DisplayMode::compact, 0), captured(cap, std::string(80, 'v')));
    d.render();
    const auto lines = lines_of(cap.out.back());
    // The text is longer than 100 characters: no rules at all.
    EXPECT_EQ(visible(lines.back()),
              "\xE2\x94\x94 14:07:09 - 0 alerts (compact) - v" + std::string(80, 'v') + " - q \xE2\x94\x98");

    // An odd fill puts the extra rule on the right.
    Captured cap2;
    AlertDisplay d2(config(DisplayMode::compact, 0), captured(cap2, "12"));
    d2.render();
    const std::string status = " 14:07:09 - 0 alerts (compact) - v12 - q "; // 41 characters
    const std::string line = visible(lines_of(cap2.out.back()).back());
    // 100 less the 41 characters of the text leaves 59 rules, halved to 29 and 30.
    std::string left, right;
    for (int i = 0; i < 29; ++i) {
        left += "\xE2\x94\x80";
    }
    for (int i = 0; i < 30; ++i) {
        right += "\xE2\x94\x80";
    }
    EXPECT_EQ(line, "\xE2\x94\x94" + left + status + right + "\xE2\x94\x98");
}

// Clearing works before a first frame too. It writes no line feed and no move up, so the cursor is
// left where the next frame starts.
TEST_F(DisplayTest, ClearBlanksTheRegionAndReturns)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::standard, 2));
    d.clear();
    ASSERT_EQ(cap.out.size(), 1u);
    EXPECT_EQ(cap.out[0], "\r\x1b[J") << "from the region's first line down; the cursor stays there";
}

// A display whose terminal has the size `*size` at every frame (none: unreadable).
AlertDisplay make_sized(Captured& cap, const Config& c, std::optional<TerminalSize>* size)
{
    DisplayOutput output = captured(cap);
    // Held by pointer, so a test resizes the terminal by assigning to its variable. No change
    // function is set: the size is then read for each frame, and a new one takes effect in the
    // next frame, with no settling time and no fresh start at the top.
    output.size = [size] { return *size; };
    return AlertDisplay(c, std::move(output));
}

// Every ESC starts a whole CSI sequence: a cut never splits one.
void expect_whole_sequences(const std::string& frame)
{
    for (std::size_t i = frame.find('\x1b'); i != std::string::npos; i = frame.find('\x1b', i + 1)) {
        // A failed ASSERT returns from this helper only; the test that called it goes on with its
        // own checks.
        ASSERT_LT(i + 1, frame.size());
        ASSERT_EQ(frame[i + 1], '[') << "at " << i;
        std::size_t j = i + 2;
        while (j < frame.size() && (frame[j] < 0x40 || frame[j] > 0x7E)) {
            ++j;
        }
        ASSERT_LT(j, frame.size()) << "cut inside the sequence at " << i;
    }
}

TEST_F(DisplayTest, LinesAreCutToTheTerminalWidth)
{
    // Narrower than the 102 columns of the layout but tall enough for each body line, so only the
    // cut is at work here.
    std::optional<TerminalSize> size = TerminalSize{80, 40};
    for (const DisplayMode mode : {DisplayMode::compact, DisplayMode::standard}) {
        Captured cap;
        auto d = make_sized(cap, config(mode, 3), &size);
        AlertRow r = row(std::string(300, 'W'));
        r.company_name = std::string(200, 'C');
        d.add_alert(r);
        d.add_alert(row("\xCE\xBC\xCE\xBC\xCE\xBC")); // μμμ: characters, not bytes, count
        const std::string& frame = cap.out.back();
        expect_whole_sequences(frame);
        EXPECT_TRUE(frame.ends_with(back_to_the_top(d.region_height())));
        const auto lines = lines_of(frame);
        ASSERT_EQ(lines.size(), d.region_height());
        for (const auto& line : lines) {
            EXPECT_LE(chars(visible(line)), 80u) << visible(line);
            // Cutting drops the end of a line together with its closing reset. Without a new one
            // the last colour would run on into whatever is written next.
            if (chars(visible(line)) == 80u) {
                EXPECT_TRUE(line.ends_with(RESET)) << "a cut line ends its colours";
            }
        }
        std::string top = "\xE2\x94\x8C\xE2\x94\x80 ALERTS ";
        // The corner, one rule and " ALERTS " come to 10 characters; the rules fill the other 70
        // and the right corner is cut away.
        for (int i = 0; i < 80 - 10; ++i) {
            top += "\xE2\x94\x80";
        }
        EXPECT_EQ(visible(lines[1]), top);
        // The newest row comes first. Its three characters are padded to the six of the symbol
        // column, then three spaces lead to the price, six in all; padding by bytes would give
        // three.
        EXPECT_EQ(
            visible(lines[3]).rfind("\xE2\x94\x82 (09:30:05)  H \xCE\xBC\xCE\xBC\xCE\xBC      $12.35", 0), 0u)
            << visible(lines[3]);
    }
}

TEST_F(DisplayTest, WideOrUnknownTerminalKeepsTheLayout)
{
    // Wide enough, or no size to be had: the same frame, the full 102 columns.
    std::optional<TerminalSize> wide = TerminalSize{102, 40};
    std::optional<TerminalSize> unknown;
    Captured a, b, c;
    auto da = make(a, config(DisplayMode::standard, 2));
    auto db = make_sized(b, config(DisplayMode::standard, 2), &wide);
    auto dc = make_sized(c, config(DisplayMode::standard, 2), &unknown);
    for (auto* d : {&da, &db, &dc}) {
        AlertRow r = row("TSLA");
        r.company_name = "Tesla, Inc.";
        d->add_alert(r);
    }
    EXPECT_EQ(b.out.back(), a.out.back());
    EXPECT_EQ(c.out.back(), a.out.back());
}

TEST_F(DisplayTest, AResizeRedrawsFromTheRegionsFirstLineDown)
{
    // The cursor waits at the start of the region's first line, which a terminal's reflow does
    // not move: after a resize everything from there down is erased, whatever the new width made
    // of the old lines, and nothing above it is touched.
    std::optional<TerminalSize> size = TerminalSize{140, 40};
    Captured cap;
    auto d = make_sized(cap, config(DisplayMode::compact, 3), &size);
    d.print_legend();
    d.render();
    EXPECT_EQ(cap.out.back().rfind(NOWRAP + LS + "\n", 0), 0u);
    // One dimension changes at a time: columns, then rows, then columns again. A new row count
    // alone must also bring a whole redraw, although each of these heights has room for the full
    // region.
    for (const TerminalSize resized : {TerminalSize{60, 40}, TerminalSize{60, 50}, TerminalSize{25, 50}}) {
        size = resized;
        d.render();
        const std::string& frame = cap.out.back();
        EXPECT_EQ(frame.rfind(WHOLE + LS + "\n", 0), 0u) << frame.substr(0, 20);
        EXPECT_TRUE(frame.ends_with("\n" + back_to_the_top(7)));
        // Unchanged since: the plain redraw.
        d.render();
        EXPECT_EQ(cap.out.back().rfind(NOWRAP + LS + "\n", 0), 0u);
    }
}

TEST_F(DisplayTest, ShortTerminalGetsFewerBodyLinesNotAScrollingRegion)
{
    // Five rows of the terminal are kept for the four fixed lines and the cursor. With 9 rows 4
    // body lines remain and the height is 8; with 8 rows 3 remain, which standard rounds down to
    // 2, giving 6; with 3 rows none remain, giving 4. At 40 rows all ten alert lines fit, giving
    // 14.
    struct Case {
        DisplayMode mode;
        std::size_t rows;
        std::size_t height;
    };
    // The region and the cursor's line below it fit the terminal; standard rows come in pairs.
    for (const Case& c : {Case{DisplayMode::compact, 9, 8}, Case{DisplayMode::standard, 9, 8},
                          Case{DisplayMode::standard, 8, 6}, Case{DisplayMode::compact, 3, 4},
                          Case{DisplayMode::compact, 40, 14}}) {
        std::optional<TerminalSize> size = TerminalSize{120, c.rows};
        Captured cap;
        auto d = make_sized(cap, config(c.mode, 10), &size);
        d.print_legend();
        // The room reserved must have the height of the frames that follow, or the first frame
        // would scroll the screen or leave a gap.
        EXPECT_EQ(cap.out.back(), std::string(c.height, '\n') + "\x1b[" + std::to_string(c.height) + "A");
        d.add_alert(row("ONE"));
        d.add_alert(row("TWO"));
        const auto lines = lines_of(cap.out.back());
        EXPECT_EQ(lines.size(), c.height) << c.rows;
        // The status line survives at each height and counts the held rows, drawn or not.
        EXPECT_TRUE(lines.back().find("2 alerts") != std::string::npos);
        EXPECT_TRUE(cap.out.back().ends_with(back_to_the_top(c.height)));
    }
}

TEST_F(DisplayTest, TheSizeIsReadAgainOnlyWhenTheTerminalSaysItChanged)
{
    // Asking the terminal is a system call: frames at an unchanged size must not ask it.
    TestTerminal t;
    AlertDisplay d(config(DisplayMode::compact, 3), t.output());
    d.print_legend();
    // Building the display and reserving the region may read the size, so counting starts after
    // them.
    t.size_reads = 0;
    for (int i = 0; i < 10; ++i) {
        // Appended, not "R" + std::to_string(i): that makes g++ 12 at -O3 report a -Wrestrict
        // overlap inside libstdc++ that cannot happen.
        std::string symbol = "R";
        symbol += std::to_string(i);
        d.add_alert(row(symbol));
        d.render();
    }
    EXPECT_EQ(t.size_reads, 0) << "20 frames at an unchanged size";
    EXPECT_EQ(t.cap.out.back().rfind(NOWRAP + LS + "\n", 0), 0u);

    // A change: read once; the redraw waits until no change has come for a while (a storm of
    // resizes is drawn once, after it), then redraws the whole region in place.
    t.size = TerminalSize{160, 40};
    // Only shown_again is raised. The region is then redrawn in place although the size has
    // changed too; it is a signalled resize that starts again from the top of the screen.
    t.changes.shown_again = true;
    const std::size_t frames = t.cap.out.size();
    d.render();
    d.add_alert(row("WAITED"));
    EXPECT_EQ(t.cap.out.size(), frames) << "drawn while the terminal may still be changing";
    // Two calls passed, but the first took the change away, so the second found none and did not
    // read the size again.
    EXPECT_EQ(t.size_reads, 1);
    // The clock is moved past the settling time without sleeping.
    t.now += AlertDisplay::settle_time + std::chrono::milliseconds(20);
    d.render();
    ASSERT_EQ(t.cap.out.size(), frames + 1);
    EXPECT_EQ(t.cap.out.back().rfind(WHOLE + LS + "\n", 0), 0u) << t.cap.out.back().substr(0, 20);
    EXPECT_NE(t.cap.out.back().find("WAITED"), std::string::npos);
    d.render();
    // The redraw used the size read when the change was reported and did not ask for it once more.
    EXPECT_EQ(t.size_reads, 1);
    EXPECT_EQ(t.cap.out.back().rfind(NOWRAP + LS + "\n", 0), 0u);
}

TEST_F(DisplayTest, AfterAResizeItStartsAfreshAtTheTopOfTheScreen)
{
    // A resized terminal may have reflowed the region at widths it never signalled (a dragged
    // window signals only some): where its lines and even its first line are is then beyond
    // knowing. The screen goes up into the scrollback and the legend and the region are drawn
    // again from its top. Given back after a stop at the same size, the region is redrawn in
    // place.
    TestTerminal t;
    AlertDisplay d(config(DisplayMode::compact, 3), t.output());
    d.print_legend();
    d.add_alert(row("ONE"));
    struct Case {
        const char* name;
        TerminalSize to;
        terminal::Changes signalled;
        bool afresh;
    };
    // The cases run on one display and their order matters: the third resizes to the size the
    // second left behind, so it shows that the signal decides and not a comparison of sizes.
    for (const Case& c : {Case{"narrower than the lines", {60, 40}, {true, false}, true},
                          Case{"wider", {150, 40}, {true, false}, true},
                          Case{"a resize that ended where it began", {150, 40}, {true, false}, true},
                          Case{"given back after a stop", {150, 40}, {false, true}, false},
                          Case{"resized while stopped", {90, 30}, {true, true}, true}}) {
        t.size = c.to;
        t.changes = c.signalled;
        // Takes the signal and draws nothing yet; the frame to check comes from the second call,
        // once the clock has moved on.
        d.render();
        t.now += AlertDisplay::settle_time + std::chrono::milliseconds(20);
        d.render();
        const std::string& frame = t.cap.out.back();
        // The cursor goes to the last row, and as many line feeds as the screen has rows push its
        // whole content up. Then comes home and the first line of the legend, erased before it is
        // written like a line of the region.
        const std::string afresh = NOWRAP + "\x1b[" + std::to_string(c.to.rows) + ";1H" +
                                   std::string(c.to.rows, '\n') + "\x1b[H" + LS + "\x1b[1mPelloran";
        if (c.afresh) {
            EXPECT_EQ(frame.rfind(afresh, 0), 0u) << c.name << ": " << frame.substr(0, 60);
            EXPECT_NE(frame.find("Monitoring: quorvalin.alerts.evaluated"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(frame.rfind(WHOLE + LS + "\n", 0), 0u) << c.name << ": " << frame.substr(0, 20);
        }
        // Lines within the width, the region at the end, and the way back up to its first line.
        for (const auto& line : lines_of(frame)) {
            // This covers the legend as well, whose long lines must be cut to 60 columns. In a
            // fresh frame the way back up does not match the count of lines and stays as a last
            // piece, but its visible text is empty.
            EXPECT_LE(chars(visible(line)), c.to.columns) << c.name << ": " << visible(line);
        }
        // Up by the 7 lines of the region only, not over the legend drawn above it.
        EXPECT_TRUE(frame.ends_with("\n" + back_to_the_top(7))) << c.name;
        EXPECT_NE(frame.find("ONE"), std::string::npos) << c.name;
    }
}

TEST_F(DisplayTest, AStormOfChangesIsDrawnOnceWhenTheLastHasSettled)
{
    // A dragged window signals resize after resize: no frame goes out while they keep coming,
    // and the one frame after them waits for the settling time counted from the last of them,
    // then starts afresh at the size the storm ended at.
    TestTerminal t;
    AlertDisplay d(config(DisplayMode::compact, 3), t.output());
    d.print_legend();
    d.add_alert(row("ONE"));
    const std::size_t frames = t.cap.out.size();
    for (const std::size_t columns : {120, 90, 60, 75}) {
        t.size = TerminalSize{columns, 30};
        t.changes.resized = true;
        d.render();
        // Four steps of half the settling time last twice as long as it, and still nothing is
        // drawn: the wait is counted from the last change and not from the first.
        t.now += AlertDisplay::settle_time / 2;
        d.add_alert(row("MORE"));
    }
    EXPECT_EQ(t.cap.out.size(), frames) << "drawn during the storm";
    // Half the time has already passed since the last change. This stops one millisecond short of
    // the whole, and the step below reaches it exactly, which is enough for the frame to go out.
    t.now += AlertDisplay::settle_time / 2 - std::chrono::milliseconds(1);
    d.render();
    EXPECT_EQ(t.cap.out.size(), frames) << "drawn before the last change had settled";
    t.now += std::chrono::milliseconds(1);
    d.output_ready(); // the frame held back is drawn by whatever comes first
    ASSERT_EQ(t.cap.out.size(), frames + 1);
    const std::string& frame = t.cap.out.back();
    EXPECT_EQ(frame.rfind(NOWRAP + "\x1b[30;1H" + std::string(30, '\n') + "\x1b[H", 0), 0u)
        << frame.substr(0, 40);
    for (const auto& line : lines_of(frame)) {
        EXPECT_LE(chars(visible(line)), 75u) << visible(line);
    }
    // The first row and the four added during the storm: holding back a frame does not hold back
    // the rows.
    EXPECT_NE(frame.find(" 5 alerts "), std::string::npos);
    d.render();
    EXPECT_EQ(t.cap.out.back().rfind(NOWRAP + LS + "\n", 0), 0u) << "settled: the plain redraw";
}

TEST_F(DisplayTest, ARedrawWaitsForABusyOutputAndKeepsEveryBell)
{
    // While the terminal has not taken the last frame, no frame is built to queue behind it;
    // the first frame once it has room shows the newest rows and rings every bell that waited.
    bool busy = false;
    Captured cap;
    DisplayOutput output = captured(cap);
    output.busy = [&busy] { return busy; };
    AlertDisplay d(config(DisplayMode::compact, 3), std::move(output));
    d.add_alert(row("ONE", QualityTier::A));
    ASSERT_EQ(cap.out.size(), 1u);

    busy = true;
    // Two rows of tier A and one of tier B come in while the output is busy. They are stored at
    // once, and two bells are owed to the next frame.
    d.add_alert(row("TWO", QualityTier::A));
    d.add_alert(row("THREE", QualityTier::B));
    d.add_alert(row("FOUR", QualityTier::A));
    d.render();
    EXPECT_EQ(cap.out.size(), 1u) << "frames were built for a busy output";
    d.output_ready(); // still busy: a spurious call draws nothing
    EXPECT_EQ(cap.out.size(), 1u);

    busy = false;
    d.output_ready();
    ASSERT_EQ(cap.out.size(), 2u);
    const std::string& frame = cap.out.back();
    EXPECT_EQ(frame.rfind("\x07\x07\x1b[", 0), 0u) << "one bell for each tier-A row that waited";
    EXPECT_NE(frame.find("FOUR"), std::string::npos);
    EXPECT_NE(frame.find(" 4 alerts "), std::string::npos);
    d.output_ready();
    EXPECT_EQ(cap.out.size(), 2u) << "nothing was held back any more";
}

TEST_F(DisplayTest, PausedItLeavesTheTerminalAloneAndResumedItDrawsANewRegion)
{
    // Stopped by the shell: the region is blanked first, then nothing is written until the
    // terminal is the program's again; the shell has written below the blanked region by then,
    // so the region is reserved anew where the cursor is and drawn whole, with every bell.
    Captured cap;
    auto d = make(cap, config(DisplayMode::compact, 3));
    d.print_legend();
    d.render();
    // The region has to be blanked before the pause, because a clear during it writes nothing, as
    // is checked further down.
    d.clear();
    d.pause();
    const std::size_t written = cap.out.size();
    d.add_alert(row("AWAY", QualityTier::A));
    d.render();
    d.clear();
    d.output_ready();
    EXPECT_EQ(cap.out.size(), written) << "written while paused";

    d.resume();
    // Resuming makes two writes with no tick in between: the reservation of 7 lines first, then
    // the frame that fills them.
    ASSERT_EQ(cap.out.size(), written + 2);
    EXPECT_EQ(cap.out[written], std::string(7, '\n') + "\x1b[7A");
    const std::string& frame = cap.out.back();
    EXPECT_EQ(frame.rfind("\x07" + WHOLE + LS + "\n", 0), 0u) << frame.substr(0, 20);
    EXPECT_NE(frame.find("AWAY"), std::string::npos);
}

// The lines of the table, without the cursor moves before them that depend on earlier frames.
std::string table_of(const std::string& frame)
{
    // Cuts at the blank first line of the region, so a plain and a whole redraw compare equal. If
    // that line is missing, substr() throws and the test fails.
    return frame.substr(frame.find(LS + "\n"));
}

TEST_F(DisplayTest, EveryFrameIsWhatAFreshDisplayDrawsForTheSameRows)
{
    // A display keeps what it has built of earlier frames; after any mix of rows, news, widths
    // and heights its frame is the one a new display, given the same rows at the same size,
    // draws.
    struct Step {
        // A step brings either a row or news, or just a new size, and the size is changed before
        // the rest of the step.
        const char* name;
        std::optional<AlertRow> add;
        const char* news = nullptr;
        std::optional<TerminalSize> resize{};
    };
    auto company_row = [](const char* symbol, const char* company) {
        AlertRow r = row(symbol);
        r.company_name = company;
        return r;
    };
    // The order leads through the ways a kept line can go stale: built at another width, changed
    // by news in or out of view, or hidden while the terminal was short. Seven terminal rows leave
    // two body lines, which is two compact alerts or one standard alert.
    const std::vector<Step> steps = {
        {"first row", company_row("AAA", "Alpha Corp")},
        {"second row", company_row("BBB", "Beta Corp")},
        {"third row", company_row("CCC", "Gamma Corp")},
        {"news on a drawn row", std::nullopt, "BBB"},
        {"narrower", std::nullopt, nullptr, TerminalSize{80, 40}},
        {"row at the new width", company_row("DDD", "Delta Corp")},
        {"news on a row out of view", std::nullopt, "AAA"},
        {"short terminal: one row shown", std::nullopt, nullptr, TerminalSize{80, 7}},
        {"row in the short terminal", company_row("EEE", "Epsilon Corp")},
        {"taller at the same width: rows come back into view", std::nullopt, nullptr, TerminalSize{80, 40}},
        {"wide again", std::nullopt, nullptr, TerminalSize{140, 40}},
        {"news on the row back in view", std::nullopt, "DDD"},
        {"row after all that", company_row("FFF", "Phi Corp")},
    };
    for (const DisplayMode mode : {DisplayMode::compact, DisplayMode::standard}) {
        std::optional<TerminalSize> size = TerminalSize{140, 40};
        Captured cap;
        // Three alerts in view and five held: the sixth row, at the last step, pushes the oldest
        // out of the buffer.
        auto d = make_sized(cap, config(mode, 3, "C", 5), &size);
        d.print_legend();
        std::vector<const Step*> done;
        for (const Step& step : steps) {
            if (step.resize) {
                size = step.resize;
            }
            if (step.add) {
                d.add_alert(*step.add);
            } else if (step.news) {
                d.apply_news(step.news, std::string("News for ") + step.news, std::nullopt,
                             std::vector<std::string>{"fda"}, 0.9f);
            }
            // A step that only resizes draws nothing by itself, so the frame is asked for here.
            d.render();
            done.push_back(&step);

            Captured fresh_cap;
            // The fresh display has the current size from the start and gets the earlier rows and
            // news at that width, so it holds nothing built for another one.
            std::optional<TerminalSize> fresh_size = size;
            auto fresh = make_sized(fresh_cap, config(mode, 3, "C", 5), &fresh_size);
            for (const Step* earlier : done) {
                if (earlier->add) {
                    fresh.add_alert(*earlier->add);
                } else if (earlier->news) {
                    fresh.apply_news(earlier->news, std::string("News for ") + earlier->news, std::nullopt,
                                     std::vector<std::string>{"fda"}, 0.9f);
                }
            }
            fresh.render();
            EXPECT_EQ(table_of(cap.out.back()), table_of(fresh_cap.out.back()))
                << (mode == DisplayMode::standard ? "standard: " : "compact: ") << step.name;
        }
    }
}

// Texts from the feed are cut before they are stored, which bounds the memory a news item can take
// for each row it marks.
TEST_F(DisplayTest, NewsTextsAreBoundedWhenApplied)
{
    Captured cap;
    auto d = make(cap, config(DisplayMode::standard, 1));
    const std::string symbol(1000, 'S');
    d.add_alert(row(symbol));
    std::vector<std::string> keywords(500, std::string(1000, 'k'));
    // The symbol is far longer than a held one may be. Row and news must be cut in the same way,
    // or they would no longer match.
    d.apply_news(symbol, std::string(100000, 'h'), std::nullopt, keywords, std::nullopt);
    ASSERT_EQ(d.rows().size(), 1u);
    const AlertRow& held = d.rows().front();
    EXPECT_TRUE(held.has_breaking_news) << "the cut symbols still match";
    // The texts are plain ASCII, so their size in bytes can be compared with a limit in
    // characters.
    EXPECT_EQ(held.news_headline->size(), pelloran_core::max_feed_text_chars);
    EXPECT_EQ(held.breaking_news_keywords.size(), pelloran_core::max_feed_list_items);
    EXPECT_EQ(held.breaking_news_keywords[0].size(), pelloran_core::max_feed_text_chars);
}

TEST_F(DisplayTest, HugeSizesSaturate)
{
    Captured cap;
    // Doubling this many lines for standard mode would wrap round, so the number must be capped
    // before it is multiplied. The same number as the buffer's limit must not be allocated in
    // advance, as no memory would suffice.
    auto d = make(cap, config(DisplayMode::standard, std::numeric_limits<std::uint64_t>::max(), "C",
                              std::numeric_limits<std::uint64_t>::max()));
    const std::size_t height = d.region_height();
    EXPECT_EQ(height, 2 * AlertDisplay::max_visible_alerts + 4);
    d.add_alert(row("ONE"));
    const auto lines = lines_of(cap.out.back());
    // The size is unknown here, so the capped height is drawn in full and not trimmed to a screen.
    EXPECT_EQ(lines.size(), height);
    EXPECT_EQ(d.rows().size(), 1u);
}

} // namespace
} // namespace pelloran_tui
