#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace pelloran_tui {

// The worker threads of the runtime, as many as the program gives tasks to. Each thread runs an
// I/O context of its own and a task is given to one of them and stays there: with one shared
// context every hand-over between the consumer and the main loop woke idle threads as well, and
// that wake-up traffic, not the work, was what limited a busy feed.
class WorkerPool {
public:
    // Throws std::system_error when a thread cannot be started.
    explicit WorkerPool(unsigned threads);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();

    // The executor of thread `index` (taken modulo the number of threads).
    boost::asio::any_io_executor executor(std::size_t index) const;

    // Stops every context and joins its thread; tasks still running are dropped with the pool.
    void stop();

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Tasks on one thread hold ends of channels whose other ends complete on another thread's
    // context, so a context must not be freed while another still destroys its tasks: every
    // context is shut down (its tasks destroyed) before the first one is freed.
    class Context : public boost::asio::io_context {
    public:
        Context() : boost::asio::io_context(1) {}
        using boost::asio::io_context::shutdown;
    };

    std::vector<std::unique_ptr<Context>> contexts_;
    std::vector<std::unique_ptr<Guard>> guards_;
    std::vector<std::thread> threads_;
};

} // namespace pelloran_tui
