#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quorvalin_common/amqp_reply.hpp"
#include "quorvalin_common/error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// A failure of the broker connection layer: the layered message (which holds the client's error
// text, and the broker's reply code and text when the broker refused), with the broker's reply
// beside it as numbers for the callers that decide what to do next. Every failure inside the
// layer is made as one, from the client's call up to the pool, which turns it into the
// CommonError of its operation. It is an Error, so callers that only report it can take it as
// one; it is never made from one, so no failure of the layer loses its reply on the way.
class AmqpError : public Error {
public:
    AmqpError() = default;
    explicit AmqpError(std::string message, std::optional<AmqpReply> reply = std::nullopt)
        : Error(std::move(message)), reply_(reply)
    {
    }

    // The broker's refusal; nothing when the failure was the client's or the network's.
    const std::optional<AmqpReply>& reply() const { return reply_; }

    friend bool operator==(const AmqpError&, const AmqpError&) = default;

private:
    std::optional<AmqpReply> reply_;
};

template <class T>
using AmqpResult = Result<T, AmqpError>;

} // namespace quorvalin_common
