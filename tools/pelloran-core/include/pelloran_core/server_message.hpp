#pragma once

// The envelope of every message of the WebSocket and QUIC feeds: a JSON object whose key "type"
// names the kind and whose key "data" holds its content, in either order, or a JSON array of
// the kind's name and the content. Both feeds accept exactly the same texts.

#include <cstdint>
#include <string_view>
#include <variant>

#include "pelloran_core/alert_row_wrapper.hpp"
#include "pelloran_core/news_context.hpp"
#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

struct ServerMessage {
    enum class Kind : std::uint8_t { Alert, NewsContext, Status, Ping };

    // Whether the server's own feed is connected.
    struct Status {
        bool connected = false;
        friend bool operator==(const Status&, const Status&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };

    // In the order of `Kind`.
    std::variant<AlertRowWrapper, pelloran_core::NewsContext, Status, Ping> payload;

    Kind kind() const noexcept { return static_cast<Kind>(payload.index()); }

    // The whole message at the reader's position: object or array form; an error without a
    // position gets the reader's current one.
    static quorvalin_common::Result<ServerMessage, quorvalin_common::JsonError>
    from_json(quorvalin_common::JsonReader& reader);
    // The object or array form whose opening bracket is next.
    static quorvalin_common::Result<ServerMessage, quorvalin_common::JsonError>
    read_envelope(quorvalin_common::JsonReader& reader);

    friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// The kind's name in the "type" key: "Alert", "NewsContext", "Status", "Ping".
std::string_view server_message_kind_name(ServerMessage::Kind kind) noexcept;

// The content of a "Status" or "Ping" message set aside before its type was known; the error
// has no position.
quorvalin_common::Result<ServerMessage::Status, quorvalin_common::JsonError>
read_status_value(const quorvalin_common::BufferedValue& value);
quorvalin_common::Result<ServerMessage::Ping, quorvalin_common::JsonError>
read_ping_value(const quorvalin_common::BufferedValue& value);

// One whole message (a WebSocket text frame, a QUIC stream payload). Only white space may
// follow the value. Keeps no state: any task may call it. The error's text() is the reason and
// " at line L column C".
quorvalin_common::Result<ServerMessage, quorvalin_common::JsonError>
parse_server_message(std::string_view text);

// The road parse_server_message takes for nearly every message of a busy feed: an "Alert"
// message with only its two keys, whose row holds nothing unusual, is read into `row` and gives
// true, the row being the one parse_server_message would give. `row` may hold an earlier row,
// whose texts' storage it then reuses: every field the message leaves out takes its initial
// value.
// Any other text gives false and leaves `row` unspecified; parse_server_message then says what
// the text is. A feed reads the row where it will hand it on from, so the row is never moved
// through a message on its way. A text it accepts is valid UTF-8: every byte was read.
bool parse_alert_message(std::string_view text, AlertRow& row);

} // namespace pelloran_core
