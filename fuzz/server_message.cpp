// Fuzzes the reader of the WebSocket and QUIC feeds' messages.
// - Every input either reads as one of the four kinds or fails with one positioned message, and
//   the quick road of `parse_server_message` gives what the exact reading gives. A text that the
//   quick road takes on its own (`parse_alert_message`) is valid UTF-8: a feed that reads it so
//   checks nothing else. Read into a row that holds another, it gives the same row: a feed reads
//   its rows into the storage of the rows it gave away.
// - The quick date reading agrees with the full date-time parser on every text it accepts.
// - An input that is well-formed JSON is also used as the value of a key that the envelope
//   skips, which counts against the nesting budget, and as the content of each kind, in the
//   three wire forms: content read straight from the text and content set aside before its type
//   must give the same message, or fail alike.
// - An input that happens to be an evaluated alert is converted into a display row, so that
//   the conversion's arithmetic and texts meet every figure the alert reader lets through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/server_message.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/evaluated_alert.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/utf8.hpp"

namespace {

using pelloran_core::ServerMessage;
using quorvalin_common::BufferedValue;

// A message whose row has every field, texts and lists long enough to be kept on the heap.
constexpr std::string_view full_row_message =
    R"({"type":"Alert","data":{"timestamp":"2024-01-02T14:30:00Z","bar_timestamp":"2024-01-02T14:29:00Z",)"
    R"("symbol":"ABCDEFGHIJKLMNOPQRSTU","alert_type":"lod_break","alert_type_code":"L",)"
    R"("alert_type_display":"LOD Break of the day","price":12.5,"move_amount":0.5,"move_percent":4.17,)"
    R"("volume":150000,"volume_display":"150K and some more","volume_ratio":3.2,"tier":"B",)"
    R"("tier_display":"B tier, long enough","details":"Lvl: $12.00 and a long tail of text",)"
    R"("country":"United States of America","float_display":"15.2B of shares","float_shares":15200000000,)"
    R"("short_percent":0.8,"reverse_split_date":"2023-05-01T00:00:00Z","market_cap_display":"$3.1T or so",)"
    R"("company_name":"Consolidated Holdings Inc.","sector":"Financial Services","industry":"Consumer Electronics",)"
    R"("data_source":"demo feed of the bench","recommendation":"PASS","confidence_score":0.5,)"
    R"("historical_win_rate":0.64,"sample_size":76,"reasoning":["Clean level, few prior tests","Late in the move",)"
    R"("a third reason to be sure"],"reversal_signals":["a long reversal signal text"],)"
    R"("breaking_news_keywords":["merger talks","guidance raised"],"has_breaking_news":true,)"
    R"("news_sentiment":0.25,"latest_news_ts":"2024-01-02T14:00:00Z",)"
    R"("news_headline":"A headline long enough to be on the heap","subscription_type":"premium tier",)"
    R"("break_count":3,"acceleration_ratio":1.5,"break_velocity":2.5,"move_from_close":5.88,)"
    R"("session_volume":6098444,"session_volume_display":"6.1M shares today","vwap_distance_pct":5.41}})";

void check(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

std::size_t depth_of(const BufferedValue& value)
{
    std::size_t deepest = 0;
    if (value.is_array()) {
        for (const BufferedValue& element : value.elements()) {
            deepest = std::max(deepest, depth_of(element));
        }
        return deepest + 1;
    }
    if (value.is_object()) {
        for (const auto& member : value.members()) {
            deepest = std::max(deepest, depth_of(member.value));
        }
        return deepest + 1;
    }
    return 0;
}

// The nesting depth of the text when it is one JSON value, or none.
std::optional<std::size_t> json_depth(std::string_view text)
{
    quorvalin_common::JsonReader reader(text);
    auto value = reader.read_buffered();
    if (!value || !reader.finish()) {
        return std::nullopt;
    }
    return depth_of(*value);
}

// A key the envelope skips still counts against the nesting budget, the envelope being the
// first level, on either side of the type.
void check_as_foreign_key(std::string_view value, std::size_t depth)
{
    const std::string body(value);
    for (const std::string& text :
         {"{\"type\":\"Ping\",\"x\":" + body + "}", "{\"x\":" + body + ",\"type\":\"Ping\"}"}) {
        auto message = pelloran_core::parse_server_message(text);
        check(message.ok() == (depth < quorvalin_common::json_nesting_limit - 1));
        if (!message) {
            check(message.error().message() == "recursion limit exceeded");
        }
    }
}

void check_as_content(std::string_view content)
{
    for (auto kind : {ServerMessage::Kind::Alert, ServerMessage::Kind::NewsContext,
                      ServerMessage::Kind::Status, ServerMessage::Kind::Ping}) {
        const std::string name(pelloran_core::server_message_kind_name(kind));
        const std::string body(content);
        auto type_first =
            pelloran_core::parse_server_message("{\"type\":\"" + name + "\",\"data\":" + body + "}");
        auto data_first =
            pelloran_core::parse_server_message("{\"data\":" + body + ",\"type\":\"" + name + "\"}");
        auto array = pelloran_core::parse_server_message("[\"" + name + "\"," + body + "]");
        check(type_first.ok() == data_first.ok());
        check(type_first.ok() == array.ok());
        if (type_first) {
            check(type_first->kind() == kind);
            check(*type_first == *data_first);
            check(*type_first == *array);
            continue;
        }
        check(type_first.error().message() == array.error().message());
        // A news summary's extra array elements are worded apart by the two paths.
        if (kind != ServerMessage::Kind::NewsContext) {
            check(type_first.error().message() == data_first.error().message());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto message = pelloran_core::parse_server_message(text);
    if (!message) {
        check(message.error().has_position());
        check(!message.error().message().empty());
    }
    {
        quorvalin_common::JsonReader reader(text);
        auto exact = ServerMessage::from_json(reader);
        if (exact) {
            if (auto end = reader.finish(); !end) {
                exact = quorvalin_common::fail(reader.locate(std::move(end).error()));
            }
        }
        check(exact.ok() == message.ok());
        if (exact) {
            check(*exact == *message);
        } else {
            check(exact.error() == message.error());
        }
    }
    {
        pelloran_core::AlertRow row;
        if (pelloran_core::parse_alert_message(text, row)) {
            check(quorvalin_common::utf8::valid(text));
            check(message && message->kind() == ServerMessage::Kind::Alert);
            check(row == std::get<pelloran_core::AlertRowWrapper>(message->payload).row);
            pelloran_core::AlertRow reused;
            check(pelloran_core::parse_alert_message(full_row_message, reused));
            check(pelloran_core::parse_alert_message(text, reused) && reused == row);
        }
    }
    if (auto quick = quorvalin_common::parse_plain_rfc3339(text)) {
        auto full = quorvalin_common::parse_rfc3339_by_rule(text);
        check(full.ok() && *full == *quick);
    }
    if (const auto depth = json_depth(text)) {
        check_as_foreign_key(text, *depth);
        if (*depth < 120) {
            check_as_content(text);
        }
    }

    auto alert = quorvalin_common::parse_evaluated_alert(text);
    if (alert) {
        const pelloran_core::AlertRow row = pelloran_core::AlertRow::from_evaluated(*alert);
        check(!row.alert_type_display.empty());
        check(!row.volume_display.empty());
    }
    return 0;
}
