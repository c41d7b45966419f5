#include "quorvalin_common/alert_enum_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvalin_common/json_reader.hpp"

namespace quorvalin_common {
namespace {

// The text and one-key object forms as a display row reads them from set-aside values: there
// every enumeration also takes an empty object under its one key.
template <class E>
std::string read_text(std::string_view json, EnumUnit unit)
{
    JsonReader reader(json);
    auto value = reader.read_buffered();
    if (!value) {
        return "bad fixture: " + value.error().text();
    }
    auto read = read_enum<E>(*value, unit);
    if (!read) {
        return read.error().message();
    }
    return std::string(enum_name(*read));
}

TEST(AlertEnumJson, DisplayRowForms)
{
    constexpr auto any = EnumUnit::NullOrEmptyObject;
    EXPECT_EQ(read_text<TradeRecommendation>(R"("CAUTION")", any), "CAUTION");
    EXPECT_EQ(read_text<TradeRecommendation>(R"({"CAUTION": {}})", any), "CAUTION");
    EXPECT_EQ(read_text<TradeRecommendation>(R"({"PASS": null})", any), "PASS");
    EXPECT_EQ(read_text<QualityTier>(R"("B")", any), "B");
    EXPECT_EQ(read_text<AlertType>(R"("fade_entry")", any), "fade_entry");
    EXPECT_EQ(read_text<QualityTier>(R"("b")", any), "unknown variant `b`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(read_text<TradeRecommendation>(R"({"PASS": {"x": 1}})", any),
              "invalid type: map, expected unit");
    EXPECT_EQ(read_text<TradeRecommendation>(R"({"PASS": []})", any),
              "invalid type: sequence, expected unit");
    EXPECT_EQ(read_text<TradeRecommendation>("2", any), "invalid type: integer `2`, expected string or map");
    // The key's text is looked up before its value is examined.
    EXPECT_EQ(read_text<QualityTier>(R"({"D": 5})", any),
              "unknown variant `D`, expected one of `A`, `B`, `C`");
    // The tier of an enriched alert takes null only.
    EXPECT_EQ(read_text<QualityTier>(R"({"A": {}})", EnumUnit::NullOnly), "invalid type: map, expected unit");
    EXPECT_EQ(read_text<QualityTier>(R"({"A": null})", EnumUnit::NullOnly), "A");
}

} // namespace
} // namespace quorvalin_common
