#pragma once

// The per-kind figures of an alert: one record for each of the eleven alert kinds, held in a
// tagged union whose alternative index is the kind's `AlertType` number.
//
// On the wire the details are an object whose key "type" names the kind (the tag may stand
// anywhere among the other keys) or an array whose first element is the tag and whose other
// elements are the kind's fields in declared order. The tag is an `AlertType` text or its
// number 0-10.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

using DateTime = UtcDateTime;

struct HodBreak {
    double previous_hod = 0;
    double percent_above_hod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<DateTime> first_break_ts;
    std::optional<double> acceleration_ratio;
    std::optional<std::string> om_tier;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
    double previous_lod = 0;
    double percent_below_lod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<DateTime> first_break_ts;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
    double acceleration_ratio = 0;
    std::int64_t early_volume_avg = 0;
    std::int64_t recent_volume_avg = 0;
    std::int64_t recent_volume_total = 0;
    std::uint32_t window_seconds = 0;
    std::optional<double> price_change_pct;
    std::optional<DateTime> bar_timestamp;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
    std::string tier;
    double gain_from_recent_low_pct = 0;
    double hod = 0;
    std::uint64_t hod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
    std::string tier;
    double decline_from_recent_high_pct = 0;
    double lod = 0;
    std::uint64_t lod_breaks = 0;
    std::vector<std::string> signals;
    std::optional<double> rsi;
    std::string message;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

struct Squeeze {
    std::uint32_t apex_bars = 0;
    double apex_price = 0;
    double high_slope = 0;
    double low_slope = 0;
    double spread_pct = 0;
    double vwap = 0;
    double apex_vs_vwap_pct = 0;
    std::uint64_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    std::optional<DateTime> bar_timestamp;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const Squeeze&, const Squeeze&) = default;
};

struct MicroSqueeze {
    std::uint32_t apex_bars = 0;
    double apex_price = 0;
    double high_slope = 0;
    double low_slope = 0;
    double spread_pct = 0;
    double vwap = 0;
    double apex_vs_vwap_pct = 0;
    std::uint64_t candles_analyzed = 0;
    std::string shape;
    std::string message;
    std::optional<DateTime> bar_timestamp;
    double high_r_squared = 0;
    double low_r_squared = 0;
    double avg_volume = 0;
    std::uint32_t squeeze_count = 0;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const MicroSqueeze&, const MicroSqueeze&) = default;
};

struct OpenMomentum {
    std::string tier;
    double previous_hod = 0;
    double percent_above_hod = 0;
    std::uint32_t break_count = 0;
    std::optional<DateTime> bar_timestamp;
    std::optional<std::int64_t> float_shares;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const OpenMomentum&, const OpenMomentum&) = default;
};

struct FadeEntry {
    double gain_from_recent_low_pct = 0;
    double hod = 0;
    std::uint32_t hod_breaks = 0;
    std::uint64_t wait_minutes = 0;
    std::optional<std::int64_t> float_shares;
    std::optional<double> rsi;
    double red_candle_body_pct = 0;
    std::string message;
    std::optional<double> vwap_distance_pct;
    friend bool operator==(const FadeEntry&, const FadeEntry&) = default;
};

struct HodReversal {
    double gain_pct = 0;
    double hod = 0;
    std::uint32_t break_count = 0;
    std::string session;
    std::optional<std::int64_t> float_shares;
    std::optional<double> rsi;
    std::vector<std::string> signals;
    std::string message;
    double vwap_distance_pct = 0;
    friend bool operator==(const HodReversal&, const HodReversal&) = default;
};

struct LodBounce {
    double decline_pct = 0;
    double lod = 0;
    std::uint32_t break_count = 0;
    std::string session;
    std::optional<std::int64_t> float_shares;
    std::optional<double> rsi;
    std::vector<std::string> signals;
    std::string message;
    double session_high_gain_pct = 0;
    double vwap_distance_pct = 0;
    friend bool operator==(const LodBounce&, const LodBounce&) = default;
};

// The alternatives stand in `AlertType` order, so `index()` is the kind's number.
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal, BottomReversal,
                                  Squeeze, MicroSqueeze, OpenMomentum, FadeEntry, HodReversal, LodBounce>;

static_assert(std::variant_size_v<AlertDetails> == enum_count<AlertType>);

// The kind of the details.
inline AlertType alert_details_type(const AlertDetails& details) noexcept
{
    return static_cast<AlertType>(details.index());
}

// Reads the `details` value of an alert (object or array form). Errors carry no position: the
// caller places them where its reader stands.
Result<AlertDetails, JsonError> read_alert_details(const BufferedValue& value);

} // namespace quorvalin_common
