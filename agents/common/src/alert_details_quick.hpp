#pragma once

#include "quorvalin_common/alert_details.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// The details straight from the text into `out`, for the quick reading of a body: right
// whenever it succeeds, but on any failure its error is not the one the exact rules give (a
// repeated tag after a bad field, for example), and `out` is left unspecified, so the caller
// then reads the whole body again exactly.
Result<void, JsonError> read_alert_details_quick(JsonReader& reader, AlertDetails& out);

} // namespace quorvalin_common
