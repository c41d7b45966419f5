/*
 * Checks how an alert row is read from JSON: what the keys accept, what they become, and the exact
 * message when reading fails. The tests build an object text with row_json, giving entries to add
 * or replace and keys to leave out. read_row parses that text into a buffered value and hands its
 * members to AlertRow::from_entries; row_error does the same but returns just the message. Tests
 * that look at local time set a scoped zone before reading, since the row stores its local times.
 */
#include "pelloran_core/alert_row.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "pelloran_core/server_message.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "row_json.hpp"
#include "time_zone.hpp"

namespace pelloran_core {
namespace {

using quorvalin_common::AlertType;
using quorvalin_common::JsonError;
using quorvalin_common::QualityTier;
using quorvalin_common::Result;
using quorvalin_common::TradeRecommendation;
using quorvalin_common::UtcDateTime;
using test::row_json;

// The row straight from an object, without an envelope.
Result<AlertRow, JsonError> read_row(const std::string& object)
{
    quorvalin_common::JsonReader reader(object);
    // Errors in the JSON itself come back from here, before any row rule is applied. The text has
    // to hold an object, since members() is called without a look at the kind.
    auto value = reader.read_buffered();
    if (!value) {
        return quorvalin_common::fail(std::move(value).error());
    }
    return AlertRow::from_entries(value->members());
}

// Returns the fixed text (read) when the row was read, so a case that ought to fail but does not
// shows up as a mismatch with the expected message.
std::string row_error(const std::string& object)
{
    auto row = read_row(object);
    if (row) {
        return "(read)";
    }
    // from_entries gets buffered entries and not the text, so its errors must come without a
    // position.
    EXPECT_FALSE(row.error().has_position()) << "the caller places the error";
    return row.error().message();
}

TEST(AlertRowKeys, EveryFieldNameHasItsNumberAndNothingElseHasOne)
{
    // A key's number is its place in alert_row_key_names, so the lookup and the order of that list
    // have to change together.
    for (std::size_t i = 0; i < alert_row_key_names.size(); ++i) {
        EXPECT_EQ(alert_row_key_index(alert_row_key_names[i]), i);
    }
    for (const char* other :
         {"", "Symbol", "symbol ", "type", "timestamps", "vwap_distance_pc", "breaking_news_keywords_"}) {
        // 44 is the answer for a text that is no key. Among the texts are near misses that differ
        // by case, a trailing space, one letter too many or one too few, so a lookup that compares
        // only part of the name would not pass.
        EXPECT_EQ(alert_row_key_index(other), 44u) << other;
    }
}

TEST(AlertRowRead, RequiredKeysAloneGiveTheDefaults)
{
    auto row = read_row(row_json());
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->symbol, "ABCD");
    EXPECT_EQ(row->alert_type, AlertType::HodBreak);
    EXPECT_EQ(row->alert_type_code, U'H');
    EXPECT_EQ(row->volume, 150000);
    EXPECT_EQ(row->tier, QualityTier::A);
    EXPECT_EQ(row->recommendation, TradeRecommendation::Take);
    EXPECT_EQ(row->reasoning, (std::vector<std::string>{"volume surge", "clean break"}));
    // The lists and the flag may be left out and are then empty and false, but null is no
    // substitute: Failures shows it refused for reversal_signals and has_breaking_news. They are
    // therefore not among the null entries below.
    EXPECT_TRUE(row->reversal_signals.empty());
    EXPECT_TRUE(row->breaking_news_keywords.empty());
    EXPECT_FALSE(row->has_breaking_news);

    // A row with all 24 optional keys null equals the row without them.
    auto nulls = read_row(row_json({
        {"bar_timestamp", "null"},
        {"country", "null"},
        {"float_display", "null"},
        {"float_shares", "null"},
        {"short_percent", "null"},
        {"reverse_split_date", "null"},
        {"market_cap_display", "null"},
        {"company_name", "null"},
        {"sector", "null"},
        {"industry", "null"},
        {"data_source", "null"},
        {"historical_win_rate", "null"},
        {"sample_size", "null"},
        {"news_sentiment", "null"},
        {"latest_news_ts", "null"},
        {"news_headline", "null"},
        {"subscription_type", "null"},
        {"break_count", "null"},
        {"acceleration_ratio", "null"},
        {"break_velocity", "null"},
        {"move_from_close", "null"},
        {"session_volume", "null"},
        {"session_volume_display", "null"},
        {"vwap_distance_pct", "null"},
    }));
    ASSERT_TRUE(nulls) << nulls.error().text();
    // Compares whole rows, so a null that was stored as anything but an absent value would show
    // here.
    EXPECT_EQ(*nulls, *row);
    EXPECT_FALSE(row->bar_timestamp || row->country || row->float_display || row->float_shares ||
                 row->short_percent || row->reverse_split_date || row->market_cap_display ||
                 row->company_name || row->sector || row->industry || row->data_source ||
                 row->historical_win_rate || row->sample_size || row->news_sentiment || row->latest_news_ts ||
                 row->news_headline || row->subscription_type || row->break_count ||
                 row->acceleration_ratio || row->break_velocity || row->move_from_close ||
                 row->session_volume || row->session_volume_display || row->vwap_distance_pct);
}

TEST(AlertRowRead, EveryKeyGivenIsStoredInItsField)
{
    test::ScopedTimeZone zone("TST-1");
    // Several values sit at a limit or cross a type: break_count is the largest unsigned 32-bit
    // number, session_volume the smallest signed 64-bit one, and acceleration_ratio and price are
    // integers where a double is kept. The float text needs the raw string delimiter x, because
    // the )" inside it would end a plain one. latest_news_ts takes free text: the row keeps it as
    // a string and does not require a time.
    auto row = read_row(row_json({
        {"bar_timestamp", R"("2024-01-02T14:29:00.250Z")"},
        {"country", R"("US")"},
        {"float_display", R"x("1.2M(15%)")x"},
        {"float_shares", "1200000"},
        {"short_percent", "15.4"},
        {"reverse_split_date", R"("2024-01-02T00:00:00-05:00")"},
        {"market_cap_display", R"("$2M")"},
        {"company_name", R"("Abcd \"Holdings\" Inc")"},
        {"sector", R"("Tech")"},
        {"industry", R"("Software")"},
        {"data_source", R"("polygon")"},
        {"historical_win_rate", "0.61"},
        {"sample_size", "-12"},
        {"reversal_signals", R"(["rsi"])"},
        {"breaking_news_keywords", R"(["fda","merger"])"},
        {"has_breaking_news", "true"},
        {"news_sentiment", "0.25"},
        {"latest_news_ts", R"("yesterday, roughly")"},
        {"news_headline", R"("Headline")"},
        {"subscription_type", R"("pro")"},
        {"break_count", "4294967295"},
        {"acceleration_ratio", "2"},
        {"break_velocity", "2.5"},
        {"move_from_close", "-3.5"},
        {"session_volume", "-9223372036854775808"},
        {"session_volume_display", R"("1.0M")"},
        {"vwap_distance_pct", "1e-3"},
        {"alert_type_code", R"("\u00e9")"},
        {"price", "12"},
    }));
    ASSERT_TRUE(row) << row.error().text();
    // 1704205740 is 14:29:00 UTC on that day, and the .250 ends up in the nanoseconds. The local
    // hour below is 15 because TST-1 is one hour ahead of UTC.
    EXPECT_EQ(row->bar_timestamp->instant, UtcDateTime::from_unix(1704205740, 250'000'000));
    EXPECT_EQ(row->bar_timestamp->local.hour, 15);
    EXPECT_EQ(row->country, "US");
    EXPECT_EQ(row->float_display, "1.2M(15%)");
    EXPECT_EQ(row->float_shares, 1200000);
    EXPECT_EQ(row->short_percent, 15.4);
    // Held in UTC whatever the local zone: 2024-01-02T05:00:00Z.
    EXPECT_EQ(row->reverse_split_date, UtcDateTime::from_unix(1704171600));
    EXPECT_EQ(row->market_cap_display, "$2M");
    EXPECT_EQ(row->company_name, "Abcd \"Holdings\" Inc");
    EXPECT_EQ(row->sector, "Tech");
    EXPECT_EQ(row->industry, "Software");
    EXPECT_EQ(row->data_source, "polygon");
    EXPECT_EQ(row->historical_win_rate, 0.61);
    EXPECT_EQ(row->sample_size, -12);
    EXPECT_EQ(row->reversal_signals, std::vector<std::string>{"rsi"});
    EXPECT_EQ(row->breaking_news_keywords, (std::vector<std::string>{"fda", "merger"}));
    EXPECT_TRUE(row->has_breaking_news);
    EXPECT_EQ(row->news_sentiment, 0.25f);
    EXPECT_EQ(row->latest_news_ts, "yesterday, roughly");
    EXPECT_EQ(row->news_headline, "Headline");
    EXPECT_EQ(row->subscription_type, "pro");
    EXPECT_EQ(row->break_count, 4294967295u);
    EXPECT_EQ(row->acceleration_ratio, 2.0);
    EXPECT_EQ(row->break_velocity, 2.5);
    EXPECT_EQ(row->move_from_close, -3.5);
    EXPECT_EQ(row->session_volume, INT64_MIN);
    EXPECT_EQ(row->session_volume_display, "1.0M");
    EXPECT_EQ(row->vwap_distance_pct, 0.001);
    // The escape is decoded before the length is judged, so this counts as one character although
    // it takes two bytes in UTF-8.
    EXPECT_EQ(row->alert_type_code, U'\u00e9');
    EXPECT_EQ(row->price, 12.0);
}

TEST(AlertRowRead, TimestampIsTheSameInstantInLocalTime)
{
    test::ScopedTimeZone zone("TST-1");
    // The separator may be T, t or a space, and the zone Z, UTC or a numeric offset. 09:30 at
    // -05:00 is 14:30 UTC, so all five texts give one instant.
    for (const char* text : {"2024-01-02T14:30:00Z", "2024-01-02 14:30:00Z", "2024-01-02t14:30:00Z",
                             "2024-01-02T14:30:00UTC", "2024-01-02T09:30:00-05:00"}) {
        auto row = read_row(row_json({{"timestamp", '"' + std::string(text) + '"'}}));
        ASSERT_TRUE(row) << text << ": " << row.error().text();
        EXPECT_EQ(row->timestamp.instant, UtcDateTime::from_unix(1704205800)) << text;
        EXPECT_EQ(row->timestamp.local.hour, 15) << text;
        EXPECT_EQ(row->timestamp.local.minute, 30) << text;
        EXPECT_EQ(row->timestamp.local.utc_offset_seconds, 3600) << text;
    }
}

TEST(AlertRowRead, LeapSecondStaysSecondSixtyInLocalTime)
{
    test::ScopedTimeZone zone("TST-1");
    // Both local times of the row go through the same checks. 23:59:60.5 UTC becomes 00:59:60.5 on
    // January 1 in this zone: day and hour move, while second 60 and the fraction stay.
    for (const char* key : {"timestamp", "bar_timestamp"}) {
        auto row = read_row(row_json({{key, R"("2016-12-31T23:59:60.5Z")"}}));
        ASSERT_TRUE(row) << key << ": " << row.error().text();
        // The reference points into row, which lives to the end of the loop body. Dereferencing
        // bar_timestamp relies on the read having filled it from the key given in that pass.
        const auto& time = std::string_view(key) == "timestamp" ? row->timestamp : *row->bar_timestamp;
        EXPECT_EQ(time.local.day, 1) << key;
        EXPECT_EQ(time.local.hour, 0) << key;
        EXPECT_EQ(time.local.minute, 59) << key;
        EXPECT_EQ(time.local.second, 60) << key;
        EXPECT_EQ(time.local.nanosecond, 500'000'000u) << key;
        // The instant is the one after it, as before.
        EXPECT_EQ(time.instant.unix_seconds(), 1'483'228'800) << key;
    }
    // The split date has no local form: read through civil() it keeps December 31, where the two
    // times above have moved to day 1.
    auto split = read_row(row_json({{"reverse_split_date", R"("2016-12-31T23:59:60Z")"}}));
    ASSERT_TRUE(split) << split.error().text();
    EXPECT_EQ(split->reverse_split_date->civil().second, 60);
    EXPECT_EQ(split->reverse_split_date->civil().day, 31);
}

TEST(AlertRowRead, EnumerationForms)
{
    struct Case {
        const char* tier;
        QualityTier expected;
    };
    // A variant may be a plain string or an object with the variant as its single key. The value
    // under that key carries nothing, so null and {} are accepted; Failures shows 1 refused there,
    // as well as objects with no key or with two.
    for (const Case& c : {Case{R"("A")", QualityTier::A}, Case{R"({"B":null})", QualityTier::B},
                          Case{R"({"C":{}})", QualityTier::C}}) {
        auto row = read_row(row_json({{"tier", c.tier}}));
        ASSERT_TRUE(row) << c.tier << ": " << row.error().text();
        EXPECT_EQ(row->tier, c.expected) << c.tier;
    }
    auto row =
        read_row(row_json({{"alert_type", R"({"lod_bounce":null})"}, {"recommendation", R"("PASS")"}}));
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->alert_type, AlertType::LodBounce);
    EXPECT_EQ(row->recommendation, TradeRecommendation::Pass);
}

TEST(AlertRowRead, KeyOrderAndForeignKeysDoNotChangeTheRow)
{
    auto entries = test::required_row_entries();
    auto forward = read_row(test::object_of(entries));
    std::reverse(entries.begin(), entries.end());
    entries.insert(entries.begin() + 3, {"Symbol", R"("XYZ")"});
    entries.insert(entries.begin() + 5, {"type", R"({"nested":[1,2,{"x":null}]})"});
    // A second Symbol, now a number instead of a string: foreign keys are neither checked for kind
    // nor refused as duplicates, unlike the row's own keys.
    entries.push_back({"Symbol", "1"});
    auto backward = read_row(test::object_of(entries));
    ASSERT_TRUE(forward) << forward.error().text();
    ASSERT_TRUE(backward) << backward.error().text();
    EXPECT_EQ(*forward, *backward);
}

TEST(AlertRowRead, Failures)
{
    struct Case {
        std::string object;
        // Compared in full, so the wording, the quoting and the order of the listed variants are
        // all fixed by these cases.
        std::string message;
    };
    // 9223372036854775808 is 2^63, 4294967296 is 2^32 and 2147483648 is 2^31, each one more than
    // its field can hold. A number written with a fraction or an exponent is refused for an
    // integer field even when its value is whole. Text inserted at position 1 lands right after
    // the opening brace, so the regular key later on is the repeat; a first country of null
    // already counts as given. With both timestamp and symbol missing, the message names timestamp
    // alone.
    const Case cases[] = {
        // Kinds and nulls.
        {row_json({{"has_breaking_news", "null"}}), "invalid type: null, expected a boolean"},
        {row_json({{"reversal_signals", "null"}}), "invalid type: null, expected a sequence"},
        {row_json({{"reasoning", R"(["a",1])"}}), "invalid type: integer `1`, expected a string"},
        {row_json({{"symbol", "null"}}), "invalid type: null, expected a string"},
        {row_json({{"price", R"("12.5")"}}), "invalid type: string \"12.5\", expected f64"},
        {row_json({{"news_sentiment", "true"}}), "invalid type: boolean `true`, expected f32"},
        // Characters.
        {row_json({{"alert_type_code", R"("HL")"}}), "invalid value: string \"HL\", expected a character"},
        {row_json({{"alert_type_code", R"("")"}}), "invalid value: string \"\", expected a character"},
        {row_json({{"alert_type_code", "1"}}), "invalid type: integer `1`, expected a character"},
        // Integer widths.
        {row_json({{"volume", "1000.0"}}), "invalid type: floating point `1000.0`, expected i64"},
        {row_json({{"volume", "9223372036854775808"}}),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {row_json({{"break_count", "-1"}}), "invalid value: integer `-1`, expected u32"},
        {row_json({{"break_count", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
        {row_json({{"sample_size", "2147483648"}}), "invalid value: integer `2147483648`, expected i32"},
        {row_json({{"float_shares", "3e0"}}), "invalid type: floating point `3.0`, expected i64"},
        // Enumerations.
        {row_json({{"tier", R"({"A":null,"B":null})"}}),
         "invalid value: map, expected map with a single key"},
        {row_json({{"tier", "{}"}}), "invalid value: map, expected map with a single key"},
        {row_json({{"tier", "1"}}), "invalid type: integer `1`, expected string or map"},
        {row_json({{"tier", R"({"A":1})"}}), "invalid type: integer `1`, expected unit"},
        {row_json({{"tier", R"("a")"}}), "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {row_json({{"recommendation", R"("take")"}}),
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {row_json({{"alert_type", R"("HOD_BREAK")"}}),
         "unknown variant `HOD_BREAK`, expected one of `hod_break`, `lod_break`, "
         "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`, "
         "`open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`"},
        // Date-times.
        {row_json({{"timestamp", R"("2024-01-02")"}}), "premature end of input"},
        {row_json({{"timestamp", R"("2024-01-02T14:30:00Z x")"}}), "trailing input"},
        {row_json({{"timestamp", R"("2024-01-02T14:30:00")"}}), "premature end of input"},
        {row_json({{"timestamp", R"("2024-13-02T14:30:00Z")"}}), "input is out of range"},
        {row_json({{"timestamp", "5"}}),
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {row_json({{"reverse_split_date", R"("2024-02-30T00:00:00Z")"}}), "input is out of range"},
        // Repeats and absences.
        {row_json().insert(1, R"("symbol":"ABCD",)"), "duplicate field `symbol`"},
        {row_json({{"country", R"("US")"}}).insert(1, R"("country":null,)"), "duplicate field `country`"},
        {row_json({}, {"timestamp", "symbol"}), "missing field `timestamp`"},
        {row_json({}, {"reasoning"}), "missing field `reasoning`"},
        {row_json({{"Symbol", R"("ABCD")"}}, {"symbol"}), "missing field `symbol`"},
        // A fault met in the walk comes before a missing key.
        {row_json({{"price", "null"}}, {"timestamp"}), "invalid type: null, expected f64"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(row_error(c.object), c.message) << c.object;
    }
}

} // namespace
} // namespace pelloran_core
