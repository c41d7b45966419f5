#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quorvalin_common/error.hpp"

namespace quorvalin_common {

// The failing side of a Result, so that `return fail(e);` reads as what it does.
template <class E>
struct Failure {
    E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error)
{
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

inline Failure<Error> fail(std::string message)
{
    return Failure<Error>{Error(std::move(message))};
}

inline Failure<Error> fail(const char* message)
{
    return Failure<Error>{Error(std::string(message))};
}

// A value or an error. Every reader and every operation that can fail returns one; the error
// type is the reader's own (the JSON reader's positioned error, for example) or the layered
// `Error`.
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
        !std::is_same_v<std::remove_cvref_t<U>, Failure<E>>)Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value))
    {
    }

    template <class F>
    requires std::is_constructible_v<E, F&&> Result(Failure<F> failure)
        : state_(std::in_place_index<1>, std::move(failure.error))
    {
    }

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() &
    {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const&
    {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() &&
    {
        assert(ok());
        return std::get<0>(std::move(state_));
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() &
    {
        assert(!ok());
        return std::get<1>(state_);
    }
    const E& error() const&
    {
        assert(!ok());
        return std::get<1>(state_);
    }
    E&& error() &&
    {
        assert(!ok());
        return std::get<1>(std::move(state_));
    }

    // Puts a context message over a layered error.
    Result&& context(std::string outer) && requires std::is_same_v<E, Error>
    {
        if (!ok()) {
            std::get<1>(state_).context(std::move(outer));
        }
        return std::move(*this);
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;

    template <class F>
    requires std::is_constructible_v<E, F&&> Result(Failure<F> failure)
        : error_(std::in_place, std::move(failure.error))
    {
    }

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    E& error() &
    {
        assert(error_);
        return *error_;
    }
    const E& error() const&
    {
        assert(error_);
        return *error_;
    }
    E&& error() &&
    {
        assert(error_);
        return std::move(*error_);
    }

    Result&& context(std::string outer) && requires std::is_same_v<E, Error>
    {
        if (error_) {
            error_->context(std::move(outer));
        }
        return std::move(*this);
    }

private:
    // Optional so that error types without an empty state can be used.
    std::optional<E> error_;
};

} // namespace quorvalin_common
