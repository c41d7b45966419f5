/*
 * Creates the errors shared by the agents and renders them as user text, as debug text and as a
 * general Error with its causes. Each error has a kind, which selects a name and a prefix from one
 * table, and a payload that is either a plain message or an InnerError with its own text, debug
 * form and causes. The factory functions pair each kind with its payload form, and the rendering
 * functions ask source() which form they have. Debug output passes messages through
 * debug_quoted(), so control characters cannot break a log line.
 */
#include "quorvalin_common/common_error.hpp"

#include <array>

namespace quorvalin_common {

namespace {

struct KindTexts {
    std::string_view name;
    std::string_view prefix;
};

// Indexed by CommonErrorKind. The prefixes are the texts users and log readers know; they are
// not derived from the names ("Health check failed: ", "Unknown error: ").
constexpr std::array<KindTexts, 11> kind_texts{{
    {"ConfigError", "Configuration error: "},
    {"RabbitMQError", "RabbitMQ error: "},
    {"WebSocketError", "WebSocket error: "},
    {"SerializationError", "Serialization error: "},
    {"TomlError", "TOML parse error: "},
    {"IoError", "IO error: "},
    {"AsyncError", "Async error: "},
    {"HealthCheckError", "Health check failed: "},
    {"ProcessingError", "Message processing error: "},
    {"ChannelError", "Channel error: "},
    {"Other", "Unknown error: "},
}};

// The index is not checked, so the table needs one row per kind in the order of the enum; a new
// kind needs its row at the same position.
const KindTexts& texts_of(CommonErrorKind kind)
{
    return kind_texts[static_cast<std::size_t>(kind)];
}

// Length of the UTF-8 sequence starting with `lead`, 0 when it cannot start one.
std::size_t sequence_length(unsigned char lead)
{
    // Continuation bytes (0x80 to 0xBF) match none of the masks and end up at 0. For example 0xE2
    // & 0xF0 is 0xE0, which means three bytes.
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 0;
}

} // namespace

InnerError::InnerError(std::string text, std::string debug, std::vector<std::string> causes)
    : text_(std::move(text)), debug_(std::move(debug)), causes_(std::move(causes))
{
    // An empty debug form stands for the quoted text; from_error() relies on this.
    if (debug_.empty()) {
        debug_ = debug_quoted(text_);
    }
}

InnerError InnerError::from_error_code(std::error_code code)
{
    std::string text = code.message();
    // Doubled braces are fmt's escape for literal ones, giving for example: Os { code: 2, message:
    // "..." }. This has to run before text is moved away below.
    std::string debug = fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quoted(text));
    return InnerError(std::move(text), std::move(debug));
}

InnerError InnerError::from_error(const Error& error)
{
    const auto causes = error.causes();
    // The causes are copied into strings of their own, so the result does not depend on the
    // lifetime of the given error.
    return InnerError(error.message(), {}, std::vector<std::string>(causes.begin(), causes.end()));
}

CommonError CommonError::config_error(std::string message)
{
    return CommonError(CommonErrorKind::ConfigError, std::move(message));
}
CommonError CommonError::rabbitmq_error(std::string message)
{
    return CommonError(CommonErrorKind::RabbitMQError, std::move(message));
}
CommonError CommonError::rabbitmq_error(std::string message, std::optional<AmqpReply> reply)
{
    CommonError error(CommonErrorKind::RabbitMQError, std::move(message));
    error.broker_reply_ = reply;
    return error;
}
CommonError CommonError::websocket_error(std::string message)
{
    return CommonError(CommonErrorKind::WebSocketError, std::move(message));
}
CommonError CommonError::serialization_error(InnerError inner)
{
    return CommonError(CommonErrorKind::SerializationError, std::move(inner));
}
CommonError CommonError::toml_error(InnerError inner)
{
    return CommonError(CommonErrorKind::TomlError, std::move(inner));
}
CommonError CommonError::io_error(InnerError inner)
{
    return CommonError(CommonErrorKind::IoError, std::move(inner));
}
CommonError CommonError::io_error(std::error_code code)
{
    return io_error(InnerError::from_error_code(code));
}
CommonError CommonError::async_error(std::string message)
{
    return CommonError(CommonErrorKind::AsyncError, std::move(message));
}
CommonError CommonError::health_check_error(std::string message)
{
    return CommonError(CommonErrorKind::HealthCheckError, std::move(message));
}
CommonError CommonError::processing_error(std::string message)
{
    return CommonError(CommonErrorKind::ProcessingError, std::move(message));
}
CommonError CommonError::channel_error(std::string message)
{
    return CommonError(CommonErrorKind::ChannelError, std::move(message));
}
CommonError CommonError::other(std::string message)
{
    return CommonError(CommonErrorKind::Other, std::move(message));
}

const std::string& CommonError::payload_text() const
{
    if (const auto* inner = source()) {
        return inner->text();
    }
    // Without a source the payload must be the plain message; std::get would throw for anything
    // else.
    return std::get<std::string>(payload_);
}

// Renders the kind name around the payload's debug form: config_error("bad port") becomes
// ConfigError("bad port").
std::string CommonError::debug() const
{
    const auto& payload_debug = source() ? source()->debug() : debug_quoted(*message());
    return fmt::format("{}({})", common_error_kind_name(kind_), payload_debug);
}

Error CommonError::to_error() const
{
    // Ordered from the outermost text to the root cause. It has at least this one entry, so back()
    // below is valid even for an error without a source.
    std::vector<std::string> chain{common_error_text(*this)};
    if (const auto* inner = source()) {
        chain.push_back(inner->text());
        chain.insert(chain.end(), inner->causes().begin(), inner->causes().end());
    }
    // Built innermost first: each context() puts its text over what is already there.
    Error error(chain.back());
    // Starts at the second last entry because the last one already is the root. A chain of A, B, C
    // starts as C, then gets B and finally A on top.
    for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) {
        error.context(*it);
    }
    return error;
}

std::string_view common_error_kind_name(CommonErrorKind kind)
{
    return texts_of(kind).name;
}

std::string_view common_error_prefix(CommonErrorKind kind)
{
    return texts_of(kind).prefix;
}

std::string common_error_text(const CommonError& error)
{
    std::string text;
    common_error_text(error, std::back_inserter(text));
    return text;
}

std::string debug_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // There is no step in the loop header: each branch advances by the bytes it consumed, and
    // continue inside the switch goes on with this loop.
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '"':
            out += "\\\"";
            ++i;
            continue;
        case '\\':
            out += "\\\\";
            ++i;
            continue;
        case '\n':
            out += "\\n";
            ++i;
            continue;
        case '\r':
            out += "\\r";
            ++i;
            continue;
        case '\t':
            out += "\\t";
            ++i;
            continue;
        case '\0':
            out += "\\0";
            ++i;
            continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(byte);
        if (length == 2 && i + 1 < text.size()) {
            // C1 controls (U+0080..U+009F) are as invisible as C0 ones.
            const unsigned code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            if (code >= 0x80 && code <= 0x9F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
                i += 2;
                continue;
            }
        }
        // A byte that cannot start a sequence, or a sequence cut off by the end of the text, is
        // copied as a single byte. The loop thus moves on for malformed input too, and substr
        // stays within the text.
        const std::size_t take = (length == 0 || i + length > text.size()) ? 1 : length;
        out.append(text.substr(i, take));
        i += take;
    }
    out.push_back('"');
    return out;
}

} // namespace quorvalin_common
