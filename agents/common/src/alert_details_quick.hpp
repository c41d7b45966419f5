#pragma once

#include "quorvalin_common/alert_details.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// The details straight from the text, for the quick reading of a body: right whenever it
// succeeds, but on any failure its error is not the one the exact rules give (a repeated tag
// after a bad field, for example), so the caller then reads the whole body again exactly.
Result<AlertDetails, JsonError> read_alert_details_quick(JsonReader& reader);

} // namespace quorvalin_common
