/*
 * Checks the mapping between alert enumeration values and their texts in both directions, first at
 * compile time, then through lookups that give std::nullopt for a text or index matching nothing.
 */
#include "quorvalin_common/alert_enums.hpp"

#include <gtest/gtest.h>

namespace quorvalin_common {
namespace {

// Adding an alert type means changing 11 here and in the past-the-end check below.
static_assert(enum_count<AlertType> == 11);
static_assert(enum_name(AlertType::LodBounce) == "lod_bounce");
static_assert(QualityTier::A < QualityTier::C);

TEST(AlertEnums, TextsMatchByteForByte)
{
    EXPECT_EQ(enum_from_name<AlertType>("squeeze"), AlertType::Squeeze);
    EXPECT_EQ(enum_from_name<AlertType>("Squeeze"), std::nullopt);
    EXPECT_EQ(enum_from_name<AlertType>("squeeze "), std::nullopt);
    EXPECT_EQ(enum_from_name<TradingSession>("unknown"), TradingSession::Unknown);
    EXPECT_EQ(enum_from_name<TradingSession>("closed"), std::nullopt);
    EXPECT_EQ(enum_from_name<QualityTier>("a"), std::nullopt);
    EXPECT_EQ(enum_from_name<QualityTier>("AA"), std::nullopt);
    EXPECT_EQ(enum_from_name<TradeRecommendation>("CAUTION"), TradeRecommendation::Caution);
}

TEST(AlertEnums, EveryNameReadsBackToItsValue)
{
    // The cast relies on enumerators numbered 0 to 10 without gaps, so that index, value and name
    // agree.
    for (std::size_t i = 0; i < enum_count<AlertType>; ++i) {
        const auto v = static_cast<AlertType>(i);
        EXPECT_EQ(enum_from_name<AlertType>(enum_name(v)), v);
        EXPECT_EQ(enum_from_index<AlertType>(i), v);
    }
    EXPECT_EQ(enum_from_index<AlertType>(11), std::nullopt);
    EXPECT_EQ(enum_from_name<TradeRecommendation>("PASS"), TradeRecommendation::Pass);
}

} // namespace
} // namespace quorvalin_common
