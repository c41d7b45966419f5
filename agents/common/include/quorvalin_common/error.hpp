#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorvalin_common {

// A failure as a message with layers of context: the outermost message says what the caller
// was doing, each cause below it what went wrong one level further in. Start-up prints the
// whole chain; sessions log it.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }
    Error(std::initializer_list<std::string> outermost_first) : chain_(outermost_first) {}

    // Puts a new outermost message over the existing chain.
    Error& context(std::string outer) &
    {
        chain_.insert(chain_.begin(), std::move(outer));
        return *this;
    }
    Error&& context(std::string outer) &&
    {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The outermost message (empty for a default-constructed error).
    const std::string& message() const
    {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // The causes, outermost first, without the message itself.
    std::span<const std::string> causes() const
    {
        if (chain_.empty()) {
            return {};
        }
        return std::span<const std::string>(chain_).subspan(1);
    }
    const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

} // namespace quorvalin_common
