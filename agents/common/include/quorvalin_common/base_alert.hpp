#pragma once

// The alert as the upstream scanner detected it: the innermost layer of an evaluated alert.
// On the wire its keys stand flat in the delivery body beside those of the outer layers.

#include <cstdint>
#include <optional>
#include <string>

#include "quorvalin_common/alert_details.hpp"
#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/date_time.hpp"

namespace quorvalin_common {

struct BaseAlert {
    std::string alert_id; // a new random id when the sender gives none
    std::string symbol;
    UtcDateTime timestamp;
    AlertType alert_type = AlertType::HodBreak;
    double price = 0;
    std::int64_t volume = 0;
    double volume_ratio = 0;
    TradingSession session = TradingSession::Unknown;
    AlertDetails details;
    std::optional<std::string> data_source;
    std::optional<std::int64_t> session_volume;

    friend bool operator==(const BaseAlert&, const BaseAlert&) = default;
};

// A new alert id: a random version-4 UUID in lower-case hexadecimal groups 8-4-4-4-12, from 16
// bytes of the operating system's secure random source. Never fails.
std::string default_alert_id();

} // namespace quorvalin_common
