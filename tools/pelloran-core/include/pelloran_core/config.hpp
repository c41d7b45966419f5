#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvalin_common/alert_enums.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

// The settings file, read once at start-up. After the command line has been applied
// (pelloran_tui::apply_args) the settings are only read.

std::string default_agent_id();        // "pelloran-1"
std::string default_log_level();       // "info"
std::string default_alerts_exchange(); // "quorvalin.alerts.evaluated"
std::string default_min_tier();        // "C"

struct AgentConfig {
    std::string id = default_agent_id();
    std::string log_level = default_log_level();

    friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// What the file gave: the command line is combined with it into a separate resolved value,
// so these stay as written (an empty text is present, not absent).
struct ConnectionConfig {
    std::optional<std::string> websocket_url;
    std::optional<std::string> quic_url;
    std::optional<std::string> protocol;
    std::optional<std::string> api_key;

    friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

// The member defaults are those of a present section, even an empty one. A file without a
// `rabbitmq` section gets RabbitMQConfig::absent() instead.
struct RabbitMQConfig {
    std::string url;
    std::string alerts_exchange = default_alerts_exchange();
    std::uint16_t prefetch_count = 10; // basic.qos prefetch; 0 means no limit

    static RabbitMQConfig absent() { return RabbitMQConfig{"", "", 0}; }

    friend bool operator==(const RabbitMQConfig&, const RabbitMQConfig&) = default;
};

// One shown alert takes 1 << number text lines, so the numbers are part of the type.
enum class DisplayMode : std::uint8_t {
    compact = 0,  // one line per alert
    standard = 1, // two lines, the second with company information or news
};

struct DisplayConfig {
    std::uint64_t max_alerts = 1000;
    std::string min_tier = default_min_tier(); // any text; parse_tier interprets it
    bool audio_alerts = true;
    // 0 is read as given; the redraw timer raises it to 1 ms.
    std::uint64_t update_interval_ms = 500;
    std::uint64_t display_lines = 3;
    DisplayMode display_mode = DisplayMode::standard;
    bool always_on_top = false; // read and kept; nothing acts on it

    friend bool operator==(const DisplayConfig&, const DisplayConfig&) = default;
};

struct Config {
    AgentConfig agent;
    ConnectionConfig connection;
    RabbitMQConfig rabbitmq = RabbitMQConfig::absent();
    DisplayConfig display;

    friend bool operator==(const Config&, const Config&) = default;
};

// Reads and parses the settings file. Fails with "Failed to read config: {path}" over the
// system's error (or "stream did not contain valid UTF-8"), or "Failed to parse config: {path}"
// over the TOML reader's error; nothing is partly loaded.
quorvalin_common::Result<Config> load_config(std::string_view path);

// Parses settings text (a leading byte-order mark is skipped). The error is the TOML reader's
// text: the positioned frame ("TOML parse error at line L, column C", gutter, source line,
// carets, message; each line ended) or the message alone when no position is known.
quorvalin_common::Result<Config, std::string> parse_config(std::string_view text);

// The minimum tier to show: A for "A" or "a", B for "B" or "b", C for any other text.
quorvalin_common::QualityTier parse_tier(const Config& config);

} // namespace pelloran_core
