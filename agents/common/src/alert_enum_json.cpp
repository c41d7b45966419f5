/*
 * Reads enum values written as JSON, either from a buffered value or straight from a JsonReader. A
 * name is looked up in the enum's list of names, and its position there becomes the enum value, so
 * each list must follow the order of the enumerators. A unit variant may be written as its name or
 * as an object with that name as its single key; the tag of the alert details is instead a name or
 * a number.
 */
#include "quorvalin_common/alert_enum_json.hpp"

#include <string>
#include <utility>

#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_value.hpp"

namespace quorvalin_common {
namespace {

constexpr std::string_view expected_unit = "unit";
constexpr std::string_view expected_string_or_map = "string or map";
constexpr std::string_view expected_single_key = "map with a single key";
constexpr std::string_view expected_identifier = "variant identifier";
// The bound is plain text and has to be changed by hand when a kind is added to AlertType.
constexpr std::string_view expected_index = "variant index 0 <= i < 11";

// Wraps the lookup's message alone, for values already in memory; read_recommendation calls
// match_variant itself, so that the reader can build the error.
Result<std::size_t, JsonError> match(std::string_view text, std::span<const std::string_view> names)
{
    auto index = json::match_variant(text, names);
    if (!index) {
        return fail(JsonError(std::move(index).error()));
    }
    return *index;
}

} // namespace

// Accepts "Name" and {"Name": null}, and also {"Name": {}} when `unit` is NullOrEmptyObject. The
// name is checked before its value, so an unknown name is the error reported when both are wrong.
Result<std::size_t, JsonError> read_enum_index(const BufferedValue& value,
                                               std::span<const std::string_view> names, EnumUnit unit)
{
    switch (value.kind()) {
    case JsonKind::String: return match(value.as_string(), names);
    case JsonKind::Object: {
        const BufferedObject& members = value.members();
        // Refuses {} as well as two or more entries; front() below relies on there being one.
        if (members.size() != 1) {
            return fail(JsonError(invalid_value_message(value.scalar(), expected_single_key)));
        }
        auto index = match(members.front().key.view(), names);
        if (!index) {
            return index;
        }
        const BufferedValue& unit_value = members.front().value;
        const bool empty_object = unit_value.is_object() && unit_value.members().empty();
        if (unit_value.is_null() || (empty_object && unit == EnumUnit::NullOrEmptyObject)) {
            return index;
        }
        return fail(json::invalid_type(unit_value, expected_unit));
    }
    default: return fail(json::invalid_type(value, expected_string_or_map));
    }
}

// Unlike read_enum_index, takes no object form, but does take a number: 0 is the first kind, while
// 11 is refused with the range in the message.
Result<AlertType, JsonError> read_alert_details_tag(const BufferedValue& value)
{
    switch (value.kind()) {
    case JsonKind::String: {
        auto index = match(value.as_string(), EnumNames<AlertType>::names);
        if (!index) {
            return fail(std::move(index).error());
        }
        return static_cast<AlertType>(*index);
    }
    case JsonKind::Unsigned:
        if (auto type = enum_from_index<AlertType>(value.as_unsigned())) {
            return *type;
        }
        return fail(JsonError(invalid_value_message(value.scalar(), expected_index)));
    default: return fail(json::invalid_type(value, expected_identifier));
    }
}

// Takes "Name" or {"Name": null} directly from the text; {"Name": {}} is refused. The steps follow
// the order of the bytes, so the first fault met is the one reported.
Result<TradeRecommendation, JsonError> read_recommendation(JsonReader& reader)
{
    constexpr auto names = std::span<const std::string_view>(EnumNames<TradeRecommendation>::names);
    auto next = reader.peek();
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next == JsonNext::String) {
        auto index = json::read_variant(reader, names, expected_string_or_map);
        if (!index) {
            return fail(std::move(index).error());
        }
        return static_cast<TradeRecommendation>(*index);
    }
    if (*next != JsonNext::Object) {
        return fail(reader.error_at_next(json_msg::expected_value));
    }
    if (auto open = reader.begin_object(); !open) {
        return fail(std::move(open).error());
    }
    // Has to come before peek_byte, which needs a byte to look at.
    if (reader.at_end()) {
        return fail(reader.error_here(json_msg::eof_value));
    }
    if (reader.peek_byte() != '"') {
        // `}` and bytes that start no value fail in `peek` with "expected value".
        auto kind = reader.peek();
        if (!kind) {
            return fail(std::move(kind).error());
        }
        return fail(json::invalid_type(reader, expected_identifier));
    }
    // The next byte is known to be a quote, so success means there is a key, and it is
    // dereferenced below without a test for the end of the object.
    auto key = reader.next_key();
    if (!key) {
        return fail(std::move(key).error());
    }
    auto index = json::match_variant((*key)->view, names);
    if (!index) {
        // The reader stands just after the key, before its colon.
        return fail(reader.error_here(std::move(index).error()));
    }
    auto null = json::take_null(reader);
    if (!null) {
        return fail(std::move(null).error());
    }
    if (!*null) {
        return fail(json::invalid_type(reader, expected_unit));
    }
    if (reader.at_end()) {
        return fail(reader.error_here(json_msg::eof_object));
    }
    // A second entry is refused here: in {"Name": null, ...} the comma is where the closing brace
    // should be.
    if (reader.peek_byte() != '}') {
        return fail(reader.error_at_next(json_msg::expected_value));
    }
    auto close = reader.next_key(); // takes the `}`
    if (!close) {
        return fail(std::move(close).error());
    }
    return static_cast<TradeRecommendation>(*index);
}

} // namespace quorvalin_common
