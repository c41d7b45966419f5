#include "pelloran_core/row_enum_value.hpp"

#include "quorvalin_common/alert_enum_json.hpp"

namespace pelloran_core {

using quorvalin_common::BufferedValue;
using quorvalin_common::EnumUnit;
using quorvalin_common::JsonError;
using quorvalin_common::Result;

// A row accepts the one-key object form with an empty object as well as null for every one
// of its enumerations.

Result<quorvalin_common::AlertType, JsonError> read_alert_type_value(const BufferedValue& value)
{
    return quorvalin_common::read_enum<quorvalin_common::AlertType>(value, EnumUnit::NullOrEmptyObject);
}

Result<quorvalin_common::QualityTier, JsonError> read_quality_tier_value(const BufferedValue& value)
{
    return quorvalin_common::read_enum<quorvalin_common::QualityTier>(value, EnumUnit::NullOrEmptyObject);
}

Result<quorvalin_common::TradeRecommendation, JsonError>
read_trade_recommendation_value(const BufferedValue& value)
{
    return quorvalin_common::read_enum<quorvalin_common::TradeRecommendation>(value,
                                                                              EnumUnit::NullOrEmptyObject);
}

} // namespace pelloran_core
