/*
 * Builds a wrapped alert row from a JSON object, taken either from a live reader or from a value
 * that is already buffered. Both ways end in the same step, which hands a list of name and value
 * entries to AlertRow and wraps what comes back. The reader way first drains the object to its
 * end, so a read error anywhere in it is returned before a problem with a field is looked for.
 */
#include "pelloran_core/alert_row_wrapper.hpp"

#include <utility>

#include "quorvalin_common/json_read.hpp"

namespace pelloran_core {

using quorvalin_common::BufferedMember;
using quorvalin_common::BufferedObject;
using quorvalin_common::BufferedString;
using quorvalin_common::BufferedValue;
using quorvalin_common::fail;
using quorvalin_common::JsonError;
using quorvalin_common::JsonNext;
using quorvalin_common::JsonReader;
using quorvalin_common::Result;
namespace json = quorvalin_common::json;

namespace {

constexpr std::string_view expected_wrapper = "struct AlertRowWrapper";

Result<AlertRowWrapper, JsonError> wrap(Result<AlertRow, JsonError> row)
{
    if (!row) {
        return fail(std::move(row).error());
    }
    return AlertRowWrapper{std::move(*row)};
}

} // namespace

Result<AlertRowWrapper, JsonError> AlertRowWrapper::from_json(JsonReader& reader)
{
    // Peeking leaves the value unopened, so a wrong kind is reported against the expected struct
    // name before begin_object is tried.
    auto next = json::peek(reader);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Object) {
        return fail(json::invalid_type(reader, expected_wrapper));
    }
    if (auto opened = reader.begin_object(); !opened) {
        return fail(std::move(opened).error());
    }
    BufferedObject entries;
    // Room for the known keys; unknown or repeated keys are buffered too and just grow the list.
    entries.reserve(alert_row_key_names.size());
    for (;;) {
        auto key = reader.next_key();
        if (!key) {
            return fail(std::move(key).error());
        }
        if (!*key) {
            break;
        }
        // The key may live in the reader's scratch buffer, which the value's read reuses.
        BufferedString name = BufferedString::from(**key);
        auto value = reader.read_buffered();
        if (!value) {
            return fail(std::move(value).error());
        }
        entries.push_back(BufferedMember{std::move(name), std::move(*value)});
    }
    auto row = wrap(AlertRow::from_entries(entries));
    if (!row) {
        // The entries are judged after reading, so the error goes through the reader here;
        // from_value has no reader and returns it as it is.
        return fail(reader.locate(std::move(row).error()));
    }
    return row;
}

Result<AlertRowWrapper, JsonError> AlertRowWrapper::from_value(const BufferedValue& value)
{
    if (!value.is_object()) {
        return fail(json::invalid_type(value, expected_wrapper));
    }
    return wrap(AlertRow::from_entries(value.members()));
}

} // namespace pelloran_core
