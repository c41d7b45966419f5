#pragma once

// The three enumeration fields of a display row, read from a value set aside in memory: a string
// that is exactly a member's name, or an object with exactly one pair whose key is that name and
// whose value is null or an empty object.

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

quorvalin_common::Result<quorvalin_common::AlertType, quorvalin_common::JsonError>
read_alert_type_value(const quorvalin_common::BufferedValue& value);

quorvalin_common::Result<quorvalin_common::QualityTier, quorvalin_common::JsonError>
read_quality_tier_value(const quorvalin_common::BufferedValue& value);

quorvalin_common::Result<quorvalin_common::TradeRecommendation, quorvalin_common::JsonError>
read_trade_recommendation_value(const quorvalin_common::BufferedValue& value);

} // namespace pelloran_core
