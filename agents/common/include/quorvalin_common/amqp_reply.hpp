#pragma once

#include <cstdint>
#include <optional>

namespace quorvalin_common {

// What the broker said when it refused something: the reply code of its channel.close or
// connection.close, and the class and method it refused (zero when it names none). What the
// program does after a refusal is decided on these numbers; the reply text is for people, and a
// broker may word it as it likes.
struct AmqpReply {
    enum class Scope : std::uint8_t { channel, connection };

    Scope scope = Scope::channel;
    std::uint16_t code = 0;
    std::uint16_t class_id = 0;
    std::uint16_t method_id = 0;

    friend bool operator==(const AmqpReply&, const AmqpReply&) = default;
};

// The reply codes of AMQP 0-9-1 that the program acts on.
namespace amqp_reply_code {
inline constexpr std::uint16_t access_refused = 403;
inline constexpr std::uint16_t not_found = 404;
inline constexpr std::uint16_t resource_locked = 405;
inline constexpr std::uint16_t precondition_failed = 406;
} // namespace amqp_reply_code

struct AmqpMethod {
    std::uint16_t class_id = 0;
    std::uint16_t method_id = 0;

    friend bool operator==(const AmqpMethod&, const AmqpMethod&) = default;
};

namespace amqp_method {
inline constexpr AmqpMethod exchange_declare{40, 10};
inline constexpr AmqpMethod queue_declare{50, 10};
inline constexpr AmqpMethod queue_bind{50, 20};
inline constexpr AmqpMethod basic_consume{60, 20};
} // namespace amqp_method

// Whether `reply` is the broker refusing `method` with `code` by closing the channel: a refusal
// of that one method, not a connection that went away.
inline bool refused(const std::optional<AmqpReply>& reply, std::uint16_t code, AmqpMethod method)
{
    return reply && reply->scope == AmqpReply::Scope::channel && reply->code == code &&
           reply->class_id == method.class_id && reply->method_id == method.method_id;
}

} // namespace quorvalin_common
