#pragma once

// The payload of a server's "Alert" message: one display row whose keys stand directly in the
// payload object. The wrapper has no key of its own.

#include "pelloran_core/alert_row.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

struct AlertRowWrapper {
    AlertRow row;

    // Straight from the text, the reader standing before the payload. Every member is set
    // aside first and the row read from the list at the closing brace, so a syntax fault
    // anywhere in the payload is reported before any field's.
    static quorvalin_common::Result<AlertRowWrapper, quorvalin_common::JsonError>
    from_json(quorvalin_common::JsonReader& reader);
    // From a payload set aside earlier; the error has no position.
    static quorvalin_common::Result<AlertRowWrapper, quorvalin_common::JsonError>
    from_value(const quorvalin_common::BufferedValue& value);

    friend bool operator==(const AlertRowWrapper&, const AlertRowWrapper&) = default;
};

} // namespace pelloran_core
