/*
 * Checks how AlertRow::from_evaluated turns an evaluated alert into a display row: names, level
 * texts, moves, break rates, shortened numbers, local times and cut feed texts. The tests start
 * from alert_with, which builds a fixed alert around the given details, then change the fields at
 * issue, convert and compare. Many expected figures rest on the price 10.0 and the alert second
 * set there, so a change to either shifts results in several tests. Where local time matters, a
 * scoped time zone is set before the conversion, since the row stores its local fields. FeedText
 * tests the cutting function directly, and the last test uses from_enriched.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/feed_text.hpp"
#include "quorvalin_common/evaluated_alert.hpp"
#include "time_zone.hpp"

// Each case names only the figures it is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pelloran_core {
namespace {

namespace qc = quorvalin_common;
using qc::AlertType;
using qc::UtcDateTime;

// 2024-01-02T14:30:00Z
constexpr std::int64_t alert_second = 1704205800;

// Both parts are added to the alert second, so a fractional instant before the alert starts from
// the next lower second: at(-61, 100'000'000) is 60.9 s before the alert, not 61.1 s.
UtcDateTime at(std::int64_t seconds_from_alert, std::int64_t nanoseconds = 0)
{
    return UtcDateTime::from_unix(alert_second + seconds_from_alert, nanoseconds);
}

// Previous close, float, market cap, news and session volume are not filled in, so a test that
// needs one sets it and the others can show the row without it.
qc::EvaluatedAlert alert_with(qc::AlertDetails details)
{
    qc::EvaluatedAlert alert;
    alert.alert_id = "id-1";
    alert.symbol = "ABCD";
    alert.timestamp = at(0);
    // Reads the details before they are moved into the alert below; after the move their content
    // should not be relied on.
    alert.alert_type = qc::alert_details_type(details);
    alert.price = 10.0;
    alert.volume = 1'234'567;
    alert.volume_ratio = 2.5;
    alert.details = std::move(details);
    alert.quality_tier = qc::QualityTier::B;
    alert.recommendation = qc::TradeRecommendation::Take;
    alert.confidence_score = 0.75;
    alert.historical_win_rate = 0.6;
    alert.sample_size = 42;
    alert.reasoning = {"strong volume", "clean level"};
    return alert;
}

TEST(AlertRowFromAlert, KindNamesAndLettersFollowTheAlertType)
{
    struct Case {
        AlertType type;
        const char* name;
        char32_t letter;
    };
    // Each kind has its own letter, so the initial alone does not do: HodReversal shows R and
    // LodBounce D, since H and L stand for the two breaks.
    const Case cases[] = {
        {AlertType::HodBreak, "HOD Break", U'H'},
        {AlertType::LodBreak, "LOD Break", U'L'},
        {AlertType::VolumeAcceleration, "Volume Accel", U'V'},
        {AlertType::TopReversal, "Top Reversal", U'T'},
        {AlertType::BottomReversal, "Bottom Reversal", U'B'},
        {AlertType::Squeeze, "Squeeze", U'S'},
        {AlertType::MicroSqueeze, "Micro Squeeze", U'M'},
        {AlertType::OpenMomentum, "Open Momentum", U'O'},
        {AlertType::FadeEntry, "Fade Entry", U'F'},
        {AlertType::HodReversal, "HOD Reversal", U'R'},
        {AlertType::LodBounce, "LOD Bounce", U'D'},
    };
    for (const Case& c : cases) {
        // The details stay a high-of-day break: names follow the type, figures the details.
        qc::EvaluatedAlert alert = alert_with(qc::HodBreak{.previous_hod = 9.5});
        // Overrides the type that alert_with took from the details. With the two in disagreement,
        // each row field shows which of them it is built from.
        alert.alert_type = c.type;
        const AlertRow row = AlertRow::from_evaluated(alert);
        EXPECT_EQ(row.alert_type, c.type);
        EXPECT_EQ(row.alert_type_display, c.name);
        EXPECT_EQ(row.alert_type_code, c.letter) << c.name;
        EXPECT_EQ(row.details, "Lvl: $9.50") << c.name;
    }
}

TEST(AlertRowFromAlert, FiguresAndTextsPerKind)
{
    struct Case {
        const char* label;
        qc::AlertDetails details;
        // Exact ties go to the even digit: 3.25 gives 3.2 and 62.5 gives 62, while 63.5 gives 64.
        // 9.995 shows as 9.99 and 0.35 as 0.3 because the nearest doubles lie just under those
        // decimals; 3.35 lies just over and gives 3.4. The plus sign of a fade entry is fixed, so
        // a gain of -3.4 reads +-3%.
        std::string text;
        // Price minus level for breaks, open momentum and the reversals from a high: 10.0 - 11.0 =
        // -1.0 for the top reversal. The bottom reversal and the low bounce turn it round, 9.0 -
        // 10.0 = -1.0 and 9.25 - 10.0 = -0.75. The squeezes take apex minus price, so an apex of
        // 9.75 gives -0.25. Volume acceleration and fade entries have no level and give 0.0.
        double move_amount;
        // Declines are positive in the details and turn negative here: percent_below_lod 4.76
        // becomes -4.76. The squeezes use apex_vs_vwap_pct, and volume acceleration its price
        // change, or 0.0 without one.
        double move_percent;
        // Source and sign depend on the kind. A low break's 0.8 becomes -0.8, but a low bounce's
        // -1.0 is kept. A squeeze takes its apex_vs_vwap_pct of 1.5 over its vwap_distance_pct of
        // 9.0. A bottom reversal gives nothing even with 3.0 in its details, and a high reversal
        // without a figure gives 0.0, not an empty value.
        std::optional<double> vwap;
        bool bar;
        // For the two breaks a count left out still gives 0, not an empty value. The high
        // reversal's 6 and the low bounce's 2 do not reach the row.
        std::optional<std::uint32_t> break_count;
        // Filled from a high break's own ratio. The ratio of a volume acceleration goes into the
        // text and leaves this field empty.
        std::optional<double> acceleration;
        std::vector<std::string> signals;
    };
    const std::vector<std::string> three{"rsi", "wick", "volume"};
    const Case cases[] = {
        {"hod break with OM tier",
         qc::HodBreak{.previous_hod = 9.5,
                      .percent_above_hod = 5.26,
                      .break_count = 3,
                      .bar_timestamp = at(-60),
                      .acceleration_ratio = 2.5,
                      .om_tier = "A",
                      .vwap_distance_pct = 1.2},
         "Lvl: $9.50 OM:A",
         0.5,
         5.26,
         1.2,
         true,
         3,
         2.5,
         {}},
        {"hod break",
         qc::HodBreak{.previous_hod = 9.995, .percent_above_hod = 0.05},
         "Lvl: $9.99",
         10.0 - 9.995,
         0.05,
         std::nullopt,
         false,
         0,
         std::nullopt,
         {}},
        {"lod break",
         qc::LodBreak{.previous_lod = 10.5,
                      .percent_below_lod = 4.76,
                      .break_count = 2,
                      .bar_timestamp = at(-60),
                      .vwap_distance_pct = 0.8},
         "Lvl: $10.50",
         -0.5,
         -4.76,
         -0.8,
         true,
         2,
         std::nullopt,
         {}},
        {"lod break without vwap",
         qc::LodBreak{.previous_lod = 10.5, .percent_below_lod = 4.76},
         "Lvl: $10.50",
         -0.5,
         -4.76,
         std::nullopt,
         false,
         0,
         std::nullopt,
         {}},
        {"volume acceleration",
         qc::VolumeAcceleration{.acceleration_ratio = 3.25},
         "3.2x accel",
         0.0,
         0.0,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         {}},
        {"volume acceleration with change",
         qc::VolumeAcceleration{.acceleration_ratio = 3.35,
                                .price_change_pct = 1.5,
                                .bar_timestamp = at(-5),
                                .vwap_distance_pct = 0.3},
         "3.4x accel",
         0.0,
         1.5,
         0.3,
         true,
         std::nullopt,
         std::nullopt,
         {}},
        {"top reversal", qc::TopReversal{.gain_from_recent_low_pct = 12.0, .hod = 11.0, .signals = three},
         "3 signals", -1.0, 12.0, std::nullopt, false, std::nullopt, std::nullopt, three},
        {"top reversal without signals",
         qc::TopReversal{.gain_from_recent_low_pct = 1.0, .hod = 10.0},
         "0 signals",
         0.0,
         1.0,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         {}},
        {"bottom reversal",
         qc::BottomReversal{
             .decline_from_recent_high_pct = 8.0, .lod = 9.0, .signals = {"rsi"}, .vwap_distance_pct = 3.0},
         "1 signals",
         -1.0,
         -8.0,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         {"rsi"}},
        {"squeeze",
         qc::Squeeze{.apex_bars = 5,
                     .apex_price = 10.5,
                     .spread_pct = 0.25,
                     .apex_vs_vwap_pct = 1.5,
                     .bar_timestamp = at(-30),
                     .vwap_distance_pct = 9.0},
         "apex 5b, 0.2% spread",
         0.5,
         1.5,
         1.5,
         true,
         std::nullopt,
         std::nullopt,
         {}},
        {"micro squeeze",
         qc::MicroSqueeze{.apex_bars = 12, .apex_price = 9.75, .spread_pct = 0.35, .apex_vs_vwap_pct = -0.5},
         "apex 12b, 0.3% spread",
         -0.25,
         -0.5,
         -0.5,
         false,
         std::nullopt,
         std::nullopt,
         {}},
        {"open momentum",
         qc::OpenMomentum{.tier = "B",
                          .previous_hod = 9.5,
                          .percent_above_hod = 5.0,
                          .break_count = 1,
                          .bar_timestamp = at(-1),
                          .vwap_distance_pct = 0.7},
         "OM:B Lvl: $9.50",
         0.5,
         5.0,
         0.7,
         true,
         1,
         std::nullopt,
         {}},
        {"fade entry with a negative gain",
         qc::FadeEntry{.gain_from_recent_low_pct = -3.4, .wait_minutes = 7, .red_candle_body_pct = 62.5},
         "+-3% ext, 7min wait, 62% body",
         0.0,
         -3.4,
         std::nullopt,
         false,
         std::nullopt,
         std::nullopt,
         {}},
        {"fade entry",
         qc::FadeEntry{.gain_from_recent_low_pct = 18.5,
                       .wait_minutes = 12,
                       .red_candle_body_pct = 63.5,
                       .vwap_distance_pct = 4.0},
         "+18% ext, 12min wait, 64% body",
         0.0,
         18.5,
         4.0,
         false,
         std::nullopt,
         std::nullopt,
         {}},
        {"hod reversal",
         qc::HodReversal{.gain_pct = 4.0, .hod = 10.5, .break_count = 6, .signals = {"a"}},
         "1 signals",
         -0.5,
         4.0,
         0.0,
         false,
         std::nullopt,
         std::nullopt,
         {"a"}},
        {"lod bounce",
         qc::LodBounce{.decline_pct = 6.0, .lod = 9.25, .break_count = 2, .vwap_distance_pct = -1.0},
         "0 signals",
         -0.75,
         -6.0,
         -1.0,
         false,
         std::nullopt,
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const AlertRow row = AlertRow::from_evaluated(alert_with(c.details));
        EXPECT_EQ(row.details, c.text);
        // Compared within a few units in the last place, because differences such as 10.0 - 9.995
        // carry rounding error. The copied or negated VWAP figures come through exactly and can be
        // compared with plain equality.
        EXPECT_DOUBLE_EQ(row.move_amount, c.move_amount);
        EXPECT_DOUBLE_EQ(row.move_percent, c.move_percent);
        EXPECT_EQ(row.vwap_distance_pct, c.vwap);
        EXPECT_EQ(row.bar_timestamp.has_value(), c.bar);
        EXPECT_EQ(row.break_count, c.break_count);
        EXPECT_EQ(row.acceleration_ratio, c.acceleration);
        EXPECT_EQ(row.reversal_signals, c.signals);
    }
}

TEST(AlertRowFromAlert, BreaksPerMinute)
{
    struct Case {
        const char* label;
        std::uint32_t break_count;
        std::optional<UtcDateTime> first_break;
        // Breaks divided by the whole seconds from first break to alert, times 60: 3 / 90 * 60 =
        // 2.0. Empty unless there are at least two breaks, a first break time and at least one
        // whole second between it and the alert.
        std::optional<double> velocity;
    };
    // at(-1, 1) is 0.999999999 s before the alert, which is zero whole seconds and would put zero
    // in the divisor. One second is the shortest span that counts: 2 / 1 * 60 = 120.
    const Case cases[] = {
        {"three breaks in 90 s", 3, at(-90), 2.0},
        {"fractions of a second are cut", 2, at(-61, 100'000'000), 2.0}, // 60.9 s: 60 whole
        {"one break", 1, at(-90), std::nullopt},
        {"no first break", 3, std::nullopt, std::nullopt},
        {"less than a whole second", 3, at(-1, 1), std::nullopt},
        {"first break after the alert", 3, at(2), std::nullopt},
        {"1.5 s after the alert", 3, at(1, 500'000'000), std::nullopt},
        {"exactly one second", 2, at(-1), 120.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool high : {true, false}) {
            qc::AlertDetails details = high ? qc::AlertDetails(qc::HodBreak{.break_count = c.break_count,
                                                                            .first_break_ts = c.first_break})
                                            : qc::AlertDetails(qc::LodBreak{.break_count = c.break_count,
                                                                            .first_break_ts = c.first_break});
            const AlertRow row = AlertRow::from_evaluated(alert_with(details));
            // Leaves the test on a mismatch, so the dereference below cannot meet an empty value.
            ASSERT_EQ(row.break_velocity.has_value(), c.velocity.has_value());
            if (c.velocity) {
                EXPECT_DOUBLE_EQ(*row.break_velocity, *c.velocity);
            }
        }
    }
}

TEST(AlertRowFromAlert, BreaksPerMinuteAcrossTheWholeRangeOfInstants)
{
    // The two instants lie further apart than a signed 64-bit second count can hold.
    qc::EvaluatedAlert alert = alert_with(qc::HodBreak{
        .break_count = 2,
        .first_break_ts = UtcDateTime::from_unix(std::numeric_limits<std::int64_t>::min() / 4 * 3)});
    // Dividing by 4 before multiplying by 3 keeps the constants in range. The span is about
    // 1.38e19 s, past the signed limit of about 9.22e18 but within an unsigned 64-bit count; a
    // signed difference that wrapped would be negative and give no rate.
    alert.timestamp = UtcDateTime::from_unix(std::numeric_limits<std::int64_t>::max() / 4 * 3);
    const AlertRow row = AlertRow::from_evaluated(alert);
    ASSERT_TRUE(row.break_velocity);
    EXPECT_GT(*row.break_velocity, 0.0);
    EXPECT_LT(*row.break_velocity, 1e-15);

    // Swaps the two instants, copying the alert time before it is overwritten. The first break now
    // follows the alert; a signed difference that wrapped would be positive, about 4.6e18, and
    // give a rate where none belongs.
    alert.details = qc::HodBreak{.break_count = 2, .first_break_ts = alert.timestamp};
    alert.timestamp = UtcDateTime::from_unix(std::numeric_limits<std::int64_t>::min() / 4 * 3);
    EXPECT_FALSE(AlertRow::from_evaluated(alert).break_velocity);
}

TEST(AlertRowFromAlert, ChangeFromThePreviousClose)
{
    struct Case {
        qc::AlertDetails details;
        std::optional<double> previous_close;
        // The change is (price - close) / close * 100: (10.0 - 8.0) / 8.0 gives 25.0 and (10.0 -
        // 12.5) / 12.5 gives -20.0. The top reversal and open momentum get none even with a close
        // of 8.0. A close of zero or less is treated like a missing one, which also keeps zero out
        // of the divisor.
        std::optional<double> change;
    };
    const Case cases[] = {
        {qc::HodBreak{}, 8.0, 25.0},
        {qc::LodBreak{}, 12.5, -20.0},
        {qc::HodBreak{}, 0.0, std::nullopt},
        {qc::HodBreak{}, -1.0, std::nullopt},
        {qc::HodBreak{}, std::nullopt, std::nullopt},
        {qc::TopReversal{}, 8.0, std::nullopt},
        {qc::OpenMomentum{}, 8.0, std::nullopt},
    };
    for (const Case& c : cases) {
        qc::EvaluatedAlert alert = alert_with(c.details);
        alert.previous_close = c.previous_close;
        const AlertRow row = AlertRow::from_evaluated(alert);
        ASSERT_EQ(row.move_from_close.has_value(), c.change.has_value()) << c.details.index();
        if (c.change) {
            EXPECT_DOUBLE_EQ(*row.move_from_close, *c.change);
        }
    }
}

TEST(AlertRowFromAlert, SharedFieldsAndDisplayTexts)
{
    // In the POSIX form the number is what must be added to local time to reach UTC, so TST-1 is
    // one hour ahead and 14:30 UTC shows as 15:30.
    test::ScopedTimeZone zone("TST-1");
    qc::EvaluatedAlert alert = alert_with(qc::HodBreak{.bar_timestamp = at(-60)});
    alert.timestamp = at(0, 5);
    alert.data_source = "polygon";
    alert.session_volume = 999'999;
    alert.country = "US";
    alert.company_name = "Abcd Inc";
    alert.sector = "Tech";
    alert.industry = "Software";
    alert.float_shares = 1'200'000;
    alert.short_percent = 15.4;
    alert.market_cap = 1.5e6;
    alert.reverse_split_date = at(-86400);
    alert.has_breaking_news = true;
    alert.breaking_news_keywords = std::vector<std::string>{"fda"};
    alert.news_sentiment = 0.25f;
    alert.news_headline = "Headline";
    alert.subscription_type = "pro";

    const AlertRow row = AlertRow::from_evaluated(alert);
    EXPECT_EQ(row.timestamp.instant, at(0, 5));
    EXPECT_EQ(row.timestamp.local.hour, 15);
    EXPECT_EQ(row.timestamp.local.utc_offset_seconds, 3600);
    ASSERT_TRUE(row.bar_timestamp);
    EXPECT_EQ(row.bar_timestamp->local.hour, 15);
    EXPECT_EQ(row.bar_timestamp->local.minute, 29);
    EXPECT_EQ(row.symbol, "ABCD");
    EXPECT_EQ(row.price, 10.0);
    EXPECT_EQ(row.volume, 1'234'567);
    EXPECT_EQ(row.volume_display, "1.2M");
    EXPECT_EQ(row.volume_ratio, 2.5);
    EXPECT_EQ(row.tier, qc::QualityTier::B);
    EXPECT_EQ(row.tier_display, "B");
    EXPECT_EQ(row.country, "US");
    EXPECT_EQ(row.float_display, "1.2M(15%)");
    EXPECT_EQ(row.float_shares, 1'200'000);
    EXPECT_EQ(row.short_percent, 15.4);
    EXPECT_EQ(row.reverse_split_date, at(-86400));
    // 1.5 million lies exactly between 1 and 2 and rounds to the even 2.
    EXPECT_EQ(row.market_cap_display, "$2M");
    EXPECT_EQ(row.company_name, "Abcd Inc");
    EXPECT_EQ(row.sector, "Tech");
    EXPECT_EQ(row.industry, "Software");
    EXPECT_EQ(row.data_source, "polygon");
    EXPECT_EQ(row.recommendation, qc::TradeRecommendation::Take);
    EXPECT_EQ(row.confidence_score, 0.75);
    EXPECT_EQ(row.historical_win_rate, 0.6);
    EXPECT_EQ(row.sample_size, 42);
    EXPECT_EQ(row.reasoning, (std::vector<std::string>{"strong volume", "clean level"}));
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda"});
    EXPECT_EQ(row.news_sentiment, 0.25f);
    EXPECT_EQ(row.news_headline, "Headline");
    EXPECT_EQ(row.subscription_type, "pro");
    EXPECT_EQ(row.session_volume, 999'999);
    // The unit is chosen before rounding: 999'999 is below a million, so it stays in thousands,
    // and 999.999 rounds to 1000.
    EXPECT_EQ(row.session_volume_display, "1000K");

    // Without the optional inputs.
    const AlertRow bare = AlertRow::from_evaluated(alert_with(qc::HodBreak{}));
    EXPECT_FALSE(bare.float_display || bare.market_cap_display || bare.session_volume_display ||
                 bare.latest_news_ts || bare.country || bare.data_source);
    EXPECT_FALSE(bare.has_breaking_news);
    EXPECT_TRUE(bare.breaking_news_keywords.empty());

    qc::EvaluatedAlert float_only = alert_with(qc::HodBreak{});
    float_only.float_shares = 1'200'000;
    EXPECT_EQ(AlertRow::from_evaluated(float_only).float_display, "1.2M");
    qc::EvaluatedAlert short_only = alert_with(qc::HodBreak{});
    short_only.short_percent = 15.4;
    // The short share is shown only as an addition to the float, so without a float the whole text
    // is empty.
    EXPECT_FALSE(AlertRow::from_evaluated(short_only).float_display);
}

TEST(AlertRowFromAlert, FeedTextsAreCutToTheirBound)
{
    // The tier alone exceeds the bound, so the details text built around it has to be cut too: it
    // still begins with OM: but loses the level that would follow the tier.
    qc::EvaluatedAlert alert =
        alert_with(qc::OpenMomentum{.tier = std::string(1000, 't'), .previous_hod = 9.5});
    alert.symbol = std::string(20'000'000, 'W');
    alert.company_name = std::string(1000, 'C');
    alert.news_headline = std::string(1000, 'h');
    alert.breaking_news_keywords = std::vector<std::string>(1000, std::string(1000, 'k'));
    alert.reasoning = std::vector<std::string>(1000, "why");
    const AlertRow row = AlertRow::from_evaluated(alert);
    EXPECT_EQ(row.symbol, std::string(max_feed_text_chars, 'W'));
    EXPECT_EQ(row.company_name->size(), max_feed_text_chars);
    EXPECT_EQ(row.news_headline->size(), max_feed_text_chars);
    EXPECT_EQ(row.breaking_news_keywords.size(), max_feed_list_items);
    EXPECT_EQ(row.breaking_news_keywords[0].size(), max_feed_text_chars);
    EXPECT_EQ(row.reasoning.size(), max_feed_list_items);
    EXPECT_EQ(row.details.size(), max_feed_text_chars);
    EXPECT_EQ(row.details.rfind("OM:ttt", 0), 0u);
}

TEST(FeedText, PrefixCountsCharactersAndStaysBounded)
{
    // Three hundred copies of a two-byte UTF-8 character, 600 bytes in all, so a limit counted in
    // bytes and one counted in characters give different results.
    std::string mu;
    for (int i = 0; i < 300; ++i) {
        mu += "\xCE\xBC";
    }
    struct Case {
        std::string in;
        // The limit is 256 characters, not bytes: after 100 letters, 156 two-byte characters still
        // fit, 100 + 312 = 412 bytes. Input that holds no valid character needs a bound in bytes
        // as well; the expected 1027 is 4 * 256 + 3.
        std::size_t kept_bytes;
    };
    const Case cases[] = {
        {"", 0},
        {std::string(256, 'a'), 256},
        {std::string(257, 'a'), 256},
        {mu, 512},                                   // 256 characters of two bytes
        {std::string(100, 'a') + mu, 100 + 2 * 156}, // never inside a character
        {std::string(5000, '\x80'), 1027},           // no UTF-8, yet not unbounded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed_text_prefix(c.in).size(), c.kept_bytes) << c.in.size();
    }
}

TEST(AlertRowFromAlert, LatestNewsTimeAsUtcText)
{
    struct Case {
        std::int64_t nanoseconds;
        // A zero fraction prints no digits, and another one prints three, six or nine, the fewest
        // that lose nothing: 120.5 ms needs six, .120500.
        const char* text;
    };
    const Case cases[] = {
        {0, "2024-01-02T14:30:00+00:00"},
        {120'000'000, "2024-01-02T14:30:00.120+00:00"},
        {120'500'000, "2024-01-02T14:30:00.120500+00:00"},
        {1, "2024-01-02T14:30:00.000000001+00:00"},
    };
    // Five hours ahead of UTC, yet the expected texts keep hour 14 and +00:00: this field does not
    // follow the local zone.
    test::ScopedTimeZone zone("TST-5");
    for (const Case& c : cases) {
        qc::EvaluatedAlert alert = alert_with(qc::HodBreak{});
        alert.latest_news_ts = at(0, c.nanoseconds);
        EXPECT_EQ(AlertRow::from_evaluated(alert).latest_news_ts, c.text);
    }
}

// A leap second shows as second 60 in the row's times and texts; the breaks per minute are
// counted on the instants, the leap second's being that of the second after it.
TEST(AlertRowFromAlert, LeapSecondShowsAsSecondSixty)
{
    test::ScopedTimeZone zone("TST-1");
    const UtcDateTime leap = qc::parse_rfc3339("2016-12-31T23:59:60Z").value();
    qc::EvaluatedAlert alert = alert_with(
        qc::HodBreak{.break_count = 2, .first_break_ts = qc::parse_rfc3339("2016-12-31T23:59:00Z").value()});
    // As an instant this is 00:00:00 of the next day, 60 s after the first break, so the rate
    // below is 2 / 60 * 60 = 2.0 although the row shows second 60.
    alert.timestamp = leap;
    alert.latest_news_ts = qc::parse_rfc3339("2016-12-31T23:59:60.5Z").value();
    const AlertRow row = AlertRow::from_evaluated(alert);
    EXPECT_EQ(row.timestamp.local.hour, 0);
    EXPECT_EQ(row.timestamp.local.minute, 59);
    EXPECT_EQ(row.timestamp.local.second, 60);
    EXPECT_EQ(row.latest_news_ts, "2016-12-31T23:59:60.500+00:00");
    ASSERT_TRUE(row.break_velocity);
    EXPECT_DOUBLE_EQ(*row.break_velocity, 2.0); // 60 whole seconds
}

TEST(AlertRowFromAlert, EnrichedPartAloneGivesThePlaceholders)
{
    const qc::EvaluatedAlert alert = alert_with(qc::HodBreak{});
    // The alert carries Take, 0.75, 0.6, 42 and two reasons, so the values below show that
    // from_enriched passes none of them on.
    const AlertRow row = AlertRow::from_enriched(alert);
    EXPECT_EQ(row.recommendation, qc::TradeRecommendation::Caution);
    EXPECT_EQ(row.confidence_score, 0.0);
    EXPECT_FALSE(row.historical_win_rate);
    EXPECT_FALSE(row.sample_size);
    EXPECT_TRUE(row.reasoning.empty());
    EXPECT_EQ(row.symbol, "ABCD");
}

} // namespace
} // namespace pelloran_core
