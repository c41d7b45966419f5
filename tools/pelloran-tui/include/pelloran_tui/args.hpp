#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelloran_core/config.hpp"

namespace pelloran_tui {

// The QUIC endpoint used when neither the command line, QUIC_URL nor the settings name one.
inline constexpr std::string_view default_quic_url = "quic://localhost:4433";

// The parsed command line, each value from its option, else its environment variable, else
// its default.
struct Args {
    std::string config = "pelloran.toml";     // -c, --config, QUORVALIN_CONFIG
    std::optional<std::string> rabbitmq_url;  // --rabbitmq-url, RABBITMQ_URL
    std::optional<std::string> websocket_url; // --websocket-url, WEBSOCKET_URL
    std::optional<std::string> api_key;       // --api-key, API_KEY
    std::string protocol = "ws";              // --protocol, PROTOCOL
    std::string quic_url{default_quic_url};   // --quic-url, QUIC_URL
    std::optional<std::string> tier;          // -t, --tier (interpreted by parse_tier)
    std::optional<std::uint64_t> lines;       // -n, --lines
    bool standard = false;                    // --standard

    friend bool operator==(const Args&, const Args&) = default;
};

// What parsing a command line comes to: Args to run with, or text to print and an exit status
// (0 after help or version on standard output, 2 after a usage error on standard error).
struct ParseOutcome {
    std::optional<Args> args;
    int exit_code = 0;
    std::string out;
    std::string err;
};

// The value of an environment variable, none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `argv` starts with the program's path, whose file name is shown in usage lines.
ParseOutcome parse_args(std::span<const std::string> argv, const EnvLookup& env);

// The process's own command line and environment. Returns only when parsing succeeded: help,
// version and usage errors are printed and end the process here.
Args parse_args(int argc, const char* const* argv);

// The connection values the feed is chosen by. The command line wins for the WebSocket URL
// and the API key; the settings file wins for the protocol and the QUIC URL.
struct ResolvedConnection {
    std::optional<std::string> websocket_url;
    std::optional<std::string> api_key;
    std::string protocol;
    std::string quic_url;

    friend bool operator==(const ResolvedConnection&, const ResolvedConnection&) = default;
};

// Applies the command-line overrides to `config` (broker URL, minimum tier, lines, standard
// mode) and resolves the connection; the file's `connection` section stays as it was read.
ResolvedConnection apply_args(pelloran_core::Config& config, Args args);

} // namespace pelloran_tui
