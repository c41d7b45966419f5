#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace pelloran_core::detail {

template <class Handler, class = void>
inline constexpr bool names_its_executor = true;

// Asio's own answer for a handler that names no executor is a thread of its system pool (a pool
// it starts on first use). A hand-over into a waiting main loop would then cross two threads
// instead of one and leave that pool behind, idle, for the rest of the run.
template <class Handler>
inline constexpr bool names_its_executor<Handler, std::void_t<typename boost::asio::associated_executor<
                                                      Handler>::asio_associated_executor_is_unspecialised>> =
    false;

template <class Signature>
class PendingCompletion;

// A parked completion handler of one of our own asynchronous operations (the feed channel, the
// shutdown signal). It keeps the handler's executor busy while it waits, so an io_context does
// not run out of work under a suspended coroutine, and it always completes through a post to
// the waiting side's own executor: the side that wakes a waiter may hold no lock and never runs
// the waiter's code on its own stack or thread.
template <class... Args>
class PendingCompletion<void(Args...)> {
public:
    template <class Handler>
    explicit PendingCompletion(Handler&& handler)
        : executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked,
                                        boost::asio::execution::blocking.never)),
          handler_(std::forward<Handler>(handler))
    {
        static_assert(names_its_executor<std::decay_t<Handler>>,
                      "wait with a token that names the waiting side's executor "
                      "(a coroutine's use_awaitable, or bind_executor around deferred)");
    }

    PendingCompletion(PendingCompletion&&) noexcept = default;
    PendingCompletion& operator=(PendingCompletion&&) noexcept = default;

    template <class... A>
    void complete(A&&... args) &&
    {
        auto executor = std::move(executor_);
        boost::asio::post(executor, [handler = std::move(handler_), values = std::tuple<std::decay_t<A>...>(
                                                                        std::forward<A>(args)...)]() mutable {
            std::apply(std::move(handler), std::move(values));
        });
    }

private:
    boost::asio::any_io_executor executor_;
    boost::asio::any_completion_handler<void(Args...)> handler_;
};

} // namespace pelloran_core::detail
