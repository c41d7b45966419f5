#pragma once

// The quick road of a row read straight from the text, for the envelope reader's common case.

#include "pelloran_core/alert_row.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/record_fields.hpp"

namespace pelloran_core {

// Reads the row object that is next straight into `row`, each value by its field's rule. It
// answers only whether all went well: on any fault the caller reads the whole message again
// the exact way, which alone words the fault and places it. `into` says whether `row` may hold
// an earlier row (see records::read_object_quick).
bool read_alert_row_direct(quorvalin_common::JsonReader& reader, AlertRow& row,
                           quorvalin_common::records::Into into);

} // namespace pelloran_core
