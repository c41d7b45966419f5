#pragma once

// The display row of one alert: everything the alert table shows of it, already in display form
// (kind name and letter, tier letter, volume and float texts, a details text) beside the raw
// figures, the company data, the evaluation and the news summary. A server's "Alert" message
// carries one; an evaluated alert from the broker is converted into one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {
struct EnrichedAlert;
struct EvaluatedAlert;
} // namespace quorvalin_common

namespace pelloran_core {

struct AlertRow {
    quorvalin_common::LocalDateTime timestamp;
    std::optional<quorvalin_common::LocalDateTime> bar_timestamp;
    std::string symbol;
    quorvalin_common::AlertType alert_type = quorvalin_common::AlertType::HodBreak;
    char32_t alert_type_code = U'H';
    std::string alert_type_display;
    double price = 0.0;
    double move_amount = 0.0;
    double move_percent = 0.0;
    std::int64_t volume = 0;
    std::string volume_display;
    double volume_ratio = 0.0;
    quorvalin_common::QualityTier tier = quorvalin_common::QualityTier::C;
    std::string tier_display;
    std::string details;
    std::optional<std::string> country;
    std::optional<std::string> float_display;
    std::optional<std::int64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<quorvalin_common::UtcDateTime> reverse_split_date;
    std::optional<std::string> market_cap_display;
    std::optional<std::string> company_name;
    std::optional<std::string> sector;
    std::optional<std::string> industry;
    std::optional<std::string> data_source;
    quorvalin_common::TradeRecommendation recommendation = quorvalin_common::TradeRecommendation::Caution;
    double confidence_score = 0.0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::vector<std::string> reversal_signals;
    std::vector<std::string> breaking_news_keywords;
    bool has_breaking_news = false;
    std::optional<float> news_sentiment;
    // Kept as the text the sender wrote; never read as a date-time.
    std::optional<std::string> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<std::string> subscription_type;
    std::optional<std::uint32_t> break_count;
    std::optional<double> acceleration_ratio;
    std::optional<double> break_velocity;
    std::optional<double> move_from_close;
    std::optional<std::int64_t> session_volume;
    std::optional<std::string> session_volume_display;
    std::optional<double> vwap_distance_pct;

    // Reads a row from the members of one JSON object, in the order written. Members whose key
    // is exactly one of the 44 field names are read by that field's rule; every other member
    // is left alone. The error has no position: the caller's reader gives it one.
    static quorvalin_common::Result<AlertRow, quorvalin_common::JsonError>
    from_entries(std::span<const quorvalin_common::BufferedMember> entries);

    // The row a server would have sent for an alert from the broker: the shared fields copied,
    // the display texts and the kind's move figures computed. Cannot fail.
    static AlertRow from_evaluated(const quorvalin_common::EvaluatedAlert& alert);
    // The same from the enriched part alone, with the evaluation fields left at CAUTION,
    // confidence 0, no win rate, no sample size and no reasoning.
    static AlertRow from_enriched(const quorvalin_common::EnrichedAlert& alert);

    friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

// The JSON keys of a row, in field order.
inline constexpr std::array<std::string_view, 44> alert_row_key_names{"timestamp",
                                                                      "bar_timestamp",
                                                                      "symbol",
                                                                      "alert_type",
                                                                      "alert_type_code",
                                                                      "alert_type_display",
                                                                      "price",
                                                                      "move_amount",
                                                                      "move_percent",
                                                                      "volume",
                                                                      "volume_display",
                                                                      "volume_ratio",
                                                                      "tier",
                                                                      "tier_display",
                                                                      "details",
                                                                      "country",
                                                                      "float_display",
                                                                      "float_shares",
                                                                      "short_percent",
                                                                      "reverse_split_date",
                                                                      "market_cap_display",
                                                                      "company_name",
                                                                      "sector",
                                                                      "industry",
                                                                      "data_source",
                                                                      "recommendation",
                                                                      "confidence_score",
                                                                      "historical_win_rate",
                                                                      "sample_size",
                                                                      "reasoning",
                                                                      "reversal_signals",
                                                                      "breaking_news_keywords",
                                                                      "has_breaking_news",
                                                                      "news_sentiment",
                                                                      "latest_news_ts",
                                                                      "news_headline",
                                                                      "subscription_type",
                                                                      "break_count",
                                                                      "acceleration_ratio",
                                                                      "break_velocity",
                                                                      "move_from_close",
                                                                      "session_volume",
                                                                      "session_volume_display",
                                                                      "vwap_distance_pct"};

// The number 0-43 of a row key in field order, or 44 for a key that is no field name.
std::size_t alert_row_key_index(std::string_view key) noexcept;

} // namespace pelloran_core
