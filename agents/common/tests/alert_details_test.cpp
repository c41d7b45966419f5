/*
 * Checks read_alert_details against tables of JSON fixtures, both those it must accept and those
 * it must refuse with an exact message. Each fixture goes through read, which parses the text and
 * passes the buffered value on. The accepted ones are compared with a whole expected record, the
 * refused ones with the error's words through expect_errors. The refusals are split in two tables:
 * union_errors for input whose kind cannot be settled, and kind_errors for input whose kind is
 * known but whose fields are wrong. A new field or kind needs entries in these tables, and a new
 * kind also changes all_tags.
 */
#include "quorvalin_common/alert_details.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>

#include "quorvalin_common/json_reader.hpp"

// The expected records name only the fields that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvalin_common {
namespace {

// Parses a fixture and reads it as alert details. A fixture that is not JSON is recorded as a test
// failure here, so that a typo in a table is not mistaken for a refusal by the code under test.
// ADD_FAILURE is used because the fatal macros need a function that returns void, and this one has
// to return the parser's error.
Result<AlertDetails, JsonError> read(std::string_view text)
{
    JsonReader reader(text);
    auto value = reader.read_buffered();
    if (!value) {
        ADD_FAILURE() << "fixture is no JSON: " << value.error().text();
        return fail(std::move(value).error());
    }
    return read_alert_details(*value);
}

// Builds an expected time from a number, so that the expectation does not pass through the
// timestamp parsing that the fixtures check.
UtcDateTime at(std::int64_t unix_seconds)
{
    return UtcDateTime::from_unix(unix_seconds);
}
// Also the instant of "2026-03-02T14:30:00+01:00": the offset of one hour is taken off the written
// time, 14:30 - 1:00 = 13:30 UTC.
constexpr std::int64_t mar2_1330 = 1772458200; // 2026-03-02T13:30:00Z
// One hour later, 1772458200 + 3600, which is what "2026-03-02 14:30:00Z" stands for. The
// hod_break fixture writes 14:30 twice, once with +01:00 and once with Z, and expects the two
// different instants; a reader that ignored the offset would give the same one for both.
constexpr std::int64_t mar2_1430 = 1772461800;

// One fixture that must be accepted, with the record it must give.
struct Good {
    // Shown by SCOPED_TRACE when a check fails, since the loop runs all the fixtures within one
    // test.
    const char* name;
    const char* json;
    // Set from one kind's struct, which also picks the alternative. Fields that the entry does not
    // name have their defaults, so comparing the whole record also shows that keys left off or
    // null leave those defaults in place.
    AlertDetails expected;
};

// In the array form the tag comes first and the fields follow in their fixed order: in
// ["open_momentum", "A", 5, 1.5, 1, null, 100] the null fills an optional place and 100 lands in
// float_shares. A numeric tag counts kinds from 0 in the order of all_tags, so 6 is micro_squeeze
// and 7 is open_momentum. Large numbers sit on the edge of their type, such as 4294967295 for
// break_count. Keys that belong to another kind are skipped unread, so squeeze accepts a
// squeeze_count of "x".
const Good good_cases[] = {
    {"lod_break tag first",
     R"({"type": "lod_break", "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2})",
     LodBreak{.previous_lod = 4.1, .percent_below_lod = 2.5, .break_count = 2}},
    {"lod_break tag last",
     R"({"previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2, "type": "lod_break"})",
     LodBreak{.previous_lod = 4.1, .percent_below_lod = 2.5, .break_count = 2}},
    {"hod_break full, offsets, unknown keys skipped",
     R"({"previous_hod": 12, "Previous_hod": "x", "percent_above_hod": 1.5, "break_count": 4294967295,
         "type": "hod_break", "bar_timestamp": "2026-03-02T14:30:00+01:00",
         "first_break_ts": "2026-03-02 14:30:00Z", "acceleration_ratio": 2.5, "om_tier": "t1",
         "vwap_distance_pct": -0.5, "extra": {"nested": [null, {"type": 1}]}})",
     HodBreak{.previous_hod = 12.0,
              .percent_above_hod = 1.5,
              .break_count = 4294967295u,
              .bar_timestamp = at(mar2_1330),
              .first_break_ts = at(mar2_1430),
              .acceleration_ratio = 2.5,
              .om_tier = "t1",
              .vwap_distance_pct = -0.5}},
    {"hod_break array, optional tail left off", R"(["hod_break", 10.5, 1.2, 3])",
     HodBreak{.previous_hod = 10.5, .percent_above_hod = 1.2, .break_count = 3}},
    {"open_momentum by index",
     R"({"type": 7, "tier": "any text", "previous_hod": 5, "percent_above_hod": 1.5, "break_count": 1, "float_shares": -5})",
     OpenMomentum{.tier = "any text",
                  .previous_hod = 5,
                  .percent_above_hod = 1.5,
                  .break_count = 1,
                  .float_shares = -5}},
    {"open_momentum array", R"(["open_momentum", "A", 5, 1.5, 1, null, 100])",
     OpenMomentum{
         .tier = "A", .previous_hod = 5, .percent_above_hod = 1.5, .break_count = 1, .float_shares = 100}},
    {"volume_acceleration object without price change",
     R"({"type": "volume_acceleration", "acceleration_ratio": 3, "early_volume_avg": -5, "recent_volume_avg": 9223372036854775807, "recent_volume_total": 0, "window_seconds": 60})",
     VolumeAcceleration{.acceleration_ratio = 3,
                        .early_volume_avg = -5,
                        .recent_volume_avg = std::numeric_limits<std::int64_t>::max(),
                        .recent_volume_total = 0,
                        .window_seconds = 60}},
    {"volume_acceleration array of six, sixth null", R"(["volume_acceleration", 3, 1, 2, 3, 60, null])",
     VolumeAcceleration{.acceleration_ratio = 3,
                        .early_volume_avg = 1,
                        .recent_volume_avg = 2,
                        .recent_volume_total = 3,
                        .window_seconds = 60}},
    {"top_reversal object, empty signals count as present",
     R"({"type": "top_reversal", "tier": "Z", "gain_from_recent_low_pct": 9, "hod": 3, "hod_breaks": 18446744073709551615, "signals": [], "message": "m"})",
     TopReversal{.tier = "Z",
                 .gain_from_recent_low_pct = 9,
                 .hod = 3,
                 .hod_breaks = std::numeric_limits<std::uint64_t>::max(),
                 .message = "m"}},
    {"top_reversal array of seven, rsi null", R"(["top_reversal", "A", 9, 3, 2, ["rsi", "wick"], null, "m"])",
     TopReversal{.tier = "A",
                 .gain_from_recent_low_pct = 9,
                 .hod = 3,
                 .hod_breaks = 2,
                 .signals = {"rsi", "wick"},
                 .message = "m"}},
    {"bottom_reversal, optionals null",
     R"({"type": "bottom_reversal", "tier": "B", "decline_from_recent_high_pct": 4, "lod": 1, "lod_breaks": 0, "signals": ["s"], "rsi": null, "message": "m", "vwap_distance_pct": null})",
     BottomReversal{.tier = "B",
                    .decline_from_recent_high_pct = 4,
                    .lod = 1,
                    .lod_breaks = 0,
                    .signals = {"s"},
                    .message = "m"}},
    {"squeeze object, other kinds' keys ignored",
     R"({"type": "squeeze", "apex_bars": 5, "apex_price": 12, "high_slope": -0.1, "low_slope": 0.2, "spread_pct": 1, "vwap": 11, "apex_vs_vwap_pct": 3, "candles_analyzed": 40, "shape": "wedge", "message": "m", "squeeze_count": "x", "high_r_squared": null, "bar_timestamp": "2026-03-02 14:30:00Z"})",
     Squeeze{.apex_bars = 5,
             .apex_price = 12.0,
             .high_slope = -0.1,
             .low_slope = 0.2,
             .spread_pct = 1,
             .vwap = 11,
             .apex_vs_vwap_pct = 3,
             .candles_analyzed = 40,
             .shape = "wedge",
             .message = "m",
             .bar_timestamp = at(mar2_1430)}},
    {"squeeze array of ten", R"(["squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "wedge", "m"])",
     Squeeze{.apex_bars = 5,
             .apex_price = 12,
             .spread_pct = 1,
             .vwap = 11,
             .apex_vs_vwap_pct = 3,
             .candles_analyzed = 40,
             .shape = "wedge",
             .message = "m"}},
    {"micro_squeeze object, defaults",
     R"({"type": 6, "apex_bars": 5, "apex_price": 12, "high_slope": 0, "low_slope": 0, "spread_pct": 1, "vwap": 11, "apex_vs_vwap_pct": 3, "candles_analyzed": 40, "shape": "s", "message": "m"})",
     MicroSqueeze{.apex_bars = 5,
                  .apex_price = 12,
                  .spread_pct = 1,
                  .vwap = 11,
                  .apex_vs_vwap_pct = 3,
                  .candles_analyzed = 40,
                  .shape = "s",
                  .message = "m"}},
    {"micro_squeeze array of twelve", R"(["micro_squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "s", "m", null, 0.9])",
     MicroSqueeze{.apex_bars = 5,
                  .apex_price = 12,
                  .spread_pct = 1,
                  .vwap = 11,
                  .apex_vs_vwap_pct = 3,
                  .candles_analyzed = 40,
                  .shape = "s",
                  .message = "m",
                  .high_r_squared = 0.9}},
    {"fade_entry object, optionals none",
     R"({"type": "fade_entry", "gain_from_recent_low_pct": 30, "hod": 4, "hod_breaks": 2, "wait_minutes": 18446744073709551615, "red_candle_body_pct": 60, "message": "m"})",
     FadeEntry{.gain_from_recent_low_pct = 30,
               .hod = 4,
               .hod_breaks = 2,
               .wait_minutes = std::numeric_limits<std::uint64_t>::max(),
               .red_candle_body_pct = 60,
               .message = "m"}},
    {"fade_entry array of eight, rsi null", R"(["fade_entry", 30, 4, 2, 15, 1000, null, 60, "m"])",
     FadeEntry{.gain_from_recent_low_pct = 30,
               .hod = 4,
               .hod_breaks = 2,
               .wait_minutes = 15,
               .float_shares = 1000,
               .red_candle_body_pct = 60,
               .message = "m"}},
    {"hod_reversal object, defaults",
     R"({"type": "hod_reversal", "gain_pct": 20, "hod": 5, "break_count": 1, "session": "lunch", "message": "m"})",
     HodReversal{.gain_pct = 20, .hod = 5, .break_count = 1, .session = "lunch", .message = "m"}},
    {"hod_reversal array of eight", R"(["hod_reversal", 20, 5, 1, "regular", null, 70.5, ["a"], "m"])",
     HodReversal{.gain_pct = 20,
                 .hod = 5,
                 .break_count = 1,
                 .session = "regular",
                 .rsi = 70.5,
                 .signals = {"a"},
                 .message = "m"}},
    {"lod_bounce object, defaults",
     R"({"type": "lod_bounce", "decline_pct": 20, "lod": 5, "break_count": 1, "session": "s", "message": "m"})",
     LodBounce{.decline_pct = 20, .lod = 5, .break_count = 1, .session = "s", .message = "m"}},
    {"lod_bounce array of nine", R"(["lod_bounce", 20, 5, 1, "s", 7, 30, [], "m", 12.5])",
     LodBounce{.decline_pct = 20,
               .lod = 5,
               .break_count = 1,
               .session = "s",
               .float_shares = 7,
               .rsi = 30,
               .message = "m",
               .session_high_gain_pct = 12.5}},
};

// Walks good_cases in one test. A refused fixture ends the test at once, while a wrong record is
// noted and the loop goes on.
TEST(AlertDetails, ReadsEveryKindInBothForms)
{
    for (const Good& c : good_cases) {
        SCOPED_TRACE(c.name);
        auto got = read(c.json);
        // Fatal, because the checks below look into the result and there is none after a refusal.
        // The error's text is printed to show why the fixture was turned down.
        ASSERT_TRUE(got.ok()) << got.error().text();
        // Compared on its own so that a failure tells a wrong kind, shown by two differing
        // indexes, from a wrong field within the right kind.
        EXPECT_EQ(got->index(), c.expected.index());
        // Uses == inside EXPECT_TRUE, so a mismatch says only that the records differ; the trace
        // above names the fixture.
        EXPECT_TRUE(*got == c.expected);
    }
}

// Ties the position of a kind in the variant to its AlertType. The two orders have to stay in
// step: moving an alternative in one of them alone would make alert_details_type name the wrong
// kind, though the fields would still be read properly.
TEST(AlertDetails, IndexIsTheAlertType)
{
    // Ten values follow the tag, which also shows that the last two of the twelve fields may be
    // left off.
    auto got = read(R"(["micro_squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "s", "m"])");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(alert_details_type(*got), AlertType::MicroSqueeze);
}

// One fixture that must be refused, and the message it must be refused with.
struct Bad {
    const char* json;
    // The full message, except that one ending in "expected " is completed with all_tags by
    // expect_errors.
    const char* message;
};

// The list that ends an "unknown variant" message, kept once instead of in every such entry. Its
// order is also the order of the numeric tags: hod_break is 0 and lod_bounce is 10, which is why
// the range in the messages reads 0 <= i < 11.
constexpr const char* all_tags =
    "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, "
    "`squeeze`, `micro_squeeze`, `open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`";

// The order of checks shows where two faults meet. A second tag is refused before its value is
// judged, so "lod_break" followed by 5000 is a duplicate, while 5000 in first place is refused as
// an index out of range. Numbers fail in two ways: 11 is an invalid value, but -1, 1.0 and
// 18446744073709551616, which is one past the unsigned 64-bit range and arrives as a floating
// point number, are invalid types. A string is taken as a name only, so "6" is an unknown variant
// although the number 6 is a kind.
const Bad union_errors[] = {
    {"null", "invalid type: null, expected internally tagged enum AlertDetails"},
    {"true", "invalid type: boolean `true`, expected internally tagged enum AlertDetails"},
    {"5", "invalid type: integer `5`, expected internally tagged enum AlertDetails"},
    {R"("hod_break")", "invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
    {"[]", "missing field `type`"},
    {"{}", "missing field `type`"},
    {R"({"Type": "lod_break", "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2})",
     "missing field `type`"},
    {R"({"type": "lod_break", "type": "lod_break"})", "duplicate field `type`"},
    {R"({"type": "lod_break", "type": 5000})", "duplicate field `type`"},
    {R"({"type": 5000, "type": "lod_break"})",
     "invalid value: integer `5000`, expected variant index 0 <= i < 11"},
    {R"({"type": 11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
    {R"({"type": -1})", "invalid type: integer `-1`, expected variant identifier"},
    {R"({"type": 1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
    {R"({"type": null})", "invalid type: null, expected variant identifier"},
    {R"({"type": {}})", "invalid type: map, expected variant identifier"},
    {R"([[0]])", "invalid type: sequence, expected variant identifier"},
    {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
    {R"({"type": 18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected variant identifier"},
    {R"({"type": "6"})", "unknown variant `6`, expected "},
    {R"({"type": "HOD_BREAK"})", "unknown variant `HOD_BREAK`, expected "},
    // The tag is read before any field.
    {R"({"previous_hod": "x", "type": "hod_brake"})", "unknown variant `hod_brake`, expected "},
};

// The length reported for a short array need not be the number of values given. hod_reversal with
// five values says 7: rsi and signals, at places 5 and 6 from zero, may be left off, and message
// at place 7 may not. A wrong value is met before a surplus one, so "x" wins over a ninth element.
// Limits depend on the kind: 4294967296 is too large for hod_breaks in fade_entry, whereas
// top_reversal takes far larger ones. A null is fine for some optional fields and refused for
// others, such as vwap_distance_pct in hod_reversal.
const Bad kind_errors[] = {
    // Array lengths: short arrays name the fields before the first one that may not be left off.
    {R"(["hod_break", 10.5, 1.2])",
     "invalid length 2, expected struct variant AlertDetails::HodBreak with 8 elements"},
    {R"(["hod_break", 1, 2, 3, null, null, null, null, null, 9])",
     "invalid length 9, expected 8 elements in sequence"},
    {R"(["hod_break", 1, "x", 3, null, null, null, null, null, 9])",
     "invalid type: string \"x\", expected f64"},
    {R"(["hod_break", null, 1, 1])", "invalid type: null, expected f64"},
    {R"(["lod_break"])", "invalid length 0, expected struct variant AlertDetails::LodBreak with 6 elements"},
    {R"(["volume_acceleration", 3, 1, 2, 3, 60])",
     "invalid length 5, expected struct variant AlertDetails::VolumeAcceleration with 8 elements"},
    {R"(["top_reversal", "A", 9, 3, 2, [], null])",
     "invalid length 6, expected struct variant AlertDetails::TopReversal with 8 elements"},
    {R"(["top_reversal", "A", 9, 3, 2, [], null, "m", null, 1])",
     "invalid length 9, expected 8 elements in sequence"},
    {R"(["bottom_reversal", "A", 9, 3, 2, []])",
     "invalid length 5, expected struct variant AlertDetails::BottomReversal with 8 elements"},
    {R"(["squeeze"])", "invalid length 0, expected struct variant AlertDetails::Squeeze with 12 elements"},
    {R"(["squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "s"])",
     "invalid length 9, expected struct variant AlertDetails::Squeeze with 12 elements"},
    {R"(["squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "s", "m", null, null, 1])",
     "invalid length 13, expected 12 elements in sequence"},
    {R"(["micro_squeeze", 5, 12, 0, 0, 1, 11, 3, 40, "s", "m", null, null])",
     "invalid type: null, expected f64"},
    {R"(["open_momentum", "A", 5, 1.5])",
     "invalid length 3, expected struct variant AlertDetails::OpenMomentum with 7 elements"},
    {R"(["fade_entry", 30, 4, 2, 15, 1000, null, 60])",
     "invalid length 7, expected struct variant AlertDetails::FadeEntry with 9 elements"},
    {R"(["fade_entry", 30, 4, 2, 15])",
     "invalid length 5, expected struct variant AlertDetails::FadeEntry with 9 elements"},
    {R"(["fade_entry", 30, 4, 2, 15, 1, 2, 60, "m", null, 0])",
     "invalid length 10, expected 9 elements in sequence"},
    {R"(["hod_reversal", 20, 5, 1, "s", null])",
     "invalid length 7, expected struct variant AlertDetails::HodReversal with 9 elements"},
    {R"(["hod_reversal", 20, 5, 1])",
     "invalid length 3, expected struct variant AlertDetails::HodReversal with 9 elements"},
    {R"(["hod_reversal", 20, 5, 1, "s", null, null, [], "m", null])", "invalid type: null, expected f64"},
    {R"(["lod_bounce", 20, 5, 1, "s", null])",
     "invalid length 7, expected struct variant AlertDetails::LodBounce with 10 elements"},
    {R"(["lod_bounce", 20, 5, 1, "s", null, null, [], "m", 0, 0, 0])",
     "invalid length 11, expected 10 elements in sequence"},

    // Missing keys: the first required one in field order, after every value was read.
    {R"({"type": "open_momentum", "previous_hod": 5, "percent_above_hod": 1})", "missing field `tier`"},
    {R"({"type": "open_momentum", "tier": "A", "previous_hod": 5, "percent_above_hod": 1})",
     "missing field `break_count`"},
    {R"({"type": "top_reversal"})", "missing field `tier`"},
    {R"({"type": "bottom_reversal"})", "missing field `tier`"},
    {R"({"type": "top_reversal", "tier": "A", "gain_from_recent_low_pct": 1, "hod": 1, "hod_breaks": 1, "message": "m"})",
     "missing field `signals`"},
    {R"({"type": "hod_reversal"})", "missing field `gain_pct`"},
    {R"({"type": "lod_bounce"})", "missing field `decline_pct`"},
    {R"({"type": "squeeze"})", "missing field `apex_bars`"},
    {R"({"type": "micro_squeeze"})", "missing field `apex_bars`"},
    {R"({"type": "fade_entry"})", "missing field `gain_from_recent_low_pct`"},
    {R"({"type": "squeeze", "apex_bars": 5, "apex_price": 12, "high_slope": 0, "low_slope": 0, "spread_pct": 1, "vwap": 11, "apex_vs_vwap_pct": 3, "candles_analyzed": 40, "Shape": "s", "message": "m"})",
     "missing field `shape`"},
    {R"({"type": "hod_break", "break_count": "x"})", "invalid type: string \"x\", expected u32"},
    {R"({"type": "fade_entry", "hod": "x"})", "invalid type: string \"x\", expected f64"},

    // Repeated keys, also after a null.
    {R"({"type": "hod_break", "acceleration_ratio": null, "acceleration_ratio": 1})",
     "duplicate field `acceleration_ratio`"},
    {R"({"type": "squeeze", "vwap": 1, "vwap": 1})", "duplicate field `vwap`"},
    {R"({"type": "fade_entry", "rsi": null, "rsi": "x"})", "duplicate field `rsi`"},

    // Value types and their words.
    {R"({"type": "hod_break", "break_count": 2.0})", "invalid type: floating point `2.0`, expected u32"},
    {R"({"type": "hod_break", "break_count": 4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"type": "hod_break", "break_count": null})", "invalid type: null, expected u32"},
    {R"({"type": "hod_break", "previous_hod": "12"})", "invalid type: string \"12\", expected f64"},
    {R"({"type": "volume_acceleration", "early_volume_avg": 9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"type": "volume_acceleration", "early_volume_avg": 1e3})",
     "invalid type: floating point `1000.0`, expected i64"},
    {R"({"type": "top_reversal", "hod_breaks": 2.0})", "invalid type: floating point `2.0`, expected usize"},
    {R"({"type": "top_reversal", "hod_breaks": -1})", "invalid value: integer `-1`, expected usize"},
    {R"({"type": "squeeze", "candles_analyzed": -1})", "invalid value: integer `-1`, expected usize"},
    {R"({"type": "fade_entry", "wait_minutes": -1})", "invalid value: integer `-1`, expected u64"},
    {R"({"type": "fade_entry", "hod_breaks": 4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {R"({"type": "squeeze", "apex_bars": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
    {R"({"type": "hod_reversal", "float_shares": 9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64"},
    {R"({"type": "top_reversal", "signals": null})", "invalid type: null, expected a sequence"},
    {R"({"type": "hod_reversal", "signals": null})", "invalid type: null, expected a sequence"},
    {R"({"type": "lod_bounce", "signals": [5]})", "invalid type: integer `5`, expected a string"},
    {R"({"type": "hod_reversal", "vwap_distance_pct": null})", "invalid type: null, expected f64"},
    {R"({"type": "lod_bounce", "session_high_gain_pct": null})", "invalid type: null, expected f64"},
    {R"({"type": "micro_squeeze", "high_r_squared": null})", "invalid type: null, expected f64"},
    {R"({"type": "micro_squeeze", "squeeze_count": null})", "invalid type: null, expected u32"},
    {R"({"type": "open_momentum", "tier": 1})", "invalid type: integer `1`, expected a string"},
    {R"({"type": "hod_break", "bar_timestamp": "yesterday"})", "input contains invalid characters"},
    {R"({"type": "hod_break", "bar_timestamp": 1700000000})",
     "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time string"},
    {R"({"type": "squeeze", "bar_timestamp": ""})", "premature end of input"},
    {R"({"type": "lod_break", "first_break_ts": "2026-02-30T10:00:00Z"})", "input is out of range"},
};

// Reads each fixture and compares the error's message word for word. It returns void because
// ASSERT_FALSE needs that. A fixture that is accepted by mistake ends this function, and the
// entries after it are not tried.
void expect_errors(std::span<const Bad> cases)
{
    for (const Bad& c : cases) {
        // The entries have no name, so the JSON itself marks the failing one.
        SCOPED_TRACE(c.json);
        auto got = read(c.json);
        ASSERT_FALSE(got.ok());
        std::string expected = c.message;
        // Meant for the unknown variant entries, whose messages break off after "expected ". For
        // example, "unknown variant `6`, expected " goes on with "one of `hod_break`, ...". The
        // trailing space is part of the test, so an entry that ends in "expected f64" is left as
        // it is.
        if (expected.ends_with("expected ")) {
            expected += all_tags;
        }
        EXPECT_EQ(got.error().message(), expected);
        EXPECT_FALSE(got.error().has_position()); // placed by the reader of the whole body
    }
}

// Refusals that come before any field is read: the value is neither an object nor an array, or its
// tag is missing, repeated or unknown.
TEST(AlertDetails, UnionErrors)
{
    expect_errors(union_errors);
}
// Refusals that come after the tag has been accepted: array lengths, missing or repeated keys, and
// values of the wrong type or range.
TEST(AlertDetails, KindErrors)
{
    expect_errors(kind_errors);
}

} // namespace
} // namespace quorvalin_common
