#include "pelloran_tui/worker_pool.hpp"

namespace pelloran_tui {

WorkerPool::WorkerPool(unsigned threads)
{
    const unsigned count = threads == 0 ? 1 : threads;
    contexts_.reserve(count);
    guards_.reserve(count);
    threads_.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
            guards_.push_back(std::make_unique<Guard>(contexts_.back()->get_executor()));
            boost::asio::io_context* context = contexts_.back().get();
            threads_.emplace_back([context] { context->run(); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

boost::asio::any_io_executor WorkerPool::executor(std::size_t index) const
{
    return contexts_[index % contexts_.size()]->get_executor();
}

void WorkerPool::stop()
{
    guards_.clear();
    for (auto& context : contexts_) {
        context->stop();
    }
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
    // Destroying the contexts destroys the suspended tasks while no thread runs them.
    contexts_.clear();
}

} // namespace pelloran_tui
