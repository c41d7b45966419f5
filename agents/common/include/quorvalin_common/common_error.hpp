#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quorvalin_common/amqp_reply.hpp"
#include "quorvalin_common/error.hpp"

namespace quorvalin_common {

// The error of another component carried inside a CommonError (a JSON or TOML reader's error,
// an operating-system error): its display text as that component words it, its debug form,
// and its own causes, so that a chain of causes can continue through it.
class InnerError {
public:
    explicit InnerError(std::string text, std::string debug = {}, std::vector<std::string> causes = {});

    // An input/output error of the operating system, worded by the system.
    static InnerError from_error_code(std::error_code code);
    // A layered error: its outermost message is the text, its causes stay below it.
    static InnerError from_error(const Error& error);

    const std::string& text() const { return text_; }
    // The debug form; the text in double quotes when the component gave none.
    const std::string& debug() const { return debug_; }
    const std::vector<std::string>& causes() const { return causes_; }

    friend bool operator==(const InnerError&, const InnerError&) = default;

private:
    std::string text_;
    std::string debug_;
    std::vector<std::string> causes_;
};

// The error every component of the Quorvalin agents shares, so that one agent's failure reads the
// same in another's log and can travel inside another's error. This program builds only
// RabbitMQError itself (and takes the display text of whatever it is handed); the other kinds
// are the ones the other agents build, kept here with their texts and debug forms so that an
// error made by any of them is shown and compared the same way.
enum class CommonErrorKind : std::uint8_t {
    ConfigError,
    RabbitMQError,
    WebSocketError,
    SerializationError,
    TomlError,
    IoError,
    AsyncError,
    HealthCheckError,
    ProcessingError,
    ChannelError,
    Other,
};

// The error of the common library: one of eleven kinds, each with a message text or, for the
// serialization, TOML and input/output kinds, the inner error of the component that failed.
class CommonError {
public:
    static CommonError config_error(std::string message);
    static CommonError rabbitmq_error(std::string message);
    // A broker refusal: the message for people, the broker's reply for the callers that decide.
    static CommonError rabbitmq_error(std::string message, std::optional<AmqpReply> reply);
    static CommonError websocket_error(std::string message);
    static CommonError serialization_error(InnerError inner);
    static CommonError toml_error(InnerError inner);
    static CommonError io_error(InnerError inner);
    static CommonError io_error(std::error_code code);
    static CommonError async_error(std::string message);
    static CommonError health_check_error(std::string message);
    static CommonError processing_error(std::string message);
    static CommonError channel_error(std::string message);
    static CommonError other(std::string message);

    CommonErrorKind kind() const { return kind_; }

    // The message text of a message kind; nullptr for the three kinds with an inner error.
    const std::string* message() const { return std::get_if<std::string>(&payload_); }
    // The inner error (source) of the serialization, TOML and input/output kinds; nullptr
    // for every other kind, also when its message was made from another error's text.
    const InnerError* source() const { return std::get_if<InnerError>(&payload_); }

    // The broker's reply when the failure was its refusal; it is no part of the display text.
    const std::optional<AmqpReply>& broker_reply() const { return broker_reply_; }

    // The payload's own display text: the message, or the inner error's text.
    const std::string& payload_text() const;

    // For example ConfigError("abc").
    std::string debug() const;

    // The layered form, so that callers can put context over it: the display text as the
    // message, then the inner error's text and its causes.
    Error to_error() const;
    operator Error() const { return to_error(); }

    friend bool operator==(const CommonError&, const CommonError&) = default;

private:
    CommonError(CommonErrorKind kind, std::variant<std::string, InnerError> payload)
        : kind_(kind), payload_(std::move(payload))
    {
    }

    CommonErrorKind kind_;
    std::variant<std::string, InnerError> payload_;
    std::optional<AmqpReply> broker_reply_;
};

// The kind's name exactly as the debug form writes it ("ConfigError" ... "Other").
std::string_view common_error_kind_name(CommonErrorKind kind);

// The fixed part of the kind's display text, up to and including ": ".
std::string_view common_error_prefix(CommonErrorKind kind);

// Writes the display text (the kind's prefix, then the payload's text; no line end) through
// `out` in one formatting step and returns the iterator past it.
template <class OutputIt>
requires std::output_iterator<OutputIt, char> OutputIt common_error_text(const CommonError& error,
                                                                         OutputIt out)
{
    return fmt::format_to(out, "{}{}", common_error_prefix(error.kind()), error.payload_text());
}

std::string common_error_text(const CommonError& error);

// The display text into a stream; a failing stream stays failed for the caller to see.
inline std::ostream& common_error_text(const CommonError& error, std::ostream& out)
{
    return out << common_error_prefix(error.kind()) << error.payload_text();
}

inline std::ostream& operator<<(std::ostream& out, const CommonError& error)
{
    return common_error_text(error, out);
}

// A message text in double quotes with backslash, quote and control characters escaped.
std::string debug_quoted(std::string_view text);

} // namespace quorvalin_common

// `fmt::format("{}", error)` gives the display text, so log lines can embed an error directly.
template <>
struct fmt::formatter<quorvalin_common::CommonError> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const quorvalin_common::CommonError& error, FormatContext& ctx) const
    {
        return fmt::formatter<std::string_view>::format(quorvalin_common::common_error_text(error), ctx);
    }
};
