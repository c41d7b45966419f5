/*
 * Runs several execution contexts with one thread each and hands out their executors by index,
 * wrapping round. Stopping drops the guards, stops and joins, then shuts down each context before
 * the first is destroyed. An executor can be asked for only before stop(), which leaves no
 * contexts to divide by.
 */
#include "pelloran_tui/worker_pool.hpp"

#include <string>

#include <pthread.h>

namespace pelloran_tui {

WorkerPool::WorkerPool(unsigned threads)
{
    // At least one context, so the remainder taken in executor() has a divisor.
    const unsigned count = threads == 0 ? 1 : threads;
    contexts_.reserve(count);
    guards_.reserve(count);
    threads_.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<Context>());
            guards_.push_back(std::make_unique<Guard>(contexts_.back()->get_executor()));
            Context* context = contexts_.back().get();
            threads_.emplace_back([context, i] {
                // Named, so that a per-thread view (top -H, /proc) tells the workers apart.
                const std::string name = "worker-" + std::to_string(i);
                (void)::pthread_setname_np(::pthread_self(), name.c_str());
                context->run();
            });
        }
    } catch (...) {
        // No destructor runs for a constructor that throws, and destroying a thread still joinable
        // would end the process.
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool()
{
    stop();
}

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
    // Destroy the suspended tasks while no thread runs them and every context still exists.
    for (auto& context : contexts_) {
        context->shutdown();
    }
    while (!contexts_.empty()) {
        contexts_.pop_back();
    }
}

} // namespace pelloran_tui
