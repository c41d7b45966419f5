/*
 * Checks exchange names against the KNOWN_EXCHANGES list by exact, case-sensitive comparison, and
 * words the refusal for a name that is not on it, with the accepted names listed.
 */
#include "quorvalin_common/known_exchanges.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvalin_common {

bool is_known_exchange(std::string_view name)
{
    return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), name) != KNOWN_EXCHANGES.end();
}

std::string unknown_exchange_message(std::string_view name)
{
    return fmt::format("Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES "
                       "whitelist (common/src/rabbitmq). Known exchanges: {}",
                       name, fmt::join(KNOWN_EXCHANGES, ", "));
}

} // namespace quorvalin_common
