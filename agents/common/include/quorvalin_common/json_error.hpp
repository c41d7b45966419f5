#pragma once

// The one error of every JSON reading: a message and, once known, where the reader stood.
//
// Errors found while reading straight from the text carry their position at once. Errors found
// later, while a record reads values it set aside in memory, have none: the record's caller gives
// them the position where its reader stands then (`JsonReader::locate`), which is what the users
// of the feed see in the log ("... at line 1 column 812").

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "quorvalin_common/error.hpp"

namespace quorvalin_common {

// Line counted from 1; column counted in bytes within that line (0 before its first byte).
struct JsonPosition {
    std::size_t line = 1;
    std::size_t column = 0;

    friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

class JsonError {
public:
    JsonError() = default;
    explicit JsonError(std::string message) : message_(std::move(message)) {}
    JsonError(std::string message, JsonPosition position) : message_(std::move(message)), position_(position)
    {
    }

    // The reason alone, e.g. "missing field `symbol`".
    const std::string& message() const noexcept { return message_; }
    const std::optional<JsonPosition>& position() const noexcept { return position_; }
    bool has_position() const noexcept { return position_.has_value(); }

    // Gives the error a position unless it already has one.
    JsonError& at(JsonPosition position) & noexcept
    {
        if (!position_) {
            position_ = position;
        }
        return *this;
    }
    JsonError&& at(JsonPosition position) && noexcept { return std::move(at(position)); }

    // The display text: the message, then " at line L column C" when the position is known.
    std::string text() const;

    // The same text as a layered `Error`, for callers that put their own context over it.
    Error to_error() const { return Error(text()); }

    friend bool operator==(const JsonError&, const JsonError&) = default;

private:
    std::string message_;
    std::optional<JsonPosition> position_;
};

} // namespace quorvalin_common
