/*
 * Checks how a JSON delivery becomes an EvaluatedAlert and which error a refused one gives. Tests
 * build their text mostly by changing a key or two of a minimal body, then hand it to
 * parse_evaluated_alert. The refusal and agreement tests also run parse_evaluated_alert_exact,
 * whose outcome must be the same. Three layers of keys, evaluated, enriched and base, are judged
 * in that order, which decides the error that is reported. A body without an alert_id gets a
 * random one, so tests that compare two readings level the ids first.
 */
#include "quorvalin_common/evaluated_alert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace quorvalin_common {
namespace {

// A delivery body as (key, raw JSON value) pairs, written in order: the outer layers' keys
// first, as the upstream pipeline writes them.
class Body {
public:
    // Replaces the first pair with this key where it stands, so a changed value keeps its place in
    // the text, which matters for which error comes first; a key not yet present is appended. The
    // result refers to this object, so a chain that starts from a temporary must be copied within
    // the same statement, as storing it in a table does.
    Body& set(const std::string& key, std::string raw)
    {
        for (auto& pair : pairs_) {
            if (pair.first == key) {
                pair.second = std::move(raw);
                return *this;
            }
        }
        return add(key, std::move(raw));
    }
    // Appends without looking for the key, which is how tests make duplicate fields.
    Body& add(const std::string& key, std::string raw)
    {
        pairs_.emplace_back(key, std::move(raw));
        return *this;
    }
    // Removes every pair with the key. An absent key is no error, so dropping `Symbol` from
    // minimal() changes nothing.
    Body& drop(const std::string& key)
    {
        std::erase_if(pairs_, [&](const auto& pair) { return pair.first == key; });
        return *this;
    }
    Body& reverse()
    {
        std::reverse(pairs_.begin(), pairs_.end());
        return *this;
    }
    std::string text() const
    {
        std::string out = "{";
        for (const auto& [key, raw] : pairs_) {
            // Anything longer than the opening brace means a pair has been written, so the comma
            // goes before each pair but the first.
            if (out.size() > 1) {
                out += ", ";
            }
            out += "\"" + key + "\": " + raw;
        }
        return out + "}";
    }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// Every required key of the three layers and nothing else.
Body minimal()
{
    // The first four keys belong to the evaluated layer, quality_tier to the enriched one and the
    // rest to the base layer. alert_id and total_points are absent because the parser supplies
    // them, a generated id and 0. A new required key must be added here, or the tests that expect
    // a good body will fail with a missing field.
    return Body()
        .set("recommendation", R"("TAKE")")
        .set("confidence_score", "0.75")
        .set("reasoning", R"(["fresh high"])")
        .set("evaluation_latency_us", "120")
        .set("quality_tier", R"("B")")
        .set("symbol", R"("ABC")")
        .set("timestamp", R"("2024-03-01T14:30:05Z")")
        .set("alert_type", R"("lod_break")")
        .set("price", "10")
        .set("volume", "-5")
        .set("volume_ratio", "1.5")
        .set("session", R"("regular")")
        .set("details",
             R"({"type": "lod_break", "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2})");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes lower-case hex with hyphens in the 8-4-4-4-12 layout. The size check comes first so that
// the fixed indexes used later exist.
bool is_v4_uuid(const std::string& id)
{
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // True for a bad character: at a hyphen position anything but '-', elsewhere anything
        // outside 0-9 and a-f, so upper-case hex fails too.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant fixes the top two bits to 10, leaving 1000 to 1011: 8, 9, a or b.
    return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(EvaluatedAlert, ReadsEveryLayerOfARealisticBody)
{
    const std::string body = read_file(PELLORAN_SOURCE_DIR "/tests/fixtures/evaluated_alert_full.json");
    auto got = parse_evaluated_alert(body);
    ASSERT_TRUE(got.ok()) << got.error().text();

    EvaluatedAlert e;
    e.alert_id = "3f6c2a9e-1b7d-4c52-9a0e-7d41b2c8e915";
    e.symbol = "NVTX";
    e.timestamp = UtcDateTime::from_unix(1772461805, 123456789);
    e.alert_type = AlertType::HodBreak;
    e.price = 12.47;
    e.volume = 1843200;
    e.volume_ratio = 4.62;
    e.session = TradingSession::Regular;
    // Values are matched to HodBreak by position, so a member added or moved there changes what
    // each number here stands for.
    e.details =
        HodBreak{12.31, 1.3,      3,   UtcDateTime::from_unix(1772461800), UtcDateTime::from_unix(1772462460),
                 2.85,  "tier_1", 6.42};
    e.data_source = "polygon_ws";
    e.session_volume = 9204117;
    e.quality_tier = QualityTier::A;
    e.company_name = "Novatex Therapeutics Inc.";
    e.industry = "Biotechnology";
    e.sector = "Healthcare";
    e.avg_volume = 2311000;
    e.gap_percent = 18.4;
    e.previous_close = 10.53;
    e.session_open = 11.9;
    e.short_percent = 14.2;
    e.market_cap = 412500000.0;
    e.country = "US";
    e.float_shares = 28400000;
    e.true_hod = 12.49;
    e.watchlist_source = "premarket_gappers";
    e.reverse_split_date = UtcDateTime::from_unix(1763078400);
    e.is_etf = false;
    e.shortable_indicator = 3.0;
    e.shortable_shares = 1250000;
    e.dollar_volume = 22984704.0;
    e.has_breaking_news = true;
    e.breaking_news_keywords = std::vector<std::string>{"FDA", "approval", "phase 3"};
    e.news_sentiment = 0.82f;
    e.latest_news_ts = UtcDateTime::from_unix(1772459921);
    e.news_headline =
        "Novatex receives FDA approval for lead oncology candidate after positive phase 3 readout";
    e.is_contract_news = false;
    e.subscription_type = "premium";
    e.recommendation = TradeRecommendation::Take;
    e.confidence_score = 0.87;
    e.total_points = 42;
    e.historical_win_rate = 0.64;
    e.sample_size = 311;
    e.reasoning = {"Fresh high of day on 4.6x relative volume",
                   "Breaking FDA news with strongly positive sentiment",
                   "Low float under 30M shares with 14% short interest", "Price holding 6.4% above VWAP"};
    e.evaluation_latency_us = 1840;
    EXPECT_TRUE(*got == e);
}

TEST(EvaluatedAlert, RequiredKeysAloneGiveDefaultsAndANewId)
{
    auto got = parse_evaluated_alert(minimal().text());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->total_points, 0);
    EXPECT_EQ(got->historical_win_rate, std::nullopt);
    EXPECT_EQ(got->sample_size, std::nullopt);
    EXPECT_EQ(got->company_name, std::nullopt);
    EXPECT_EQ(got->breaking_news_keywords, std::nullopt);
    EXPECT_EQ(got->news_sentiment, std::nullopt);
    EXPECT_EQ(got->data_source, std::nullopt);
    EXPECT_EQ(got->session_volume, std::nullopt);
    EXPECT_EQ(got->volume, -5);
    EXPECT_EQ(got->price, 10.0);
    EXPECT_EQ(got->quality_tier, QualityTier::B);
    EXPECT_EQ(got->recommendation, TradeRecommendation::Take);
    EXPECT_EQ(got->reasoning, std::vector<std::string>{"fresh high"});
    EXPECT_TRUE(std::holds_alternative<LodBreak>(got->details));
    EXPECT_TRUE(is_v4_uuid(got->alert_id)) << got->alert_id;

    std::set<std::string> ids;
    // A fixed id would pass the format check, so 64 readings of one body must leave 64 entries in
    // the set, which drops repeats.
    for (int i = 0; i < 64; ++i) {
        auto again = parse_evaluated_alert(minimal().text());
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(is_v4_uuid(again->alert_id)) << again->alert_id;
        ids.insert(again->alert_id);
    }
    EXPECT_EQ(ids.size(), 64u);
}

TEST(EvaluatedAlert, IdsAreVersionFourUuids)
{
    std::set<char> variants;
    for (int i = 0; i < 200; ++i) {
        const std::string id = default_alert_id();
        ASSERT_TRUE(is_v4_uuid(id)) << id;
        // Index 19 can be one of four digits. With two random bits, the chance that 200 ids all
        // share one digit is 4 in 4^200, so a single entry means the nibble is fixed.
        variants.insert(id[19]);
    }
    EXPECT_GE(variants.size(), 2u); // the variant nibble keeps two random bits
}

// Bodies that must read as `minimal()` does, but for the generated id.
TEST(EvaluatedAlert, KeyOrderUnknownKeysAndEscapedKeysChangeNothing)
{
    auto reference = parse_evaluated_alert(minimal().text());
    ASSERT_TRUE(reference.ok());
    // An unknown key may occur twice and hold any sound JSON; the `symbol` nested in it is not
    // taken for the outer one, and `1e-400` is too small for a double but no error. Keys are
    // compared after unescaping and with case, so the escaped key counts as symbol while `Symbol`
    // is unknown. 15e-1 equals the 1.5 of minimal().
    const std::string variants[] = {
        minimal().reverse().text(),
        minimal()
            .add("extra", R"({"a": [1, {"b": null}], "symbol": 5})")
            .add("extra", "[true, 1e-400, -0]")
            .text(),
        minimal().drop("symbol").add("\\u0073ymbol", R"("ABC")").text(),
        minimal().set("volume_ratio", "15e-1").add("Symbol", "0").text(),
        "\r\n\t " + minimal().text() + " \n\t\r ",
    };
    for (const std::string& body : variants) {
        SCOPED_TRACE(body);
        auto got = parse_evaluated_alert(body);
        ASSERT_TRUE(got.ok()) << got.error().text();
        // Each reading generated its own id, which would make otherwise equal records differ.
        got->alert_id = reference->alert_id;
        EXPECT_TRUE(*got == *reference);
    }
}

TEST(EvaluatedAlert, AcceptedValueForms)
{
    // An enumeration reads from its name or from an object with that name as its single key. Under
    // alert_type and session the value inside may be null or {}, whereas quality_tier and
    // recommendation refuse {} there, as ValueErrors shows. A number too large for f32 becomes
    // infinity, and an integer beyond 64 bits still reads as a price. null leaves an optional
    // member empty.
    const std::vector<std::pair<Body, std::function<bool(const EvaluatedAlert&)>>> cases = {
        {minimal().set("alert_type", R"({"squeeze": null})"),
         [](auto& a) { return a.alert_type == AlertType::Squeeze; }},
        {minimal().set("alert_type", R"({"squeeze": {}})"),
         [](auto& a) { return a.alert_type == AlertType::Squeeze; }},
        {minimal().set("session", R"("unknown")"),
         [](auto& a) { return a.session == TradingSession::Unknown; }},
        {minimal().set("session", R"({"afterhours": {}})"),
         [](auto& a) { return a.session == TradingSession::Afterhours; }},
        {minimal().set("quality_tier", R"({"A": null})"),
         [](auto& a) { return a.quality_tier == QualityTier::A; }},
        {minimal().set("recommendation", R"("PASS")"),
         [](auto& a) { return a.recommendation == TradeRecommendation::Pass; }},
        {minimal().set("recommendation", R"( { "PASS" : null } )"),
         [](auto& a) { return a.recommendation == TradeRecommendation::Pass; }},
        {minimal().set("recommendation", R"({"CAUTION":null})"),
         [](auto& a) { return a.recommendation == TradeRecommendation::Caution; }},
        {minimal().set("alert_id", R"("")"), [](auto& a) { return a.alert_id.empty(); }},
        {minimal().set("timestamp", R"("2024-03-01T09:30:05-05:00")"),
         [](auto& a) { return a.timestamp == UtcDateTime::from_unix(1709303405); }},
        {minimal().set("timestamp", R"("2016-12-31T23:59:60Z")"),
         [](auto& a) { return a.timestamp.is_leap_second() && a.timestamp.civil().second == 60; }},
        {minimal().set("session_volume", "null").set("data_source", "null"),
         [](auto& a) { return !a.session_volume && !a.data_source; }},
        {minimal().set("is_etf", "null").set("is_contract_news", "false"),
         [](auto& a) { return !a.is_etf && a.is_contract_news == false; }},
        {minimal().set("news_sentiment", "0.1"), [](auto& a) { return a.news_sentiment == 0.1f; }},
        {minimal().set("news_sentiment", "1e300"),
         [](auto& a) { return a.news_sentiment == std::numeric_limits<float>::infinity(); }},
        {minimal().set("price", "100000000000000000000"), [](auto& a) { return a.price == 1e20; }},
        {minimal().set("reasoning", "[]"), [](auto& a) { return a.reasoning.empty(); }},
        {minimal().set("total_points", "-2147483648").set("evaluation_latency_us", "18446744073709551615"),
         [](auto& a) { return a.total_points == INT32_MIN && a.evaluation_latency_us == UINT64_MAX; }},
        {minimal()
             .set("evaluation_latency_us", "0")
             .set("sample_size", "null")
             .set("historical_win_rate", "1"),
         [](auto& a) {
             // The win rate is written as the integer 1 and must read as 1.0. The reverse fails:
             // ValueErrors refuses `1.0` for volume.
             return a.evaluation_latency_us == 0 && !a.sample_size && a.historical_win_rate == 1.0;
         }},
        // The details' own keys never meet the outer ones.
        {minimal().set(
             "details",
             R"({"type": "fade_entry", "gain_from_recent_low_pct": 1, "hod": 2, "hod_breaks": 3, "wait_minutes": 4, "float_shares": 77, "red_candle_body_pct": 5, "message": "m"})"),
         [](auto& a) { return !a.float_shares && std::get<FadeEntry>(a.details).float_shares == 77; }},
        {minimal().set("float_shares", "9"), [](auto& a) { return a.float_shares == 9; }},
    };
    for (const auto& [body, check] : cases) {
        SCOPED_TRACE(body.text());
        auto got = parse_evaluated_alert(body.text());
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_TRUE(check(*got));
    }
}

// Reads a body that must be refused, by both readings, which must agree on the error.
JsonError refused(const std::string& body)
{
    auto got = parse_evaluated_alert(body);
    auto layered = parse_evaluated_alert_exact(body);
    if (got.ok() || layered.ok()) {
        // The ASSERT macros return without a value and so need a void function. ADD_FAILURE
        // records the failure and lets an empty error go back to the caller.
        ADD_FAILURE() << "read: " << body;
        return JsonError();
    }
    // Compares message and position together, so the two readings may not place the same fault at
    // different columns.
    EXPECT_EQ(got.error().text(), layered.error().text());
    return got.error();
}

// Serves both for alert_type and for the `type` tag in details, which give the same list. The
// names stand in the order the parser prints them, so a new alert type needs its right place here
// as well.
const std::string alert_types =
    "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, "
    "`squeeze`, `micro_squeeze`, `open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`";

struct Refused {
    Body body;
    // Holds no position; ErrorTextsAndPositions checks the full text.
    std::string message;
};

TEST(EvaluatedAlert, ValueErrors)
{
    // 9223372036854775808 is 2^63, one too big for i64 but within u64, so it stays an integer with
    // an invalid value. 100000000000000000000 exceeds u64, turns into the floating point 1e20 and
    // fails by type. 2147483648 and -2147483649 are the first values outside i32 on either side.
    // recommendation has its own wording: for a number, null, an array or an object without
    // exactly one key it says `expected value`, where the other enumerations ask for `string or
    // map`.
    const std::vector<Refused> cases = {
        // Base layer.
        {minimal().set("alert_id", "null"), "invalid type: null, expected a string"},
        {minimal().set("volume", "1.0"), "invalid type: floating point `1.0`, expected i64"},
        {minimal().set("volume", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {minimal().set("volume", "100000000000000000000"),
         "invalid type: floating point `1e20`, expected i64"},
        {minimal().set("price", R"("x")"), "invalid type: string \"x\", expected f64"},
        {minimal().set("data_source", "5"), "invalid type: integer `5`, expected a string"},
        {minimal().set("timestamp", R"("2024-03-01")"), "premature end of input"},
        {minimal().set("timestamp", R"("2023-02-29T14:30:05Z")"), "input is out of range"},
        {minimal().set("timestamp", "null"),
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {minimal().set("details", "null"),
         "invalid type: null, expected internally tagged enum AlertDetails"},
        {minimal().set("details", R"({"type": "hod_brake"})"),
         "unknown variant `hod_brake`, expected " + alert_types},
        // Enumerations at their keys.
        {minimal().set("alert_type", R"("HOD_BREAK")"),
         "unknown variant `HOD_BREAK`, expected " + alert_types},
        {minimal().set("alert_type", R"("Squeeze")"), "unknown variant `Squeeze`, expected " + alert_types},
        {minimal().set("alert_type", R"("squeeze ")"), "unknown variant `squeeze `, expected " + alert_types},
        {minimal().set("alert_type", R"({"bogus": null})"),
         "unknown variant `bogus`, expected " + alert_types},
        {minimal().set("alert_type", R"({"squeeze": 1})"), "invalid type: integer `1`, expected unit"},
        {minimal().set("alert_type", "{}"), "invalid value: map, expected map with a single key"},
        {minimal().set("alert_type", R"({"squeeze": null, "lod_break": null})"),
         "invalid value: map, expected map with a single key"},
        {minimal().set("alert_type", "5"), "invalid type: integer `5`, expected string or map"},
        {minimal().set("alert_type", "null"), "invalid type: null, expected string or map"},
        {minimal().set("session", "null"), "invalid type: null, expected string or map"},
        {minimal().set("session", R"(["regular"])"), "invalid type: sequence, expected string or map"},
        {minimal().set("session", R"("closed")"),
         "unknown variant `closed`, expected one of `premarket`, `regular`, `afterhours`, `unknown`"},
        {minimal().set("quality_tier", R"("a")"), "unknown variant `a`, expected one of `A`, `B`, `C`"},
        {minimal().set("quality_tier", R"("AA")"), "unknown variant `AA`, expected one of `A`, `B`, `C`"},
        {minimal().set("quality_tier", R"("A ")"), "unknown variant `A `, expected one of `A`, `B`, `C`"},
        {minimal().set("quality_tier", R"({"A": {}})"), "invalid type: map, expected unit"},
        {minimal().set("quality_tier", "true"), "invalid type: boolean `true`, expected string or map"},
        {minimal().set("recommendation", "2"), "expected value"},
        {minimal().set("recommendation", "null"), "expected value"},
        {minimal().set("recommendation", "[]"), "expected value"},
        {minimal().set("recommendation", "{}"), "expected value"},
        {minimal().set("recommendation", R"({"PASS": null, "TAKE": null})"), "expected value"},
        {minimal().set("recommendation", R"({"PASS": 1})"), "invalid type: integer `1`, expected unit"},
        {minimal().set("recommendation", R"({"PASS": {}})"), "invalid type: map, expected unit"},
        {minimal().set("recommendation", R"({5: null})"),
         "invalid type: integer `5`, expected variant identifier"},
        {minimal().set("recommendation", R"({"pass": null})"),
         "unknown variant `pass`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {minimal().set("recommendation", R"("take")"),
         "unknown variant `take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
        {minimal().set("recommendation", R"({"PASS" null})"), "expected `:`"},
        // Enriched and evaluated layers.
        {minimal().set("company_name", "5"), "invalid type: integer `5`, expected a string"},
        {minimal().set("is_etf", "0"), "invalid type: integer `0`, expected a boolean"},
        {minimal().set("breaking_news_keywords", "[1]"), "invalid type: integer `1`, expected a string"},
        {minimal().set("breaking_news_keywords", R"("FDA")"),
         "invalid type: string \"FDA\", expected a sequence"},
        {minimal().set("news_sentiment", R"("0.1")"), "invalid type: string \"0.1\", expected f32"},
        {minimal().set("reverse_split_date", R"("2025-13-01T00:00:00Z")"), "input is out of range"},
        {minimal().set("total_points", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {minimal().set("total_points", "3.0"), "invalid type: floating point `3.0`, expected i32"},
        {minimal().set("total_points", "null"), "invalid type: null, expected i32"},
        {minimal().set("sample_size", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
        {minimal().set("evaluation_latency_us", "-1"), "invalid value: integer `-1`, expected u64"},
        {minimal().set("confidence_score", "null"), "invalid type: null, expected f64"},
        {minimal().set("reasoning", "[1]"), "invalid type: integer `1`, expected a string"},
        {minimal().set("reasoning", "null"), "invalid type: null, expected a sequence"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.body.text());
        const JsonError error = refused(c.body.text());
        EXPECT_EQ(error.message(), c.message);
        // Some of these values are converted only after the whole object has been read; their
        // errors must carry a position all the same.
        EXPECT_TRUE(error.has_position());
    }
}

// The copies come on top of minimal(). For a key that is not in it, such as company_name, the
// second copy is the first repeat; for a required key the first copy already would be.
Body repeated(const std::string& key, int times, const std::string& raw)
{
    Body body = minimal();
    for (int i = 0; i < times; ++i) {
        body.add(key, raw);
    }
    return body;
}

// Which failure wins when a body has several: syntax and the evaluated layer in text order,
// then its missing keys, then the enriched layer, then the base layer, then trailing text.
TEST(EvaluatedAlert, ErrorPrecedence)
{
    // Without recommendation, a second confidence_score wins because it is met while the evaluated
    // layer is read; a second quality_tier loses, because the enriched layer's turn comes after
    // the missing-key check. Within the base layer a bad price beats a missing symbol. In the case
    // with three `industry` copies, set() appends company_name after them, so the repeat wins; in
    // the case before it company_name comes first and its type error wins.
    const std::vector<Refused> cases = {
        {minimal().drop("symbol").drop("timestamp"), "missing field `symbol`"},
        {minimal().drop("details"), "missing field `details`"},
        {minimal().drop("reasoning"), "missing field `reasoning`"},
        {minimal().drop("Symbol").drop("symbol").add("Symbol", R"("ABC")"), "missing field `symbol`"},
        {minimal().drop("symbol").set("price", R"("x")"), "invalid type: string \"x\", expected f64"},
        {minimal().drop("confidence_score").drop("quality_tier"), "missing field `confidence_score`"},
        {minimal().drop("quality_tier").drop("symbol"), "missing field `quality_tier`"},
        {minimal().drop("symbol").set("company_name", "5"), "invalid type: integer `5`, expected a string"},
        {minimal().drop("recommendation").add("confidence_score", "1"), "duplicate field `confidence_score`"},
        {minimal().drop("recommendation").add("quality_tier", R"("A")"), "missing field `recommendation`"},
        {minimal().add("quality_tier", R"("A")").set("price", R"("x")"), "duplicate field `quality_tier`"},
        {minimal().add("session_volume", "null").add("session_volume", "null"),
         "duplicate field `session_volume`"},
        {minimal().add("symbol", R"("ABC")"), "duplicate field `symbol`"},
        {minimal().add("is_etf", "null").add("is_etf", "true"), "duplicate field `is_etf`"},
        // Among the base layer's values, the first in the body wins, details included.
        {minimal().set("details", "null").add("data_source", "5"),
         "invalid type: null, expected internally tagged enum AlertDetails"},
        {minimal().set("data_source", "5").drop("details").add("details", "null"),
         "invalid type: integer `5`, expected a string"},
        // Pairs past a layer's first repeat are never read, but their text must still be sound.
        {repeated("company_name", 200, R"("x")"), "duplicate field `company_name`"},
        {repeated("session_volume", 200, "1").add("session_volume", "[1 2]"), "expected `,` or `]`"},
        {minimal().set("company_name", "5").add("industry", "1").add("industry", "1"),
         "invalid type: integer `5`, expected a string"},
        {repeated("industry", 3, R"("x")").set("company_name", "5"), "duplicate field `industry`"},
        // A bad value in the evaluated layer comes before missing keys of every layer.
        {minimal().drop("symbol").drop("quality_tier").set("total_points", "1.5"),
         "invalid type: floating point `1.5`, expected i32"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.body.text());
        EXPECT_EQ(refused(c.body.text()).message(), c.message);
    }
}

std::string nested_arrays(std::size_t levels)
{
    // The innermost array is empty, so `levels` is the exact depth added: 2 gives `[[]]`.
    return std::string(levels, '[') + std::string(levels, ']');
}

// The whole text, position included: errors in the text stand where they were found; errors
// found once the object is read stand at its closing brace.
TEST(EvaluatedAlert, ErrorTextsAndPositions)
{
    // Has no line breaks, so its size is the column of the closing brace, counted from 1.
    const std::string good = minimal().text();
    const std::string close_column = std::to_string(good.size());
    // A bad value or key is placed at its last character: 1.5 in the total_points case ends at
    // column 20, and the second recommendation key ends at column 17 of its line. At the end of
    // the text, the column is the number of characters on the last line. In the unclosed array
    // case the brace is cut off and 13 characters are added, so the final `}` stands at size - 1 +
    // 13, which is size + 12.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {R"("alert")", "invalid type: string \"alert\", expected struct EvaluatedAlert at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected struct EvaluatedAlert at line 1 column 1"},
        {good + " {}", "trailing characters at line 1 column " + std::to_string(good.size() + 2)},
        {good + "\n\nx", "trailing characters at line 3 column 1"},
        {minimal().drop("symbol").text(),
         "missing field `symbol` at line 1 column " + std::to_string(minimal().drop("symbol").text().size())},
        {"{\n  \"recommendation\": \"TAKE\"\n}", "missing field `confidence_score` at line 3 column 1"},
        {"{\"recommendation\": \"TAKE\",\n \"recommendation\": \"PASS\"}",
         "duplicate field `recommendation` at line 2 column 17"},
        {"{\"recommendation\":\n  7}", "expected value at line 2 column 3"},
        {"{\"recommendation\": {\"PASS\": null,\n \"x\": 1}}", "expected value at line 1 column 33"},
        {"{\"recommendation\": {\"nope\" : null}}",
         "unknown variant `nope`, expected one of `TAKE`, `CAUTION`, `PASS` at line 1 column 26"},
        {"{\"total_points\": 1.5}", "invalid type: floating point `1.5`, expected i32 at line 1 column 20"},
        // The syntax error of an unclosed body wins over the bad value before it.
        {R"({"price": "x", "symbol": "A")", "EOF while parsing an object at line 1 column 28"},
        {R"({"price": "x", "symbol" "A"})", "expected `:` at line 1 column 25"},
        {R"({"extra": 1,})", "trailing comma at line 1 column 13"},
        {R"({"extra": [1 2]})", "expected `,` or `]` at line 1 column 14"},
        {R"({"extra": 1e999})", "number out of range at line 1 column 15"},
        {R"({"price": 1e999})", "number out of range at line 1 column 15"},
        {good.substr(0, good.size() - 1) + ", \"extra\": [}",
         "expected value at line 1 column " + std::to_string(good.size() + 12)},
    };
    for (const auto& [body, text] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(refused(body).text(), text);
    }
    // Errors found after the closing brace stand at it, whatever layer finds them.
    for (const Body& body :
         {minimal().drop("quality_tier"), minimal().set("price", "null"), minimal().set("details", "[]")}) {
        // The faults are a missing enriched key, a bad base value and bad details, each judged
        // once the object has closed. The inner parentheses keep the comma in `JsonPosition{...}`
        // from splitting the macro's arguments.
        EXPECT_EQ(refused(body.text()).position(), (JsonPosition{1, body.text().size()})) << body.text();
    }
}

TEST(EvaluatedAlert, NestingLimitCountsEveryLayer)
{
    // The outer object is level 1 and the details object level 2.
    const auto in_details = [](std::size_t levels) {
        // The arrays sit under `deep`, a key that lod_break does not know, so the details still
        // read and depth alone decides.
        return minimal().set(
            "details",
            R"({"type": "lod_break", "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2, "deep": )" +
                nested_arrays(levels) + "}");
    };
    // The body, the details and 125 arrays make 127 open levels, the most that is taken; one array
    // more makes 128.
    EXPECT_TRUE(parse_evaluated_alert(in_details(125).text()).ok());
    auto deep = parse_evaluated_alert(in_details(126).text());
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");

    // No details object lies in between here, so one more array fits: 1 + 126 = 127.
    EXPECT_TRUE(parse_evaluated_alert(minimal().add("extra", nested_arrays(126)).text()).ok());
    auto unknown = parse_evaluated_alert(minimal().add("extra", nested_arrays(127)).text());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "recursion limit exceeded");

    // Far beyond the limit the reader stops at the 128th level without exhausting anything.
    auto huge = parse_evaluated_alert("{\"extra\": " + std::string(100000, '[') + "}");
    ASSERT_FALSE(huge.ok());
    // `{"extra": ` takes 10 columns and the body is level 1, so level 128 is the 127th bracket, at
    // column 10 + 127 = 137.
    EXPECT_EQ(huge.error().text(), "recursion limit exceeded at line 1 column 137");

    auto in_recommendation =
        parse_evaluated_alert("{\"recommendation\": {\"PASS\": " + nested_arrays(127) + "}}");
    ASSERT_FALSE(in_recommendation.ok());
    // The arrays would pass the limit, but the first bracket already breaks the rule that PASS
    // holds null, so the type error comes before the depth is reached.
    EXPECT_EQ(in_recommendation.error().message(), "invalid type: sequence, expected unit");
}

// The reading tries one quick pass first and falls back to the layered rules on anything
// unusual; both must give the same record for every body that reads.
TEST(EvaluatedAlert, QuickAndLayeredReadingsAgree)
{
    // The tag that selects the kind of details comes last, so the fields before it cannot be
    // matched to members until it is found.
    const std::string details_tag_last =
        R"({"previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2, "x": [], "type": "lod_break"})";
    // Several bodies leave the usual form: a `type` given as 1, the place of lod_break in the list
    // of alert types counted from 0; details as an array, with the tag first and the members after
    // it in order; enumerations as objects; escaped keys and strings. A special form added to
    // either reading belongs here, so that both are compared on it.
    const std::vector<std::string> bodies = {
        read_file(PELLORAN_SOURCE_DIR "/tests/fixtures/evaluated_alert_full.json"),
        minimal().text(),
        minimal().reverse().text(),
        minimal().set("details", details_tag_last).text(),
        minimal()
            .set("details",
                 R"({"type": 1, "previous_lod": 4.1, "percent_below_lod": 2.5, "break_count": 2, "Type": 0})")
            .text(),
        minimal().set("details", R"(["lod_break", 4.1, 2.5, 2, null, "2026-03-02T14:30:00Z"])").text(),
        minimal()
            .set(
                "details",
                R"({"type": "hod_reversal", "gain_pct": 20, "hod": 5, "break_count": 1, "session": "s", "message": "m", "signals": ["a", "b"]})")
            .text(),
        minimal()
            .set("alert_type", R"({"squeeze": {}})")
            .set("session", R"({"regular": null})")
            .set("quality_tier", R"({"C": null})")
            .text(),
        minimal()
            .set("recommendation", R"({"CAUTION": null})")
            .add("extra", R"({"type": [{"a": null}]})")
            .text(),
        minimal().drop("symbol").add("\\u0073ymbol", R"("\u00e9")").set("company_name", R"("A\"B")").text(),
        minimal()
            .set("alert_id", R"("id-1")")
            .set("news_sentiment", "1e300")
            .set("breaking_news_keywords", "[]")
            .text(),
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        auto quick = parse_evaluated_alert(body);
        auto layered = parse_evaluated_alert_exact(body);
        ASSERT_TRUE(quick.ok()) << quick.error().text();
        ASSERT_TRUE(layered.ok()) << layered.error().text();
        // Where the body has no alert_id, each reading makes its own, so the ids are levelled
        // before the records are compared.
        layered->alert_id = quick->alert_id;
        EXPECT_TRUE(*quick == *layered);
    }
}

TEST(EvaluatedAlert, TakesBytes)
{
    // Must outlive `bytes`, which only views it. The length comes from the span, so the string's
    // terminator is not part of the input.
    const std::string text = minimal().text();
    const auto bytes = std::as_bytes(std::span(text));
    auto got = parse_evaluated_alert(bytes);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->symbol, "ABC");
}

} // namespace
} // namespace quorvalin_common
