#pragma once

// The JSON forms of the alert enumerations.
//
// At a record's key an enumeration is written as its text ("squeeze") or as an object with one
// key, the text, whose value is null ({"squeeze": null}) or, at some keys, an empty object.
// The alert details' tag takes the text or the value's number instead. The evaluated layer's
// `recommendation` is read straight from the delivery text, with forms and errors of its own.

#include <cstddef>
#include <span>
#include <string_view>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// What the one key of the object form may hold besides null.
enum class EnumUnit : std::uint8_t {
    NullOnly,          // quality_tier, recommendation
    NullOrEmptyObject, // alert_type, session, the display row's keys
};

// The index of the member, by the text or one-key object form:
// - a string that is no member: "unknown variant `{}`, expected {}";
// - an object without keys or with several: "invalid value: map, expected map with a single key";
// - the one key's value other than null (or {} where allowed): "invalid type: {}, expected unit";
// - any other value: "invalid type: {}, expected string or map".
Result<std::size_t, JsonError> read_enum_index(const BufferedValue& value,
                                               std::span<const std::string_view> names, EnumUnit unit);

template <class E>
Result<E, JsonError> read_enum(const BufferedValue& value, EnumUnit unit)
{
    auto index = read_enum_index(value, EnumNames<E>::names, unit);
    if (!index) {
        return fail(std::move(index).error());
    }
    return static_cast<E>(*index);
}

// The alert details' tag: an `AlertType` text, or a non-negative integer 0-10 ("invalid value:
// integer `11`, expected variant index 0 <= i < 11" above); any other value fails with
// "invalid type: {}, expected variant identifier".
Result<AlertType, JsonError> read_alert_details_tag(const BufferedValue& value);

// `recommendation` straight from the text: a member text, or an object holding exactly one
// member text whose value is null. Numbers, booleans, null, arrays, an empty object and a
// further key fail with "expected value"; a key that is not a string with "invalid type: {},
// expected variant identifier"; a value other than null with "invalid type: {}, expected unit".
Result<TradeRecommendation, JsonError> read_recommendation(JsonReader& reader);

} // namespace quorvalin_common
