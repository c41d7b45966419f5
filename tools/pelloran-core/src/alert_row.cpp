#include "pelloran_core/alert_row.hpp"

#include <bitset>
#include <cstring>
#include <type_traits>
#include <utility>

#include "alert_row_direct.hpp"
#include "pelloran_core/feed_text.hpp"
#include "pelloran_core/row_enum_value.hpp"
#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_value.hpp"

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

namespace {

constexpr std::size_t field_count = alert_row_key_names.size();
constexpr std::size_t longest_key = 22;

// The field numbers grouped by key length, so that a key is compared with the few names of its
// own length only.
struct KeyTable {
    std::array<std::uint8_t, field_count> order{};
    std::array<std::uint8_t, longest_key + 2> start{};
};

constexpr KeyTable make_key_table()
{
    KeyTable table;
    std::size_t next = 0;
    for (std::size_t length = 0; length <= longest_key; ++length) {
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
static_assert(key_table.start[longest_key + 1] == field_count, "a key is longer than the table");

// The 17 fields a row cannot do without, by field number.
const std::bitset<field_count> required_fields = [] {
    std::bitset<field_count> bits;
    for (std::size_t i : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 25, 26, 29}) {
        bits.set(i);
    }
    return bits;
}();

// Dates as servers send them take the date reader's quick form; every other text, and every
// value that is no string, its full rule with the exact messages.
constexpr const auto& read_instant = json::read_date_time;

// The timestamps of a row are shown in the computer's own zone.
struct read_local_date_time_fn {
    using value_type = LocalDateTime;
    template <JsonSource S>
    Result<LocalDateTime, JsonError> operator()(S& src) const
    {
        auto instant = read_instant(src);
        if (!instant) {
            return fail(std::move(instant).error());
        }
        return quorvalin_common::to_local(*instant);
    }
};
constexpr read_local_date_time_fn read_local_date_time{};

// An enumeration straight from the text: its plain name at once, any other form through the
// value reader.
template <class E>
struct read_enum_fn {
    using Read = Result<E, JsonError> (*)(const BufferedValue&);
    Read read_value;

    Result<E, JsonError> operator()(const BufferedValue& value) const { return read_value(value); }
    Result<E, JsonError> operator()(JsonReader& reader) const
    {
        auto next = json::peek(reader);
        if (!next) {
            return fail(std::move(next).error());
        }
        if (*next == JsonNext::String) {
            auto text = reader.read_string();
            if (!text) {
                return fail(std::move(text).error());
            }
            if (auto value = quorvalin_common::enum_from_name<E>(text->view)) {
                return *value;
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
            return fail(reader.locate(std::move(result).error()));
        }
        return result;
    }
};
constexpr read_enum_fn<quorvalin_common::AlertType> read_alert_type{read_alert_type_value};
constexpr read_enum_fn<quorvalin_common::QualityTier> read_tier{read_quality_tier_value};
constexpr read_enum_fn<quorvalin_common::TradeRecommendation> read_recommendation{
    read_trade_recommendation_value};

template <class T, JsonSource S, class Read>
Result<void, JsonError> store(T& field, S& value, const Read& read)
{
    auto result = read(value);
    if (!result) {
        return fail(std::move(result).error());
    }
    field = std::move(*result);
    return {};
}

template <class T, JsonSource S, class Read>
Result<void, JsonError> store_optional(std::optional<T>& field, S& value, const Read& read)
{
    auto result = json::read_optional(value, read);
    if (!result) {
        return fail(std::move(result).error());
    }
    field = std::move(*result);
    return {};
}

// Texts go straight into the row, without passing through results, and are cut to their
// bound there, on both roads.
template <JsonSource S>
Result<void, JsonError> store(std::string& field, S& value, const json::read_string_fn&)
{
    auto read = json::read_string_into(value, field);
    bound_feed_text(field);
    return read;
}

template <JsonSource S>
Result<void, JsonError> store(std::vector<std::string>& field, S& value, const json::read_string_list_fn& read)
{
    auto result = read(value);
    if (!result) {
        return fail(std::move(result).error());
    }
    field = std::move(*result);
    bound_feed_texts(field);
    return {};
}

template <JsonSource S>
Result<void, JsonError> store_optional(std::optional<std::string>& field, S& value, const json::read_string_fn&)
{
    bool null = false;
    if constexpr (std::is_same_v<std::remove_cv_t<S>, JsonReader>) {
        if (!value.take_null(null)) {
            return fail(value.take_fault());
        }
    } else {
        null = value.is_null();
    }
    if (null) {
        field.reset();
        return {};
    }
    auto read = json::read_string_into(value, field.emplace());
    bound_feed_text(*field);
    return read;
}

template <JsonSource S>
Result<void, JsonError> read_field(AlertRow& row, std::size_t index, S& v)
{
    switch (index) {
    case 0: return store(row.timestamp, v, read_local_date_time);
    case 1: return store_optional(row.bar_timestamp, v, read_local_date_time);
    case 2: return store(row.symbol, v, json::read_string);
    case 3: return store(row.alert_type, v, read_alert_type);
    case 4: return store(row.alert_type_code, v, json::read_char);
    case 5: return store(row.alert_type_display, v, json::read_string);
    case 6: return store(row.price, v, json::read_f64);
    case 7: return store(row.move_amount, v, json::read_f64);
    case 8: return store(row.move_percent, v, json::read_f64);
    case 9: return store(row.volume, v, json::read_i64);
    case 10: return store(row.volume_display, v, json::read_string);
    case 11: return store(row.volume_ratio, v, json::read_f64);
    case 12: return store(row.tier, v, read_tier);
    case 13: return store(row.tier_display, v, json::read_string);
    case 14: return store(row.details, v, json::read_string);
    case 15: return store_optional(row.country, v, json::read_string);
    case 16: return store_optional(row.float_display, v, json::read_string);
    case 17: return store_optional(row.float_shares, v, json::read_i64);
    case 18: return store_optional(row.short_percent, v, json::read_f64);
    case 19: return store_optional(row.reverse_split_date, v, read_instant);
    case 20: return store_optional(row.market_cap_display, v, json::read_string);
    case 21: return store_optional(row.company_name, v, json::read_string);
    case 22: return store_optional(row.sector, v, json::read_string);
    case 23: return store_optional(row.industry, v, json::read_string);
    case 24: return store_optional(row.data_source, v, json::read_string);
    case 25: return store(row.recommendation, v, read_recommendation);
    case 26: return store(row.confidence_score, v, json::read_f64);
    case 27: return store_optional(row.historical_win_rate, v, json::read_f64);
    case 28: return store_optional(row.sample_size, v, json::read_i32);
    case 29: return store(row.reasoning, v, json::read_string_list);
    case 30: return store(row.reversal_signals, v, json::read_string_list);
    case 31: return store(row.breaking_news_keywords, v, json::read_string_list);
    case 32: return store(row.has_breaking_news, v, json::read_bool);
    case 33: return store_optional(row.news_sentiment, v, json::read_f32);
    case 34: return store_optional(row.latest_news_ts, v, json::read_string);
    case 35: return store_optional(row.news_headline, v, json::read_string);
    case 36: return store_optional(row.subscription_type, v, json::read_string);
    case 37: return store_optional(row.break_count, v, json::read_u32);
    case 38: return store_optional(row.acceleration_ratio, v, json::read_f64);
    case 39: return store_optional(row.break_velocity, v, json::read_f64);
    case 40: return store_optional(row.move_from_close, v, json::read_f64);
    case 41: return store_optional(row.session_volume, v, json::read_i64);
    case 42: return store_optional(row.session_volume_display, v, json::read_string);
    case 43: return store_optional(row.vwap_distance_pct, v, json::read_f64);
    default: return {};
    }
}

bool same_key(std::string_view key, std::size_t index) noexcept
{
    const std::string_view name = alert_row_key_names[index];
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
}

} // namespace

std::size_t alert_row_key_index(std::string_view key) noexcept
{
    if (key.size() > longest_key) {
        return field_count;
    }
    for (std::size_t i = key_table.start[key.size()]; i < key_table.start[key.size() + 1]; ++i) {
        if (same_key(key, key_table.order[i])) {
            return key_table.order[i];
        }
    }
    return field_count;
}

namespace {

// Servers write the keys in field order: try the field after the last one first.
std::size_t key_index_after(std::string_view key, std::size_t expected) noexcept
{
    return expected < field_count && same_key(key, expected) ? expected : alert_row_key_index(key);
}

} // namespace

bool read_alert_row_direct(JsonReader& reader, AlertRow& row)
{
    auto next = json::peek(reader);
    if (!next || *next != JsonNext::Object || !reader.begin_object()) {
        return false;
    }
    quorvalin_common::SeenFields<field_count> seen;
    std::size_t expected = 0;
    for (;;) {
        quorvalin_common::JsonText key;
        const int more =
            reader.next_key(key, expected < field_count ? alert_row_key_names[expected] : std::string_view());
        if (more < 0) {
            return false;
        }
        if (more == 0) {
            break;
        }
        const std::size_t index = more == 2 ? expected : alert_row_key_index(key.view);
        if (index == field_count) {
            // Set aside as the exact reading would, so that the nesting budget counts it alike.
            if (!reader.read_buffered()) {
                return false;
            }
            continue;
        }
        expected = index + 1;
        if (!seen.mark(index) || !read_field(row, index, reader)) {
            return false;
        }
    }
    return seen.first_missing(required_fields) == field_count;
}

Result<AlertRow, JsonError> AlertRow::from_entries(std::span<const BufferedMember> entries)
{
    AlertRow row;
    quorvalin_common::SeenFields<field_count> seen;
    std::size_t expected = 0;
    for (const BufferedMember& entry : entries) {
        const std::string_view key = entry.key.view();
        const std::size_t index = key_index_after(key, expected);
        if (index == field_count) {
            continue;
        }
        expected = index + 1;
        if (!seen.mark(index)) {
            return fail(JsonError(quorvalin_common::duplicate_field_message(key)));
        }
        if (auto stored = read_field(row, index, entry.value); !stored) {
            return fail(std::move(stored).error());
        }
    }
    if (const std::size_t missing = seen.first_missing(required_fields); missing != field_count) {
        return fail(JsonError(quorvalin_common::missing_field_message(alert_row_key_names[missing])));
    }
    return row;
}

} // namespace pelloran_core
