#pragma once

// The record of one alert-feed delivery: an enriched alert with the evaluation's verdict. The
// three layers are one flat JSON object on the wire; in memory each layer inherits the one it
// extends, so `alert.symbol`, `alert.quality_tier` and `alert.recommendation` all read directly.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/enriched_alert.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

struct EvaluatedAlert : EnrichedAlert {
    TradeRecommendation recommendation = TradeRecommendation::Caution;
    double confidence_score = 0;
    std::int32_t total_points = 0;
    std::optional<double> historical_win_rate;
    std::optional<std::int32_t> sample_size;
    std::vector<std::string> reasoning;
    std::uint64_t evaluation_latency_us = 0;

    friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;
};

// Reads one delivery body: exactly one JSON object, nested at most 127 levels deep, followed
// by nothing but white space. On failure nothing of the record is returned, only the first
// error with its position (`JsonError::text()` gives "... at line L column C").
Result<EvaluatedAlert, JsonError> parse_evaluated_alert(std::string_view body);
Result<EvaluatedAlert, JsonError> parse_evaluated_alert(std::span<const std::byte> body);

// The same reading by the layered rules alone: set the inner layers' pairs aside, then read
// each layer from them. `parse_evaluated_alert` first tries one quick pass and falls back to
// this one whenever that pass meets anything unusual; tests and the fuzz target compare them.
Result<EvaluatedAlert, JsonError> parse_evaluated_alert_exact(std::string_view body);

} // namespace quorvalin_common
