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

} // namespace pelloran_core::test
