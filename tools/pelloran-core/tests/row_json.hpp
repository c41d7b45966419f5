#pragma once

// Display-row payloads for the reader tests: the seventeen required keys with plausible values,
// changed, dropped or extended per case.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelloran_core::test {

using Entry = std::pair<std::string, std::string>;

inline std::vector<Entry> required_row_entries()
{
    return {
        {"timestamp", R"("2024-01-02T14:30:00Z")"},
        {"symbol", R"("ABCD")"},
        {"alert_type", R"("hod_break")"},
        {"alert_type_code", R"("H")"},
        {"alert_type_display", R"("HOD Break")"},
        {"price", "12.5"},
        {"move_amount", "0.5"},
        {"move_percent", "4.17"},
        {"volume", "150000"},
        {"volume_display", R"("150K")"},
        {"volume_ratio", "3.2"},
        {"tier", R"("A")"},
        {"tier_display", R"("A")"},
        {"details", R"("Lvl: $12.00")"},
        {"recommendation", R"("TAKE")"},
        {"confidence_score", "0.82"},
        {"reasoning", R"(["volume surge","clean break"])"},
    };
}

// The entries as a JSON object, in the order given.
inline std::string object_of(const std::vector<Entry>& entries)
{
    std::string json = "{";
    for (const auto& [key, value] : entries) {
        if (json.size() > 1) {
            json += ',';
        }
        json += '"';
        json += key;
        json += "\":";
        json += value;
    }
    json += '}';
    return json;
}

// The required row with `changes` applied (a known key's value replaced, any other appended)
// and the keys in `drop` left out.
inline std::string row_json(std::initializer_list<Entry> changes = {},
                            std::initializer_list<std::string_view> drop = {})
{
    std::vector<Entry> entries = required_row_entries();
    for (const auto& change : changes) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return e.first == change.first; });
        if (it != entries.end()) {
            it->second = change.second;
        } else {
            entries.push_back(change);
        }
    }
    for (std::string_view key : drop) {
        std::erase_if(entries, [&](const Entry& e) { return e.first == key; });
    }
    return object_of(entries);
}

// Rows of four shapes, for readers that take a row into the storage of an earlier one: every
// optional field there with long texts and lists, the required fields alone, texts null and a
// list empty, and other lengths of the same texts and lists.
inline std::vector<std::string> rows_of_every_shape()
{
    const std::string full =
        row_json({{"bar_timestamp", R"("2024-01-02T14:29:00Z")"},
                  {"alert_type", R"("lod_break")"},
                  {"alert_type_code", R"("L")"},
                  {"tier", R"("B")"},
                  {"country", R"("United States of America")"},
                  {"float_display", R"x("15.2B(1%)")x"},
                  {"float_shares", "15200000000"},
                  {"short_percent", "0.8"},
                  {"reverse_split_date", R"("2023-05-01T00:00:00Z")"},
                  {"market_cap_display", R"("$3.1T")"},
                  {"company_name", R"("Consolidated Holdings Inc.")"},
                  {"sector", R"("Financial Services")"},
                  {"industry", R"("Consumer Electronics")"},
                  {"data_source", R"("demo")"},
                  {"historical_win_rate", "0.64"},
                  {"sample_size", "76"},
                  {"reasoning", R"(["Clean level, few prior tests","Late in the move","third"])"},
                  {"reversal_signals", R"(["a long reversal signal text"])"},
                  {"breaking_news_keywords", R"(["merger","guidance"])"},
                  {"has_breaking_news", "true"},
                  {"news_sentiment", "0.25"},
                  {"latest_news_ts", R"("2024-01-02T14:00:00Z")"},
                  {"news_headline", R"("A headline long enough to be on the heap")"},
                  {"subscription_type", R"("premium")"},
                  {"break_count", "3"},
                  {"acceleration_ratio", "1.5"},
                  {"break_velocity", "2.5"},
                  {"move_from_close", "5.88"},
                  {"session_volume", "6098444"},
                  {"session_volume_display", R"("6.1M")"},
                  {"vwap_distance_pct", "5.41"}});
    const std::string sparse = row_json({{"symbol", R"("Z")"}, {"reasoning", R"(["one"])"}});
    const std::string nulls = row_json({{"country", "null"}, {"company_name", "null"}, {"reasoning", "[]"}});
    const std::string other =
        row_json({{"company_name", R"("Short")"},
                  {"reasoning", R"(["Late in the move","Clean level, few prior tests"])"},
                  {"breaking_news_keywords", R"(["guidance"])"}});
    return {full, sparse, nulls, other};
}

} // namespace pelloran_core::test
