#pragma once

// The answer of a blocking call that a stop must not wait for, for the feeds' host lookups.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pelloran_core {

// A call that blocks and cannot be interrupted (the system resolver's) runs on a thread of its
// own that nobody waits for, and one coroutine at a time awaits its answer: `cancel`, or the
// cancellation of the wait, ends the wait there and then, and the thread's answer, whenever it
// comes, is dropped. The thread touches nothing but what it shares with the wait and an event
// descriptor of its own: the runtime may be gone by the time it answers (the program can end on
// a failure of its own with an answer still owed). (Asio's resolver would keep both the wait
// and, at the end, the runtime's own stop until the resolver answers: half a minute with a name
// server that never does.)
//
// A wait is `open`, `start`, then `wait`; each caller words a failure to begin in its own terms.
template <typename Answer>
class DetachedAnswer {
public:
    // How the wait ended: with the wait's own error (`operation_aborted` when it was given up)
    // and the answer if the thread had given it by then, either or both.
    struct Waited {
        boost::system::error_code error;
        std::optional<Answer> answer;
    };

    explicit DetachedAnswer(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    DetachedAnswer(const DetachedAnswer&) = delete;
    DetachedAnswer& operator=(const DetachedAnswer&) = delete;

    // Makes the event the thread will signal; the system's error when it cannot.
    std::error_code open()
    {
        auto shared = std::make_shared<Shared>();
        if (shared->ready < 0) {
            return last_error();
        }
        // The wait's own descriptor of the event: closing it when the wait ends leaves the
        // thread's open.
        const int own = ::fcntl(shared->ready, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            return last_error();
        }
        shared_ = std::move(shared);
        ready_.emplace(ex_, own);
        return {};
    }

    // Runs `work` on a thread nobody waits for; throws what std::thread throws when none can
    // start.
    template <typename Work>
    requires std::is_invocable_r_v<Answer, const Work&>
    void start(Work work)
    {
        try {
            std::thread([shared = shared_, work = std::move(work)] {
                Answer answer = work();
                {
                    std::lock_guard lock(shared->mutex);
                    shared->answer = std::move(answer);
                }
                const std::uint64_t one = 1;
                [[maybe_unused]] const auto written = ::write(shared->ready, &one, sizeof one);
            }).detach();
        } catch (const std::system_error&) {
            ready_.reset();
            shared_.reset();
            throw;
        }
    }

    // Until the thread answers or the wait is given up.
    boost::asio::awaitable<Waited> wait()
    {
        auto waiting = ready_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [error] = co_await std::move(waiting);
        ready_.reset();
        const std::shared_ptr<Shared> shared = std::move(shared_);
        std::lock_guard lock(shared->mutex);
        co_return Waited{error, std::move(shared->answer)};
    }

    // Gives the wait under way up, if there is one.
    void cancel()
    {
        if (ready_) {
            boost::system::error_code ignored;
            ready_->cancel(ignored);
        }
    }

private:
    // What the thread and the wait share; the last of the two to let go closes the thread's
    // descriptor of the event.
    struct Shared {
        std::mutex mutex;
        std::optional<Answer> answer;
        int ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

        Shared() = default;
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared()
        {
            if (ready >= 0) {
                ::close(ready);
            }
        }
    };

    static std::error_code last_error() { return {errno, std::system_category()}; }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<Shared> shared_;
    std::optional<boost::asio::posix::stream_descriptor> ready_;
};

} // namespace pelloran_core
