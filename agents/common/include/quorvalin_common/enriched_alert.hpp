#pragma once

// A base alert with the company, market and news data and the quality tier that the
// enrichment stage added. The base alert's fields are inherited, as they stand flat in the
// delivery body.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/base_alert.hpp"
#include "quorvalin_common/date_time.hpp"

namespace quorvalin_common {

struct EnrichedAlert : BaseAlert {
    QualityTier quality_tier = QualityTier::C;
    std::optional<std::string> company_name;
    std::optional<std::string> industry;
    std::optional<std::string> sector;
    std::optional<std::int64_t> avg_volume;
    std::optional<double> gap_percent;
    std::optional<double> previous_close;
    std::optional<double> session_open;
    std::optional<double> short_percent;
    std::optional<double> market_cap;
    std::optional<std::string> country;
    std::optional<std::int64_t> float_shares;
    std::optional<double> true_hod;
    std::optional<std::string> watchlist_source;
    std::optional<UtcDateTime> reverse_split_date;
    std::optional<bool> is_etf;
    std::optional<double> shortable_indicator;
    std::optional<std::int64_t> shortable_shares;
    std::optional<double> dollar_volume;
    std::optional<bool> has_breaking_news;
    std::optional<std::vector<std::string>> breaking_news_keywords;
    std::optional<float> news_sentiment;
    std::optional<UtcDateTime> latest_news_ts;
    std::optional<std::string> news_headline;
    std::optional<bool> is_contract_news;
    std::optional<std::string> subscription_type;

    friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

} // namespace quorvalin_common
