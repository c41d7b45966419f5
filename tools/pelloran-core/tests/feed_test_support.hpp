#pragma once

// What the tests of every feed share: a feed's consumer task run beside the test as the main
// loop runs it, with the main loop's ends of its channel and signal; and a server that accepts
// and never answers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "pelloran_core/consumer_task.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"

namespace pelloran_core::testing {

// What an event says, in one word and the symbol it carries.
inline std::string describe_event(const FeedEvent& event)
{
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FeedEvent::Row>) {
                return "Row " + e.row.symbol;
            } else if constexpr (std::is_same_v<E, FeedEvent::News>) {
                return "News " + e.news.symbol;
            } else if constexpr (std::is_same_v<E, FeedEvent::Connected>) {
                return "Connected";
            } else if constexpr (std::is_same_v<E, FeedEvent::Disconnected>) {
                return "Disconnected";
            } else if constexpr (std::is_same_v<E, FeedEvent::Failed>) {
                return "Failed";
            } else {
                return "Evaluated";
            }
        },
        event.value);
}

// What `next_event_within` found.
struct NextEvent {
    std::optional<FeedEvent> event; // empty when none came in time or the channel has ended
    bool ended = false;             // nothing is queued and every sending end is gone
};

// The next event within `limit`. It waits for the channel to have an event and takes it only
// then: a receive raced against the limit can be handed its event just as the limit wins, and
// the race's result then drops it (a test's "Connected" lost that way, now and then).
inline boost::asio::awaitable<NextEvent> next_event_within(FeedReceiver& feed,
                                                           std::chrono::steady_clock::duration limit)
{
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    NextEvent next;
    next.event = feed.try_receive();
    if (!next.event && !feed.drained()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto ready = feed.async_wait_ready(asio::use_awaitable);
        auto waited = timer.async_wait(asio::use_awaitable);
        auto first = std::move(ready) || std::move(waited);
        (void)co_await std::move(first);
        next.event = feed.try_receive();
    }
    next.ended = !next.event && feed.drained();
    co_return next;
}

// What the consumer task finds when it starts.
enum class RunStart {
    running,           // the main loop running, no stop requested
    stopped,           // a stop already requested
    without_main_loop, // the main loop's end of the channel already gone
};

// One consumer task on a small pool of its own, its events told as `describe_event` tells them;
// the destructor stops the task and waits (bounded) for it to end.
template <class Consumer>
class ConsumerRun {
public:
    explicit ConsumerRun(Consumer consumer, RunStart start = RunStart::running) : pool_(2)
    {
        namespace asio = boost::asio;
        auto feed = make_feed_channel();
        auto signal = make_shutdown_signal();
        if (start != RunStart::without_main_loop) {
            feed_rx_.emplace(std::move(feed.second));
        }
        shutdown_tx_.emplace(std::move(signal.first));
        if (start == RunStart::stopped) {
            shutdown_tx_->request_stop();
        }
        task_ = asio::co_spawn(
            pool_, consumer_task(std::move(consumer), std::move(feed.first), std::move(signal.second)),
            asio::use_future);
    }
    ~ConsumerRun()
    {
        using namespace std::chrono_literals;
        shutdown_tx_->request_stop();
        if (task_.valid()) {
            task_.wait_for(10s);
        }
        feed_rx_.reset();
        pool_.stop();
        pool_.join();
    }
    ConsumerRun(const ConsumerRun&) = delete;
    ConsumerRun& operator=(const ConsumerRun&) = delete;

    // The next event, "none" when nothing came in time, "end" once the channel closed.
    std::string next(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        namespace asio = boost::asio;
        // On a strand: the two waits of the race complete on the pool's two threads otherwise.
        NextEvent got =
            asio::co_spawn(asio::make_strand(pool_), next_event_within(*feed_rx_, limit), asio::use_future)
                .get();
        if (got.event) {
            return describe_event(*got.event);
        }
        return got.ended ? "end" : "none";
    }

    std::vector<std::string> next_n(std::size_t n)
    {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(next());
        }
        return out;
    }

    void stop() { shutdown_tx_->request_stop(); }

    // Whether the consumer task ended within the limit.
    bool ended_within(std::chrono::milliseconds limit)
    {
        return task_.wait_for(limit) == std::future_status::ready;
    }

    FeedReceiver& feed() { return *feed_rx_; }

private:
    boost::asio::thread_pool pool_;
    std::optional<FeedReceiver> feed_rx_;
    std::optional<ShutdownSender> shutdown_tx_;
    std::future<void> task_;
};

// A TCP server on the loopback that accepts every connection and then says nothing (nor reads),
// holding each until it is told to let go; its own thread runs it for `limit` at most.
class SilentServer {
public:
    explicit SilentServer(std::chrono::seconds limit = std::chrono::seconds(30))
        : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}),
          port_(acceptor_.local_endpoint().port())
    {
        accept_next();
        thread_ = std::thread([this, limit] { io_.run_for(limit); });
    }
    ~SilentServer()
    {
        io_.stop();
        thread_.join();
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    unsigned short port() const { return port_; }

    // Whether `count` of the connections have sent something, and so wait for an answer that
    // never comes, within the limit (a client that closed counts as well).
    bool wait_heard(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex_);
        return heard_changed_.wait_for(lock, limit, [&] { return heard_ >= count; });
    }

    // Closes what it holds and stops accepting; returns once that is done (5 s at most).
    void let_go()
    {
        auto done = std::make_shared<std::promise<void>>();
        auto closed = done->get_future();
        boost::asio::post(io_, [this, done] {
            held_.clear();
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            done->set_value();
        });
        closed.wait_for(std::chrono::seconds(5));
    }

private:
    void accept_next()
    {
        acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
            if (!error) {
                auto& held = held_.emplace_back(std::move(socket));
                held.async_wait(boost::asio::ip::tcp::socket::wait_read, [this](boost::system::error_code e) {
                    if (!e) {
                        const std::lock_guard lock(mutex_);
                        ++heard_;
                        heard_changed_.notify_all();
                    }
                });
                accept_next();
            }
        });
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
    // A list: a socket keeps its place while its wait is pending.
    std::list<boost::asio::ip::tcp::socket> held_;
    std::mutex mutex_;
    std::condition_variable heard_changed_;
    std::size_t heard_ = 0;
    std::thread thread_;
};

} // namespace pelloran_core::testing
