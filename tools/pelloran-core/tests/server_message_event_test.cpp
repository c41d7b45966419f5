/*
 * Turns server message texts into feed events and checks both the event that comes out and the
 * lines logged on the way. Each text goes through parse_server_message and then to_feed_event,
 * while spdlog's default logger is swapped for one that writes to memory. A table then compares
 * event and lines with what each message kind should give.
 */
#include "pelloran_core/server_message_event.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "row_json.hpp"

namespace pelloran_core {
namespace {

using test::row_json;

// The second text goes before the symbol of a news message and the third before the connected
// flag, giving "news for ABCD" or "status connected=true".
constexpr ServerMessageLog test_log{"test", "news for ", "status connected="};

// The event's kind and what it carries, and the lines the conversion logged.
struct Converted {
    std::string event;
    std::vector<std::string> lines;
};

Converted convert(const std::string& text)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Only the level and the text are written: a time stamp would differ from run to run and break
    // the exact comparison.
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);
    auto message = parse_server_message(text);
    EXPECT_TRUE(message) << text;
    std::optional<FeedEvent> event = to_feed_event(std::move(message).value(), test_log);
    // The default logger is shared by the whole process, so the earlier one goes back before the
    // results are looked at.
    spdlog::set_default_logger(previous);

    Converted out;
    out.lines = sink->last_formatted();
    // spdlog ends a formatted line with the platform's line break, one or two characters, which
    // the expected texts leave out.
    for (auto& line : out.lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
    }
    // A Ping parses without fault yet yields no event and no log line.
    if (!event) {
        out.event = "none";
    } else if (auto* row = std::get_if<FeedEvent::Row>(&event->value)) {
        out.event = "Row " + row->row.symbol;
    } else if (auto* news = std::get_if<FeedEvent::News>(&event->value)) {
        out.event = "News " + news->news.symbol;
    } else if (std::holds_alternative<FeedEvent::Connected>(event->value)) {
        out.event = "Connected";
    } else if (std::holds_alternative<FeedEvent::Disconnected>(event->value)) {
        out.event = "Disconnected";
    } else {
        out.event = "other";
    }
    return out;
}

TEST(ServerMessageEvent, EachKindMakesItsEventAndNotesNewsAndStatusInTheFeedsWords)
{
    const std::string news =
        R"({"symbol":"ABCD","timestamp":"2024-03-01T09:30:00Z","has_breaking_news":false,)"
        R"("articles":[],"lookback_minutes":60,"keywords":[]})";
    struct Case {
        std::string text;
        std::string event;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {R"({"type":"Alert","data":)" + row_json({{"symbol", R"("WXYZ")"}}) + "}", "Row WXYZ", {}},
        {R"({"type":"NewsContext","data":)" + news + "}", "News ABCD", {"debug news for ABCD"}},
        {R"({"type":"Status","data":{"connected":true}})", "Connected", {"debug status connected=true"}},
        {R"({"type":"Status","data":{"connected":false}})", "Disconnected", {"debug status connected=false"}},
        {R"({"type":"Ping"})", "none", {}},
    };
    for (const auto& c : cases) {
        const Converted got = convert(c.text);
        EXPECT_EQ(got.event, c.event) << c.text;
        EXPECT_EQ(got.lines, c.lines) << c.text;
    }
}

} // namespace
} // namespace pelloran_core
