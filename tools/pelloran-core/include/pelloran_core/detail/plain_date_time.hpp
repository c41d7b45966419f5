#pragma once

// A quick reading of the one date-time form that servers and the pipeline actually send,
// "2026-03-02T14:30:05.123456789Z" or with a "+05:00" offset, for the hot path of every row.
// Anything else, and anything it doubts, it leaves to the full parser of the records
// (`parse_rfc3339_by_rule`), which it must agree with on every text it accepts. The records'
// own `parse_rfc3339` tries it first.

#include <optional>
#include <string_view>

#include "quorvalin_common/date_time.hpp"

namespace pelloran_core::detail {

inline std::optional<quorvalin_common::UtcDateTime> parse_plain_rfc3339(std::string_view t) noexcept
{
    return quorvalin_common::parse_plain_rfc3339(t);
}

} // namespace pelloran_core::detail
