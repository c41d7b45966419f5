/*
 * Turns a JSON row into an AlertRow by two roads that share one field table. The table pairs a key
 * with a member and a reader, and the small readers before it add what plain JSON reading lacks:
 * local time, bounded texts and enumeration names. AlertRow::from_entries works on buffered
 * members and reports faults in its Result, while read_alert_row_direct works on the text and
 * answers yes or no. Both find a field number through alert_row_key_index, whose table is built at
 * compile time from the published key names.
 */
#include "pelloran_core/alert_row.hpp"

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "alert_row_direct.hpp"
#include "pelloran_core/feed_text.hpp"
#include "pelloran_core/row_enum_value.hpp"
#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_value.hpp"
#include "quorvalin_common/record_fields.hpp"

namespace pelloran_core {

using quorvalin_common::BufferedMember;
using quorvalin_common::BufferedValue;
using quorvalin_common::fail;
using quorvalin_common::JsonError;
using quorvalin_common::JsonNext;
using quorvalin_common::JsonReader;
using quorvalin_common::JsonSource;
using quorvalin_common::LocalDateTime;
using quorvalin_common::Result;
using quorvalin_common::UtcDateTime;
namespace json = quorvalin_common::json;
namespace records = quorvalin_common::records;

namespace {

// The timestamps of a row are shown in the computer's own zone.
struct read_local_date_time_fn {
    using value_type = LocalDateTime;
    Result<LocalDateTime, JsonError> operator()(const BufferedValue& src) const
    {
        auto instant = json::read_date_time(src);
        if (!instant) {
            return fail(std::move(instant).error());
        }
        return quorvalin_common::to_local(*instant);
    }
    Result<void, JsonError> into(JsonReader& src, LocalDateTime& out) const
    {
        UtcDateTime instant;
        if (auto r = json::read_date_time.into(src, instant); !r) {
            return r;
        }
        out = quorvalin_common::to_local(instant);
        return {};
    }
    Result<void, JsonError> into(JsonReader& src, std::optional<LocalDateTime>& out) const
    {
        std::optional<UtcDateTime> instant;
        if (auto r = json::read_date_time.into(src, instant); !r) {
            return r;
        }
        if (instant) {
            out = quorvalin_common::to_local(*instant);
        } else {
            // `out` may still hold the value of an earlier row, so a null has to clear it
            // explicitly.
            out.reset();
        }
        return {};
    }
};
constexpr read_local_date_time_fn read_local_date_time{};

// Texts go straight into the row and are cut to their bound there, on both roads.
struct read_feed_text_fn {
    using value_type = std::string;
    template <JsonSource S>
    Result<void, JsonError> into(S& src, std::string& out) const
    {
        auto read = json::read_string_into(src, out);
        // The cut runs before the result is looked at, so a text left behind by a failed read is
        // bounded too.
        bound_feed_text(out);
        return read;
    }
    template <JsonSource S>
    Result<void, JsonError> into(S& src, std::optional<std::string>& out) const
    {
        bool null = false;
        // The text reader has to consume the null token, which can itself fault; a buffered value
        // is already parsed and just tells its kind.
        if constexpr (std::is_same_v<std::remove_cv_t<S>, JsonReader>) {
            if (!src.take_null(null)) {
                return fail(src.take_fault());
            }
        } else {
            null = src.is_null();
        }
        if (null) {
            out.reset();
            return {};
        }
        // An existing string is reused, so its storage can serve again; an empty optional gets a
        // new string first. The call goes to the plain string overload, which applies the bound.
        return into(src, out ? *out : out.emplace());
    }
};
constexpr read_feed_text_fn read_feed_text{};

struct read_feed_texts_fn {
    using value_type = std::vector<std::string>;
    Result<void, JsonError> into(JsonReader& src, std::vector<std::string>& out) const
    {
        auto read = json::read_string_list.into(src, out);
        bound_feed_texts(out);
        return read;
    }
    Result<void, JsonError> into(const BufferedValue& src, std::vector<std::string>& out) const
    {
        auto read = json::read_string_list(src);
        if (!read) {
            return fail(std::move(read).error());
        }
        // Replaced once the read has succeeded, so a fault leaves the member's old list untouched
        // on this road.
        out = std::move(*read);
        bound_feed_texts(out);
        return {};
    }
};
constexpr read_feed_texts_fn read_feed_texts{};

// An enumeration straight from the text: its plain name at once, any other form through the
// value reader.
template <class E>
struct read_enum_fn {
    using value_type = E;
    using Read = Result<E, JsonError> (*)(const BufferedValue&);
    // Decides every buffered value and, on the text road, the values that are not strings. It is
    // given per enumeration, so one template serves the three readers below.
    Read read_value;

    Result<E, JsonError> operator()(const BufferedValue& value) const { return read_value(value); }
    Result<void, JsonError> into(JsonReader& reader, E& out) const
    {
        auto next = json::peek(reader);
        if (!next) {
            return fail(std::move(next).error());
        }
        // A string is settled here: a known name gives its value, and an unknown one is a fault
        // that does not go on to `read_value`.
        if (*next == JsonNext::String) {
            auto text = reader.read_string();
            if (!text) {
                return fail(std::move(text).error());
            }
            if (auto value = quorvalin_common::enum_from_name<E>(text->view)) {
                out = *value;
                return {};
            }
            return fail(reader.error_here(quorvalin_common::unknown_variant_message(
                text->view, quorvalin_common::EnumNames<E>::names)));
        }
        auto value = reader.read_buffered();
        if (!value) {
            return fail(std::move(value).error());
        }
        auto result = read_value(*value);
        if (!result) {
            // `read_value` sees a lone buffered value, so its fault goes through the reader, to be
            // located in the text, before it is returned.
            return fail(reader.locate(std::move(result).error()));
        }
        out = *result;
        return {};
    }
};
constexpr read_enum_fn<quorvalin_common::AlertType> read_alert_type{read_alert_type_value};
constexpr read_enum_fn<quorvalin_common::QualityTier> read_tier{read_quality_tier_value};
constexpr read_enum_fn<quorvalin_common::TradeRecommendation> read_recommendation{
    read_trade_recommendation_value};

using records::defaulted;
using records::optional;
using records::required;

// The row's keys in field order, the order servers write them in.
constexpr auto row_fields = std::tuple{
    required("timestamp", &AlertRow::timestamp, read_local_date_time),
    optional("bar_timestamp", &AlertRow::bar_timestamp, read_local_date_time),
    required("symbol", &AlertRow::symbol, read_feed_text),
    required("alert_type", &AlertRow::alert_type, read_alert_type),
    required("alert_type_code", &AlertRow::alert_type_code, json::read_char),
    required("alert_type_display", &AlertRow::alert_type_display, read_feed_text),
    required("price", &AlertRow::price, json::read_f64),
    required("move_amount", &AlertRow::move_amount, json::read_f64),
    required("move_percent", &AlertRow::move_percent, json::read_f64),
    required("volume", &AlertRow::volume, json::read_i64),
    required("volume_display", &AlertRow::volume_display, read_feed_text),
    required("volume_ratio", &AlertRow::volume_ratio, json::read_f64),
    required("tier", &AlertRow::tier, read_tier),
    required("tier_display", &AlertRow::tier_display, read_feed_text),
    required("details", &AlertRow::details, read_feed_text),
    optional("country", &AlertRow::country, read_feed_text),
    optional("float_display", &AlertRow::float_display, read_feed_text),
    optional("float_shares", &AlertRow::float_shares, json::read_i64),
    optional("short_percent", &AlertRow::short_percent, json::read_f64),
    optional("reverse_split_date", &AlertRow::reverse_split_date, json::read_date_time),
    optional("market_cap_display", &AlertRow::market_cap_display, read_feed_text),
    optional("company_name", &AlertRow::company_name, read_feed_text),
    optional("sector", &AlertRow::sector, read_feed_text),
    optional("industry", &AlertRow::industry, read_feed_text),
    optional("data_source", &AlertRow::data_source, read_feed_text),
    required("recommendation", &AlertRow::recommendation, read_recommendation),
    required("confidence_score", &AlertRow::confidence_score, json::read_f64),
    optional("historical_win_rate", &AlertRow::historical_win_rate, json::read_f64),
    optional("sample_size", &AlertRow::sample_size, json::read_i32),
    required("reasoning", &AlertRow::reasoning, read_feed_texts),
    defaulted("reversal_signals", &AlertRow::reversal_signals, read_feed_texts),
    defaulted("breaking_news_keywords", &AlertRow::breaking_news_keywords, read_feed_texts),
    defaulted("has_breaking_news", &AlertRow::has_breaking_news, json::read_bool),
    optional("news_sentiment", &AlertRow::news_sentiment, json::read_f32),
    optional("latest_news_ts", &AlertRow::latest_news_ts, read_feed_text),
    optional("news_headline", &AlertRow::news_headline, read_feed_text),
    optional("subscription_type", &AlertRow::subscription_type, read_feed_text),
    optional("break_count", &AlertRow::break_count, json::read_u32),
    optional("acceleration_ratio", &AlertRow::acceleration_ratio, json::read_f64),
    optional("break_velocity", &AlertRow::break_velocity, json::read_f64),
    optional("move_from_close", &AlertRow::move_from_close, json::read_f64),
    optional("session_volume", &AlertRow::session_volume, json::read_i64),
    optional("session_volume_display", &AlertRow::session_volume_display, read_feed_text),
    optional("vwap_distance_pct", &AlertRow::vwap_distance_pct, json::read_f64),
};

constexpr std::size_t field_count = records::field_count<decltype(row_fields)>;
static_assert(field_count == alert_row_key_names.size());
static_assert(
    [] {
        bool same = true;
        records::visit_fields(row_fields, [&](const auto& field, std::size_t i) {
            same = same && field.key == alert_row_key_names[i];
            return false;
        });
        return same;
    }(),
    "the field table and the published key names differ");

// The length of `session_volume_display` and `breaking_news_keywords`. A longer key added to the
// row needs this raised; the assertion after the table stops the build otherwise.
constexpr std::size_t longest_key = 22;

// The field numbers grouped by key length, so that a key is compared with the few names of its
// own length only.
struct KeyTable {
    // Field numbers sorted by key length, and by field order within one length; a byte is enough
    // for 44 fields.
    std::array<std::uint8_t, field_count> order{};
    // Keys of length n occupy order[start[n]] up to, not including, order[start[n + 1]]. Lengths 0
    // to 22 need 23 entries, and one more closes the last range, hence the + 2.
    std::array<std::uint8_t, longest_key + 2> start{};
};

constexpr KeyTable make_key_table()
{
    KeyTable table;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= longest_key; ++length) {
        // No key is shorter than four characters, so start[0] to start[4] are 0. `tier` (field 12)
        // fills order[0], `price` (field 6) order[1], and `symbol`, `volume` and `sector` (2, 9,
        // 22) order[2] to order[4]; start[6] is then 2 and start[7] is 5.
        table.start[length] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < field_count; ++i) {
            if (alert_row_key_names[i].size() == length) {
                table.order[next++] = static_cast<std::uint8_t>(i);
            }
        }
    }
    table.start[longest_key + 1] = static_cast<std::uint8_t>(next);
    return table;
}

constexpr KeyTable key_table = make_key_table();
// The loop passes over a key longer than `longest_key`, which would leave the closing entry short
// of the field count.
static_assert(key_table.start[longest_key + 1] == field_count, "a key is longer than the table");

bool same_key(std::string_view key, std::size_t index) noexcept
{
    const std::string_view name = alert_row_key_names[index];
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
}

} // namespace

std::size_t alert_row_key_index(std::string_view key) noexcept
{
    // Also keeps the lookups below in bounds: at the longest length, 22, start[23] is the last
    // entry. `field_count` stands for an unknown key, here and after the loop.
    if (key.size() > longest_key) {
        return field_count;
    }
    // A length that no field has gives an empty range; so does an empty key, for start[0] and
    // start[1] are both 0.
    for (std::size_t i = key_table.start[key.size()]; i < key_table.start[key.size() + 1]; ++i) {
        if (same_key(key, key_table.order[i])) {
            return key_table.order[i];
        }
    }
    return field_count;
}

bool read_alert_row_direct(JsonReader& reader, AlertRow& row, records::Into into)
{
    auto next = json::peek(reader);
    if (!next || *next != JsonNext::Object || !reader.begin_object()) {
        return false;
    }
    // Values go straight into `row`, so after a false it may be partly filled and must not be used
    // as a row.
    return records::read_object_quick(row_fields, reader, std::nullopt, row, alert_row_key_index, into).ok();
}

Result<AlertRow, JsonError> AlertRow::from_entries(std::span<const BufferedMember> entries)
{
    // Servers write the keys in field order: the field after the last one is tried first.
    std::size_t expected = 0;
    return records::read_object_form<AlertRow>(row_fields, entries, nullptr, [&](std::string_view key) {
        // After `price` (6) `expected` is 7, and `move_amount` matches at one comparison. A
        // left-out key costs one lookup: if `symbol` follows `timestamp`, the guess
        // `bar_timestamp` (1) misses, the table gives 2, and the guess is in step again at 3. Past
        // the last field `expected` equals `field_count`, and the bound check keeps it from
        // indexing the names.
        const std::size_t index =
            expected < field_count && same_key(key, expected) ? expected : alert_row_key_index(key);
        if (index < field_count) {
            // An unknown key leaves the guess where it was, so the fields after it can still match
            // at once.
            expected = index + 1;
        }
        return index;
    });
}

} // namespace pelloran_core
