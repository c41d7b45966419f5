/*
 * Renders an error as its message, adding line and column when it has a position.
 */
#include "quorvalin_common/json_error.hpp"

#include <fmt/format.h>

namespace quorvalin_common {

std::string JsonError::text() const
{
    if (!position_) {
        return message_;
    }
    return fmt::format("{} at line {} column {}", message_, position_->line, position_->column);
}

} // namespace quorvalin_common
