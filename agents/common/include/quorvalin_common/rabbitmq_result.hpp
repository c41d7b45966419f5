#pragma once

#include "quorvalin_common/common_error.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// The success of a broker operation that yields no value. (A Result over void needs a
// default-constructible error, and CommonError has no empty state.)
struct Done {
    friend bool operator==(Done, Done) = default;
};

// What an operation of the RabbitMQ layer yields: its value, or the CommonError that
// classifies its failure.
template <class T = Done>
using RabbitMQResult = Result<T, CommonError>;

} // namespace quorvalin_common
