#pragma once

// The compact number texts of a display row. Every text is fixed-point on the exact binary value
// of the figure, rounded to nearest with exact ties to even, with a leading "-" for a negative
// value and no thousands separators, whatever the process locale says.

#include <cstdint>
#include <string>

namespace pelloran_core {

// `value` with exactly `decimals` digits after the point (no point for 0 decimals).
std::string format_fixed(double value, int decimals);

// A volume: "2.5M" above 999,999, "12K" above 999, else the plain integer.
std::string format_volume(std::int64_t volume);

// A share count: as format_volume with a "B" step above 999,999,999.
std::string format_shares(std::int64_t shares);

// A dollar amount: "$2.5B", "$13M", "$13K" or "$999".
std::string format_dollars(double dollars);

} // namespace pelloran_core
