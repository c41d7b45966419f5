#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvalin_common {

// One entry of an AMQP field table, in the two field types this program sends: a long string
// (field type S) or a signed 64-bit integer (field type l).
struct AmqpArgument {
    std::string key;
    std::variant<std::string, std::int64_t> value;

    friend bool operator==(const AmqpArgument&, const AmqpArgument&) = default;
};

// A field table, entries in the order they are sent.
using AmqpArguments = std::vector<AmqpArgument>;

} // namespace quorvalin_common
