/*
 * Checks that a NewsContext read from JSON comes out the same by two routes: straight from the
 * text, and from a value buffered first. A baseline object is edited by key into each variant, or
 * an array form is written out by hand, and that one text is fed to both routes. Successful reads
 * are compared by their fields and with each other, failed ones by their exact message. Surplus
 * array elements are the one case here where the routes are expected to word a failure
 * differently.
 */
#include "pelloran_core/news_context.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorvalin_common/json_reader.hpp"
#include "row_json.hpp"

namespace pelloran_core {
namespace {

using quorvalin_common::JsonError;
using quorvalin_common::JsonReader;
using quorvalin_common::Result;
using quorvalin_common::UtcDateTime;
using test::Entry;

// The baseline that the object cases edit. Each value is raw JSON, so a string carries its own
// quotes. The two articles differ in form, one an object and one a positional array, so every
// unedited read covers both. Other tests expect its 60 and 0.5 in cases that leave those keys
// alone; a change here has to be made there too.
std::vector<Entry> news_entries()
{
    return {
        {"symbol", R"("ABCD")"},
        {"timestamp", R"("2024-03-01T09:30:00-05:00")"},
        {"has_breaking_news", "true"},
        {"articles", R"([{"provider":"wire","article_id":"a1","headline":"FDA nod",)"
                     R"("article_time":"2024-03-01T14:00:00Z","matched_keywords":["fda"]},)"
                     R"(["desk","a2","Merger","2024-03-01 13:00:00 UTC",[]]])"},
        {"lookback_minutes", "60"},
        {"keywords", R"(["fda","merger"])"},
        {"news_sentiment", "0.5"},
    };
}

// Changes are applied before drops, so a key named in both ends up absent. A replaced key keeps
// its position in the object.
std::string news_json(std::initializer_list<Entry> changes = {},
                      std::initializer_list<std::string_view> drop = {})
{
    std::vector<Entry> entries = news_entries();
    for (const auto& change : changes) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.first == change.first; });
        if (it != entries.end()) {
            it->second = change.second;
        } else {
            // Keys are matched exactly: "Symbol" does not replace "symbol" but is added after it,
            // which is how the tests make unknown fields.
            entries.push_back(change);
        }
    }
    for (std::string_view key : drop) {
        // A key that is not present is passed over silently, so a misspelt drop leaves the
        // baseline as it was.
        std::erase_if(entries, [&](const Entry& e) { return e.first == key; });
    }
    return test::object_of(entries);
}

// Both paths of one text: straight from the text (then nothing may follow) and set aside first.
struct BothPaths {
    Result<NewsContext, JsonError> text;
    Result<NewsContext, JsonError> buffered;
};

BothPaths read_both(const std::string& json)
{
    JsonReader direct(json);
    auto text = NewsContext::from_json(direct);
    if (text) {
        // Asked only after a successful read, so that an earlier error keeps its message; text
        // left over after the value turns the success into a failure.
        if (auto finished = direct.finish(); !finished) {
            text = quorvalin_common::fail(std::move(finished).error());
        }
    }
    JsonReader buffering(json);
    auto value = buffering.read_buffered();
    // A failure to buffer is carried over as this route's result, so callers see one kind of error
    // whichever step failed. Naming the Result type on the second arm gives both arms of the
    // conditional the same type.
    Result<NewsContext, JsonError> buffered =
        value ? NewsContext::from_value(*value)
              : Result<NewsContext, JsonError>(quorvalin_common::fail(std::move(value).error()));
    return {std::move(text), std::move(buffered)};
}

std::string message_of(const Result<NewsContext, JsonError>& r)
{
    // "(read)" matches none of the expected messages, so an input that is wrongly accepted shows
    // up as a plain mismatch instead of an access to an error that is not there.
    return r ? "(read)" : r.error().message();
}

TEST(NewsContextRead, ObjectAndArrayFormsOnBothPaths)
{
    // The same content by position, in the order symbol, timestamp, breaking flag, articles,
    // lookback, keywords, sentiment. The lower-case "t" in the timestamp has to be accepted as
    // well.
    const std::string array_form =
        R"(["ABCD","2024-03-01t14:30:00Z",true,)"
        R"([{"provider":"wire","article_id":"a1","headline":"FDA nod",)"
        R"("article_time":"2024-03-01T14:00:00Z","matched_keywords":["fda"]},)"
        R"(["desk","a2","Merger","2024-03-01 13:00:00 UTC",[]]],60,["fda","merger"],0.5])";
    for (const std::string& json : {news_json(), array_form}) {
        auto both = read_both(json);
        // ASSERT rather than EXPECT: it leaves the test on failure, before the results are
        // dereferenced below.
        ASSERT_TRUE(both.text) << json << ": " << both.text.error().text();
        ASSERT_TRUE(both.buffered) << json << ": " << both.buffered.error().text();
        EXPECT_EQ(*both.text, *both.buffered);
        const NewsContext& n = *both.text;
        EXPECT_EQ(n.symbol, "ABCD");
        // 09:30 at -05:00 is held as 14:30 UTC.
        EXPECT_EQ(n.timestamp, UtcDateTime::from_unix(1709303400));
        EXPECT_TRUE(n.has_breaking_news);
        ASSERT_EQ(n.articles.size(), 2u);
        EXPECT_EQ(n.articles[0].provider, "wire");
        EXPECT_EQ(n.articles[0].matched_keywords, std::vector<std::string>{"fda"});
        EXPECT_EQ(n.articles[1].article_id, "a2");
        // Written with a space and "UTC" in place of "T" and "Z": 13:00 UTC, 5400 seconds before
        // the context's own timestamp.
        EXPECT_EQ(n.articles[1].article_time, UtcDateTime::from_unix(1709298000));
        EXPECT_TRUE(n.articles[1].matched_keywords.empty());
        EXPECT_EQ(n.lookback_minutes, 60u);
        EXPECT_EQ(n.keywords, (std::vector<std::string>{"fda", "merger"}));
        EXPECT_EQ(n.news_sentiment, 0.5f);
    }
}

TEST(NewsContextRead, LeapSecondIsKeptOnBothPaths)
{
    // The article's time is the same leap second seen from +05:30: 05:29:60.25 on 1 January less 5
    // h 30 min is 23:59:60.25 on 31 December.
    const std::string json =
        news_json({{"timestamp", R"("2016-12-31T23:59:60Z")"},
                   {"articles", R"([["p","i","h","2017-01-01T05:29:60.25+05:30",[]]])"}});
    auto both = read_both(json);
    ASSERT_TRUE(both.text) << both.text.error().text();
    ASSERT_TRUE(both.buffered) << both.buffered.error().text();
    EXPECT_EQ(*both.text, *both.buffered);
    // Checked through the civil fields because Unix seconds give 23:59:60 and the following
    // midnight the same number; second 60 on day 31 shows that the time did not roll over.
    EXPECT_EQ(both.text->timestamp.civil().second, 60);
    EXPECT_EQ(both.text->timestamp.civil().day, 31);
    EXPECT_EQ(both.text->articles[0].article_time.civil().second, 60);
    EXPECT_EQ(both.text->articles[0].article_time.civil().hour, 23);
    EXPECT_EQ(both.text->articles[0].article_time.nanoseconds(), 250'000'000u);
}

TEST(NewsContextRead, AcceptedValues)
{
    struct Case {
        std::string json;
        std::optional<float> sentiment;
        std::uint32_t lookback;
    };
    // A missing sentiment and a null one both read as empty. -1e300 is beyond a float's range and
    // becomes minus infinity rather than an error, and 4294967295 is the largest 32-bit lookback.
    // Unknown keys are skipped whatever their value, nested ones included.
    const Case cases[] = {
        {news_json({}, {"news_sentiment"}), std::nullopt, 60},
        {news_json({{"news_sentiment", "null"}}), std::nullopt, 60},
        {news_json({{"news_sentiment", "2"}}), 2.0f, 60},
        {news_json({{"news_sentiment", "-1e300"}}), -std::numeric_limits<float>::infinity(), 60},
        {news_json({{"lookback_minutes", "4294967295"}}), 0.5f, 4294967295u},
        {news_json(
             {{"Symbol", "1"}, {"deep", R"({"a":[[{"b":null}]]})"}, {"articles", "[]"}, {"keywords", "[]"}}),
         0.5f, 60},
        {R"(["A","2024-03-01T14:30:00Z",false,[],5,[],null])", std::nullopt, 5},
    };
    for (const Case& c : cases) {
        auto both = read_both(c.json);
        ASSERT_TRUE(both.text) << c.json << ": " << both.text.error().text();
        ASSERT_TRUE(both.buffered) << c.json << ": " << both.buffered.error().text();
        EXPECT_EQ(both.text->news_sentiment, c.sentiment) << c.json;
        EXPECT_EQ(both.text->lookback_minutes, c.lookback) << c.json;
        EXPECT_EQ(*both.text, *both.buffered) << c.json;
    }
}

TEST(NewsContextRead, FailuresAlikeOnBothPaths)
{
    struct Case {
        std::string json;
        std::string message;
    };
    // With several fields missing, the first in field order is named. A null still counts as a
    // field seen, so a second `news_sentiment` is a duplicate. insert(1, ...) puts the extra field
    // just after the opening brace. Numbers are reported as parsed, so 6e1 shows as `60.0`; an
    // integer out of range is an invalid value, a fraction or exponent an invalid type.
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer, and so is
    // reported as floating point.
    const Case cases[] = {
        {"{}", "missing field `symbol`"},
        {news_json({}, {"timestamp", "keywords"}), "missing field `timestamp`"},
        {news_json({{"Symbol", R"("ABCD")"}}, {"symbol"}), "missing field `symbol`"},
        {news_json().insert(1, R"("symbol":"ABCD",)"), "duplicate field `symbol`"},
        {news_json().insert(1, R"("news_sentiment":null,)"), "duplicate field `news_sentiment`"},
        {"5", "invalid type: integer `5`, expected struct NewsContext"},
        {R"("news")", "invalid type: string \"news\", expected struct NewsContext"},
        {news_json({{"news_sentiment", R"("0.5")"}}), "invalid type: string \"0.5\", expected f32"},
        {news_json({{"lookback_minutes", "4294967296"}}),
         "invalid value: integer `4294967296`, expected u32"},
        {news_json({{"lookback_minutes", "-1"}}), "invalid value: integer `-1`, expected u32"},
        {news_json({{"lookback_minutes", "60.0"}}), "invalid type: floating point `60.0`, expected u32"},
        {news_json({{"lookback_minutes", "6e1"}}), "invalid type: floating point `60.0`, expected u32"},
        {news_json({{"lookback_minutes", R"("60")"}}), "invalid type: string \"60\", expected u32"},
        {news_json({{"lookback_minutes", "18446744073709551616"}}),
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {news_json({{"has_breaking_news", "1"}}), "invalid type: integer `1`, expected a boolean"},
        {news_json({{"articles", "{}"}}), "invalid type: map, expected a sequence"},
        {news_json({{"keywords", R"(["a",null])"}}), "invalid type: null, expected a string"},
        {news_json({{"timestamp", R"("2024-03-01T14:30:00")"}}), "premature end of input"},
        {news_json({{"timestamp", R"("2024-02-30T14:30:00Z")"}}), "input is out of range"},
        {news_json({{"articles", R"([["p","i","h","2023-02-29T14:00:00Z",[]]])"}}), "input is out of range"},
        {news_json({{"timestamp", "1709303400"}}),
         "invalid type: integer `1709303400`, expected an RFC 3339 formatted date and time string"},
        {news_json({{"articles", "[7]"}}), "invalid type: integer `7`, expected struct NewsContextArticle"},
        {news_json({{"articles", R"([["p","id","h","2024-03-01T14:00:00Z"]])"}}),
         "invalid length 4, expected struct NewsContextArticle with 5 elements"},
        {news_json(
             {{"articles", R"([{"provider":"p","article_id":"i","headline":"h","matched_keywords":[]}])"}}),
         "missing field `article_time`"},
        {news_json({{"articles", R"([{"provider":1}])"}}), "invalid type: integer `1`, expected a string"},
        {R"(["A","2024-03-01T14:30:00Z",false,[],5,[]])",
         "invalid length 6, expected struct NewsContext with 7 elements"},
        {"[]", "invalid length 0, expected struct NewsContext with 7 elements"},
        // An element fault comes before the short length.
        {R"(["A",1])", "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
    };
    for (const Case& c : cases) {
        auto both = read_both(c.json);
        EXPECT_EQ(message_of(both.text), c.message) << c.json;
        EXPECT_EQ(message_of(both.buffered), c.message) << c.json;
    }
}

TEST(NewsContextRead, ExtraArrayElementsDifferByPath)
{
    struct Case {
        std::string json;
        std::string text;
        std::string buffered;
    };
    // Read from the text, an array is left once its expected elements are taken, so the extra one
    // is only trailing characters; a buffered array knows its full length, 8 against 7, or 7
    // against 5 for the article. A trailing comma is a syntax error, so both routes report it
    // alike.
    const Case cases[] = {
        {R"(["A","2024-03-01T14:30:00Z",false,[],5,[],null,1])", "trailing characters",
         "invalid length 8, expected 7 elements in sequence"},
        {R"(["A","2024-03-01T14:30:00Z",false,[],5,[],null,])", "trailing comma", "trailing comma"},
        {news_json({{"articles", R"([["p","i","h","2024-03-01T14:00:00Z",[],1,2]])"}}), "trailing characters",
         "invalid length 7, expected 5 elements in sequence"},
    };
    for (const Case& c : cases) {
        auto both = read_both(c.json);
        EXPECT_EQ(message_of(both.text), c.text) << c.json;
        EXPECT_EQ(message_of(both.buffered), c.buffered) << c.json;
    }
}

} // namespace
} // namespace pelloran_core
