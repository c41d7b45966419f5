/*
 * Pins down how a JSON text from the server becomes a ServerMessage: the accepted envelope forms,
 * the exact error texts and positions, the cutting of long texts and the nesting limit. Most tests
 * run a table of texts through parse_server_message and look at the payload or the error. Alerts
 * can also be read by parse_alert_message, straight into a caller's row, and the tests hold that
 * road to the same result as the whole reading. Order matters throughout: a payload that comes
 * before "type" must be set aside until its kind is known, so many cases appear in both orders.
 */
#include "pelloran_core/server_message.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "pelloran_core/feed_text.hpp"
#include "row_json.hpp"

namespace pelloran_core {
namespace {

using Kind = ServerMessage::Kind;
using test::row_json;

// Gives the error with its line and column, or "(read)" when the text parses, so that an
// unexpected success shows up as a plain string mismatch.
std::string error_text(const std::string& text)
{
    auto message = parse_server_message(text);
    return message ? "(read)" : message.error().text();
}

// Gives the error without its position, for cases where only the wording counts or where the
// position differs with the order of the keys.
std::string error_message(const std::string& text)
{
    auto message = parse_server_message(text);
    return message ? "(read)" : message.error().message();
}

// Writes all the openings and then all the closings: "[" and "]" at depth 2 give "[[]]". With an
// opening of {"a": the innermost object has no value and is not valid JSON, so that form only
// suits depths at which the limit is hit before the parser gets to the middle.
std::string nested(std::string_view open, std::string_view close, std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

TEST(ServerMessage, PingAndStatusInEveryForm)
{
    struct Case {
        std::string text;
        Kind kind;
        // Compared only for Status cases; Ping rows leave it at its default.
        bool connected = false;
    };
    // The type may be a string, an object with one key whose value is null, or the first element
    // of a two-element array. Keys the envelope does not know are skipped, whatever they hold, and
    // a Ping may carry a null "data" or none. In one case a "connected" of the wrong type sits
    // inside a foreign key, where it must not be taken for the payload's own.
    const Case cases[] = {
        {R"({"type":"Ping"})", Kind::Ping},
        {R"({"type":"Ping","data":null})", Kind::Ping},
        {R"({"data":null,"type":"Ping"})", Kind::Ping},
        {R"(["Ping",null])", Kind::Ping},
        {R"({"type":{"Ping":null}})", Kind::Ping},
        {R"({"id":7,"type":"Ping","extra":{"deep":[1,[2,{"x":null}]]}})", Kind::Ping},
        {" \t\r\n{ \"type\" : \"Ping\" }\n", Kind::Ping},
        {R"({"type":"Status","data":{"connected":true}})", Kind::Status, true},
        {R"({"data":{"connected":true},"type":"Status"})", Kind::Status, true},
        {R"({"type":"Status","data":{"connected":false,"extra":1}})", Kind::Status, false},
        {R"({"data":{"x":[{"connected":1}],"connected":false},"type":{"Status":null}})", Kind::Status, false},
        {R"(["Status",{"connected":true}])", Kind::Status, true},
        // Keys and names are compared after their escapes are decoded.
        {R"({"t\u0079pe":"P\u0069ng"})", Kind::Ping},
        {R"({"data":{"c\u006fnnected":true},"type":"Status"})", Kind::Status, true},
        {R"({"type":"Status","data":{"connected":true},"id":"after"})", Kind::Status, true},
    };
    for (const Case& c : cases) {
        auto message = parse_server_message(c.text);
        ASSERT_TRUE(message) << c.text << ": " << message.error().text();
        EXPECT_EQ(message->kind(), c.kind) << c.text;
        if (c.kind == Kind::Status) {
            // The kind was compared just above with a non-fatal check, so std::get throws here if
            // the payload turns out to be another alternative.
            EXPECT_EQ(std::get<ServerMessage::Status>(message->payload).connected, c.connected) << c.text;
        }
    }
}

TEST(ServerMessage, AlertIsTheSameRowInEveryForm)
{
    // "Symbol" with a capital is a foreign key, not "symbol": given twice it must neither count as
    // a duplicate nor change the symbol, which stays "ABCD".
    const std::string row = row_json({{"Symbol", "1"}, {"Symbol", "2"}, {"country", R"("US")"}});
    // The last form spells a key and a value with escapes. Its replace overwrites the nine
    // characters after the opening brace and quote, so it relies on "timestamp" being the first
    // key that row_json writes; with another key first, the row would no longer be the same one.
    const std::string forms[] = {
        R"({"type":"Alert","data":)" + row + "}",
        R"({"data":)" + row + R"(,"type":"Alert"})",
        R"({"x":1,"data":)" + row + R"(,"y":[],"type":{"Alert":null},"z":{}})",
        R"(["Alert",)" + row + "]",
        R"({"type":"Alert","data":)" +
            row_json({{"Symbol", "1"}, {"Symbol", "2"}, {"country", R"("\u0055S")"}})
                .replace(2, 9, R"(t\u0069mestamp)") +
            "}",
    };
    // The first form read becomes the reference and the later ones must equal it as whole rows,
    // which covers the fields not checked by name.
    std::optional<AlertRow> first;
    for (const std::string& text : forms) {
        auto message = parse_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        ASSERT_EQ(message->kind(), Kind::Alert) << text;
        const AlertRow& read = std::get<AlertRowWrapper>(message->payload).row;
        EXPECT_EQ(read.symbol, "ABCD");
        EXPECT_EQ(read.country, "US");
        if (!first) {
            first = read;
        } else {
            EXPECT_EQ(read, *first) << text;
        }
    }
}

// What a feed reads straight into the row it hands on must be what the whole reading gives; every
// other text is refused, and the whole reading says what it is.
TEST(ServerMessage, AlertReadStraightIntoARowIsTheMessagesRow)
{
    const std::string row = row_json({{"country", R"("US")"}, {"Symbol", "1"}});
    // What the two readers make of a text: straight means both accept it, whole_reading means
    // parse_alert_message declines and parse_server_message accepts, refused means both turn it
    // down.
    enum class Road { straight, whole_reading, refused };
    struct Case {
        std::string text;
        Road road;
    };
    // The straight road takes an envelope of just "type" and "data", in either order and with any
    // spacing. A foreign key beside them, a type written as an object or the array form makes it
    // decline, though the message is good. Faults in the row, such as a missing "details", a
    // second "symbol" or a price given as a string, are refused on both roads, as is text after
    // the closing brace.
    const Case cases[] = {
        {R"({"type":"Alert","data":)" + row + "}", Road::straight},
        {R"({"data":)" + row + R"(,"type":"Alert"})", Road::straight},
        {" {\"type\" : \"Alert\", \"data\" : " + row + "}\n", Road::straight},
        {R"({"type":"Alert","data":)" + row_json({{"company_name", "\"\xCE\xBC Corp\""}}) + "}",
         Road::straight},
        {R"({"id":1,"type":"Alert","data":)" + row + "}", Road::whole_reading},
        {R"({"type":{"Alert":null},"data":)" + row + "}", Road::whole_reading},
        {R"(["Alert",)" + row + "]", Road::whole_reading},
        {R"({"type":"Ping"})", Road::whole_reading},
        {R"({"data":{"connected":true},"type":"Status"})", Road::whole_reading},
        // Not UTF-8: a lone lead byte, an encoded surrogate.
        {R"({"type":"Alert","data":)" + row_json({{"company_name", "\"\xCE Corp\""}}) + "}", Road::refused},
        {R"({"type":"Alert","data":)" + row_json({{"company_name", "\"\xED\xA0\x80\""}}) + "}",
         Road::refused},
        {R"({"type":"Alert","data":)" + row + "} x", Road::refused},
        {R"({"type":"Alert","data":)" + row_json({}, {"details"}) + "}", Road::refused},
        {R"({"type":"Alert","data":)" + row_json().insert(1, R"("symbol":"ABCD",)") + "}", Road::refused},
        {R"({"type":"Alert","data":)" + row_json({{"price", R"("12")"}}) + "}", Road::refused},
    };
    for (const Case& c : cases) {
        AlertRow straight;
        // A false return does not tell a bad text from one that merely needs the whole reading,
        // which is why the second parser is asked about the same text.
        EXPECT_EQ(parse_alert_message(c.text, straight), c.road == Road::straight) << c.text;
        auto message = parse_server_message(c.text);
        EXPECT_EQ(message.ok(), c.road != Road::refused) << c.text;
        // The rows are compared only where the straight road accepted the text; after a false
        // return nothing is claimed about what the row holds.
        if (c.road == Road::straight && message) {
            EXPECT_EQ(straight, std::get<AlertRowWrapper>(message->payload).row) << c.text;
        }
    }
}

// A feed reads each message into a row that held an earlier one, whose texts' storage it keeps:
// the row read must be the message's alone, whatever the row held, every field left out taking
// its initial value.
TEST(ServerMessage, ARowReadIntoAnEarlierRowHoldsNothingOfIt)
{
    // Each shape is read after each other shape and after itself, so a field present before and
    // left out after is met wherever the shapes differ in it.
    const std::vector<std::string> rows = test::rows_of_every_shape();
    for (const std::string& before : rows) {
        for (const std::string& after : rows) {
            const std::string first = R"({"type":"Alert","data":)" + before + "}";
            const std::string second = R"({"type":"Alert","data":)" + after + "}";
            // Read into a new row, the second message gives the reference that the reused row must
            // match.
            AlertRow fresh;
            ASSERT_TRUE(parse_alert_message(second, fresh)) << second;
            AlertRow row;
            ASSERT_TRUE(parse_alert_message(first, row)) << first;
            // This second read into the same row is the one under test: a field that is not reset
            // would still hold the value from the first message.
            ASSERT_TRUE(parse_alert_message(second, row)) << second;
            EXPECT_EQ(row, fresh) << before << "\nthen\n" << after;
        }
    }
}

TEST(ServerMessage, FeedTextsAreCutToTheirBoundOnEveryRoad)
{
    // Megabytes of symbol would be held, queued and redrawn; every road cuts alike.
    const std::string huge(1'000'000, 'W');
    // 500 keywords of 300 characters go past both bounds at once, the length of a list and the
    // length of each text in it. The test shows a cut only while the bounds stay below these
    // numbers.
    std::string keywords = "[";
    for (int i = 0; i < 500; ++i) {
        keywords += (i > 0 ? ",\"" : "\"") + std::string(300, 'k') + "\"";
    }
    keywords += "]";
    std::string mu; // 300 two-byte characters: the cut counts characters, not bytes
    for (int i = 0; i < 300; ++i) {
        mu += "\xCE\xBC";
    }
    // One row holds a long one-byte text, a long two-byte text and two long lists, so each form
    // below meets all the cuts in a single message.
    const std::string row = row_json({{"symbol", "\"" + huge + "\""},
                                      {"company_name", "\"" + mu + "\""},
                                      {"breaking_news_keywords", keywords},
                                      {"reasoning", keywords}});
    const std::string forms[] = {
        R"({"type":"Alert","data":)" + row + "}",           // quick road, type first
        R"({"data":)" + row + R"(,"type":"Alert"})",        // quick road, data first
        R"({"data":)" + row + R"(,"type":{"Alert":null}})", // buffered payload
        R"(["Alert",)" + row + "]",                         // array form
    };
    for (const std::string& text : forms) {
        auto message = parse_server_message(text);
        ASSERT_TRUE(message) << message.error().text();
        const AlertRow& read = std::get<AlertRowWrapper>(message->payload).row;
        EXPECT_EQ(read.symbol, std::string(max_feed_text_chars, 'W'));
        // Each character of the name takes two bytes, so the expected prefix is twice the bound in
        // bytes. A cut that counted bytes would keep only half as many characters, and with an odd
        // bound would split the last one.
        EXPECT_EQ(*read.company_name, mu.substr(0, 2 * max_feed_text_chars));
        ASSERT_EQ(read.breaking_news_keywords.size(), max_feed_list_items);
        EXPECT_EQ(read.breaking_news_keywords[0], std::string(max_feed_text_chars, 'k'));
        EXPECT_EQ(read.reasoning.size(), max_feed_list_items);
        EXPECT_EQ(read.tier_display, "A") << "short texts stay whole";
    }
}

TEST(ServerMessage, NewsContextInEveryForm)
{
    // The article is written as an array, with its fields known by place: the third element comes
    // out as the headline.
    const std::string news =
        R"({"symbol":"ABCD","timestamp":"2024-03-01T09:30:00-05:00","has_breaking_news":true,)"
        R"("articles":[["wire","a1","Headline","2024-03-01T14:00:00Z",["fda"]]],)"
        R"("lookback_minutes":60,"keywords":["fda"],"news_sentiment":0.5})";
    const std::string forms[] = {
        R"({"type":"NewsContext","data":)" + news + "}",
        R"({"data":)" + news + R"(,"type":"NewsContext"})",
        R"(["NewsContext",)" + news + "]",
    };
    for (const std::string& text : forms) {
        auto message = parse_server_message(text);
        ASSERT_TRUE(message) << text << ": " << message.error().text();
        ASSERT_EQ(message->kind(), Kind::NewsContext) << text;
        const auto& context = std::get<NewsContext>(message->payload);
        EXPECT_EQ(context.symbol, "ABCD");
        ASSERT_EQ(context.articles.size(), 1u);
        EXPECT_EQ(context.articles[0].headline, "Headline");
        // 0.5 has an exact binary form, so comparing floats for equality is sound here; a value
        // such as 0.1 would depend on how it was rounded.
        EXPECT_EQ(context.news_sentiment, 0.5f);
    }
}

// Only the wording is compared here. Where a text has more than one fault, the expected message
// also fixes which of them is reported.
TEST(ServerMessage, Failures)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string alert_row = row_json();
    // Some pairs are easy to confuse. A Ping may lack "data" but a Status may not. The key "Type"
    // is foreign, so the text that ends after it fails for want of a value and not as a duplicate.
    // An array with too few elements reports its length, while one with an extra element reports
    // trailing characters. Several payload faults stand in both key orders, because a payload read
    // directly and one set aside must fail with the same words.
    const Case cases[] = {
        // The outer shape.
        {"", "EOF while parsing a value"},
        {"  \n ", "EOF while parsing a value"},
        {R"("Ping")", "invalid type: string \"Ping\", expected adjacently tagged enum ServerMessage"},
        {"5", "invalid type: integer `5`, expected adjacently tagged enum ServerMessage"},
        {"null", "invalid type: null, expected adjacently tagged enum ServerMessage"},
        {"-1.5", "invalid type: floating point `-1.5`, expected adjacently tagged enum ServerMessage"},
        {R"({"type":"Ping"}{"type":"Ping"})", "trailing characters"},
        {R"({"type":"Ping"} x)", "trailing characters"},
        {R"({"type":"Ping")", "EOF while parsing an object"},
        {R"({"type":{"Ping":null)", "EOF while parsing an object"},
        {R"({"type":"Ping","Type":)", "EOF while parsing a value"},
        // The array form.
        {"[]", "invalid length 0, expected adjacently tagged enum ServerMessage"},
        {R"(["Ping"])", "invalid length 1, expected adjacently tagged enum ServerMessage"},
        {R"(["Ping",null,1])", "trailing characters"},
        {R"(["Ping",null,])", "trailing comma"},
        {"[1,null]", "invalid type: integer `1`, expected variant identifier"},
        {R"([{"Ping":null},null])", "invalid type: map, expected variant identifier"},
        {R"(["ping",null])",
         "unknown variant `ping`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        // The keys of the object form.
        {"{}", "missing field `type`"},
        {R"({"data":{}})", "missing field `type`"},
        {R"({"type":"Status"})", "missing field `data`"},
        {R"({"type":"Alert","type":"Alert","data":{}})", "duplicate field `type`"},
        {R"({"data":1,"data":2,"type":"Ping"})", "duplicate field `data`"},
        {R"({"type":"Ping","data":null,"data":null})", "duplicate field `data`"},
        {R"({"data":null,"type":"Ping","type":"Ping"})", "duplicate field `type`"},
        {R"({"type":"Ping","data":null,"type":"Ping"})", "duplicate field `type`"},
        // The value of "type".
        {R"({"type":"alert","data":{}})",
         "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        {R"({"type":3})", "expected value"},
        {R"({"type":null})", "expected value"},
        {R"({"type":true})", "expected value"},
        {R"({"type":["Ping"]})", "expected value"},
        {R"({"type":{"Ping":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"type":{"Ping":{}}})", "invalid type: map, expected unit"},
        {R"({"type":{"Ping":null,"Alert":null}})", "expected value"},
        {R"({"type":{}})", "expected value"},
        {R"({"type":{1:null}})", "invalid type: integer `1`, expected variant identifier"},
        {R"({"type":{"Pong":null}})",
         "unknown variant `Pong`, expected one of `Alert`, `NewsContext`, `Status`, `Ping`"},
        // Contents.
        {R"({"type":"Ping","data":{}})", "invalid type: map, expected unit variant ServerMessage::Ping"},
        {R"({"data":{},"type":"Ping"})", "invalid type: map, expected unit variant ServerMessage::Ping"},
        {R"(["Ping",false])", "invalid type: boolean `false`, expected unit variant ServerMessage::Ping"},
        {R"({"type":"Status","data":{}})", "missing field `connected`"},
        {R"({"data":{},"type":"Status"})", "missing field `connected`"},
        {R"({"type":"Status","data":[true]})",
         "invalid type: sequence, expected struct variant ServerMessage::Status"},
        {R"({"data":[true],"type":"Status"})",
         "invalid type: sequence, expected struct variant ServerMessage::Status"},
        {R"({"type":"Status","data":null})",
         "invalid type: null, expected struct variant ServerMessage::Status"},
        {R"({"type":"Status","data":{"connected":"true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"Status","data":{"connected":true,"connected":true}})", "duplicate field `connected`"},
        {R"({"data":{"connected":true,"connected":true},"type":"Status"})", "duplicate field `connected`"},
        {R"({"type":"Status","data":{"connected":tru}})", "expected ident"},
        {R"({"data":{"connected":tru},"type":"Status"})", "expected ident"},
        {R"({"type":"Alert","data":null})", "invalid type: null, expected struct AlertRowWrapper"},
        {R"({"type":"Alert","data":[1]})", "invalid type: sequence, expected struct AlertRowWrapper"},
        {R"({"data":"row","type":"Alert"})", "invalid type: string \"row\", expected struct AlertRowWrapper"},
        {R"({"type":"Alert","data":)" + row_json().insert(1, R"("symbol":"ABCD",)") + "}",
         "duplicate field `symbol`"},
        {R"({"type":"Alert","data":)" + row_json({}, {"details"}) + "}", "missing field `details`"},
        // A syntax fault anywhere in a row comes before its field faults.
        {R"({"type":"Alert","data":{"price":"x","a":}})", "expected value"},
        {R"({"type":"NewsContext","data":5})", "invalid type: integer `5`, expected struct NewsContext"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_message(c.text), c.message) << c.text;
    }
}

TEST(ServerMessage, ErrorPositions)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1. In the second case the faulty 1 is the 38th character. With "data"
    // first the same fault is found only once the kind is known, so column 39 is the closing quote
    // of "Status"; the broken "x" after it is never reached. The missing field is reported at the
    // brace that closes the payload, the ninth character of its line.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        // Read from the text: where the fault was read.
        {R"({"type":"Status","data":{"connected":1}})",
         "invalid type: integer `1`, expected a boolean at line 1 column 38"},
        // Set aside first: just after the value of "type".
        {R"({"data":{"connected":1},"type":"Status"})",
         "invalid type: integer `1`, expected a boolean at line 1 column 39"},
        {R"({"data":{"connected":1},"type":"Status" , "x":})",
         "invalid type: integer `1`, expected a boolean at line 1 column 39"},
        {"{\n\"type\":\"Status\",\n\"data\":{}}", "missing field `connected` at line 3 column 9"},
        {"{\"type\":\"Ping\"}\n\n  x", "trailing characters at line 3 column 3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.text), c.error) << c.text;
    }
}

TEST(ServerMessage, BothOrdersOfABadRowFailAlikeButForThePosition)
{
    // Tier names are case-sensitive: "a" is not "A". The row is otherwise whole, so this is the
    // one fault in it.
    const std::string row = row_json({{"tier", R"("a")"}});
    auto text_first = parse_server_message(R"({"type":"Alert","data":)" + row + "}");
    // The foreign key between the payload and "type" must change neither the wording nor which
    // fault is found.
    auto data_first = parse_server_message(R"({"data":)" + row + R"(,"x":1,"type":"Alert"})");
    ASSERT_FALSE(text_first);
    ASSERT_FALSE(data_first);
    EXPECT_EQ(text_first.error().message(), "unknown variant `a`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(data_first.error().message(), text_first.error().message());
    // The payload that was set aside reports a position after "type", not the place of the bad
    // tier, so the two must differ.
    EXPECT_NE(data_first.error().position(), text_first.error().position());
}

TEST(ServerMessage, NestingBudgetCoversTheWholeMessage)
{
    // The envelope is the first level; 127 levels may be open at once.
    EXPECT_EQ(error_message(R"({"data":)" + nested("[", "]", 126) + R"(,"type":"Ping"})"),
              "invalid type: sequence, expected unit variant ServerMessage::Ping");
    // One array more than above: the envelope and 127 arrays make 128 levels, and the limit is
    // reported in place of the wrong payload type.
    EXPECT_EQ(error_message(R"({"data":)" + nested("[", "]", 127) + R"(,"type":"Ping"})"),
              "recursion limit exceeded");
    // The envelope, the row and 126 objects make 128 levels. The limit is hit at the last opening
    // brace, before the missing innermost value could be noticed.
    EXPECT_EQ(error_message(R"({"type":"Alert","data":{"x":)" + nested("{\"a\":", "}", 126) + "}}"),
              "recursion limit exceeded");
    // A row sets every value aside, its foreign keys' too, in either order: the row object is
    // the second level, so 125 more fit and 126 do not.
    for (std::size_t depth : {125, 126}) {
        // At depth 125 the envelope, the row and the arrays make exactly 127 levels and the row is
        // read; at 126 they make 128 and it fails.
        const std::string row = row_json({{"x", nested("[", "]", depth)}});
        for (const std::string& text :
             {R"({"type":"Alert","data":)" + row + "}", R"({"data":)" + row + R"(,"type":"Alert"})"}) {
            // The first nine characters are enough to tell the two orders apart in the output,
            // without printing the whole nested row.
            EXPECT_EQ(error_message(text), depth == 125 ? "(read)" : "recursion limit exceeded")
                << depth << " " << text.substr(0, 9);
        }
    }
    // Keys that the envelope skips count too, wherever they stand: the envelope and 126 more
    // levels fit, a 128th level fails where its bracket is.
    for (const auto& [head, tail] : {std::pair<std::string, std::string>{R"({"type":"Ping","x":)", "}"},
                                     {R"({"x":)", R"(,"type":"Ping"})"},
                                     {R"({"data":null,"x":)", R"(,"type":"Ping"})"},
                                     {R"({"type":"Status","data":{"connected":true},"x":)", "}"}}) {
        EXPECT_EQ(error_message(head + nested("[", "]", 126) + tail), "(read)") << head;
        // The envelope uses one level, so the 127th bracket after the head is the one that fails.
        // For the first head, 19 characters long, that is column 146.
        EXPECT_EQ(error_text(head + nested("[", "]", 127) + tail),
                  "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127))
            << head;
        // Objects count like arrays. The innermost one lacks its value, but the limit stops the
        // parser at its opening brace.
        EXPECT_EQ(error_message(head + nested("{\"a\":", "}", 127) + tail), "recursion limit exceeded")
            << head;
    }
    // A full row beside a deep foreign key of the envelope: the quick road of an alert
    // declines, and the exact reading counts the key.
    const std::string row = row_json();
    // Here the row itself is good and shallow; only the key beside it goes too deep, and that must
    // still fail the whole message.
    EXPECT_EQ(error_message(R"({"type":"Alert","data":)" + row + R"(,"x":)" + nested("[", "]", 127) + "}"),
              "recursion limit exceeded");
    EXPECT_EQ(error_message(R"({"data":)" + row + R"(,"x":)" + nested("[", "]", 127) + R"(,"type":"Alert"})"),
              "recursion limit exceeded");
    // One level less brings the key to exactly 127 with the envelope, so the same message is read.
    EXPECT_EQ(error_message(R"({"type":"Alert","data":)" + row + R"(,"x":)" + nested("[", "]", 126) + "}"),
              "(read)");
    // Only the keys that a Status or news payload ignores, read from the text, are skipped
    // without the budget, however deep.
    auto status = parse_server_message(R"({"type":"Status","data":{"x":)" + nested("[", "]", 5000) +
                                       R"(,"connected":true}})");
    // 5000 levels pass because "type" came first: the payload is read from the text and its
    // unknown key "x" is skipped uncounted.
    ASSERT_TRUE(status) << status.error().text();
    // With "data" first the payload has to be set aside, and then its unknown keys count: the
    // envelope, the payload and 126 arrays make 128 levels.
    EXPECT_EQ(
        error_message(R"({"data":{"x":)" + nested("[", "]", 126) + R"(,"connected":true},"type":"Status"})"),
        "recursion limit exceeded");
    // A news payload read after its type skips an unknown key in the same way, here 300 levels
    // deep and ahead of the fields it needs.
    auto news =
        parse_server_message(R"({"type":"NewsContext","data":{"deep":)" + nested("[", "]", 300) +
                             R"(,"symbol":"A","timestamp":"2024-03-01T14:30:00Z","has_breaking_news":false,)"
                             R"("articles":[],"lookback_minutes":5,"keywords":[]}})");
    ASSERT_TRUE(news) << news.error().text();
}

} // namespace
} // namespace pelloran_core
