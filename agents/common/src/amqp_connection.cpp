#include "amqp_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvalin_common::detail {

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

struct AmqpConnection::Core {
    explicit Core(ConnectionLimits limits_in)
        : limits(limits_in), io(limits_in), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }
    ~Core()
    {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    void wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }

    void run(std::unique_ptr<Op> connect_op);
    void loop();
    // Sends what must still go out (see Op::runs_at_close) and gives up the rest.
    void finish_queued(std::deque<std::unique_ptr<Op>>& batch, const std::string& reason);
    // Waits for the thread's end for at most `limit`; whether it ended.
    bool wait_finished(std::chrono::milliseconds limit);

    ConnectionLimits limits;
    std::mutex mutex;
    std::deque<std::unique_ptr<Op>> ops;
    bool stopping = false;
    bool closed = false;
    std::string closed_reason;
    bool finished = false;
    std::condition_variable finished_cv;
    // The coroutine that waited for the connect gave up on it: the thread finishes on its own.
    std::atomic<bool> abandoned{false};
    Io io;
    int wake_fd;
};

namespace {

// The connect's completion, made once: by the I/O thread when the connect ends, or at once
// when the waiting coroutine is cancelled; the connect then finishes in the background and its
// connection is closed, so a stop requested meanwhile never waits for the connect time limit.
class ConnectOp final : public Op {
public:
    using Completion = OneShot<AmqpResult<void>>;

    ConnectOp(std::string url, std::shared_ptr<Completion> completion)
        : url_(std::move(url)), completion_(std::move(completion))
    {
    }

    void run(Io& io) override
    {
        AmqpResult<void> opened = io.open(url_);
        std::fill(url_.begin(), url_.end(), '\0');
        Completion::complete(completion_, opened);
    }
    void abort(const std::string& reason) override
    {
        Completion::complete(completion_, fail(AmqpError(reason)));
    }

private:
    std::string url_;
    std::shared_ptr<Completion> completion_;
};

} // namespace

void AmqpConnection::Core::run(std::unique_ptr<Op> connect_op)
{
    connect_op->run(io);
    connect_op.reset();
    if (io.alive()) {
        loop();
    }
    std::deque<std::unique_ptr<Op>> left;
    {
        std::lock_guard lock(mutex);
        closed = true;
        closed_reason = io.alive() || io.death_reason().empty()
                            ? std::string("the connection is closed")
                            : fmt::format("the connection is closed ({})", io.death_reason());
        left.swap(ops);
    }
    finish_queued(left, closed_reason);
    io.close();
    // Running dispatches learn that the connection is gone.
    io.pump_due();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finished_cv.notify_all();
}

void AmqpConnection::Core::finish_queued(std::deque<std::unique_ptr<Op>>& batch, const std::string& reason)
{
    for (auto& op : batch) {
        if (io.alive() && op->runs_at_close()) {
            op->run(io);
        } else {
            op->abort(reason);
        }
        op.reset();
    }
    batch.clear();
}

bool AmqpConnection::Core::wait_finished(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    return finished_cv.wait_for(lock, limit, [this] { return finished; });
}

void AmqpConnection::Core::loop()
{
    const auto heartbeat = std::chrono::duration_cast<Clock::duration>(io.heartbeat());
    const bool beating = heartbeat > Clock::duration::zero();
    // We send more often than the broker needs, so a busy I/O thread never misses its turn;
    // the broker sends every half interval, so two intervals of silence mean it is gone.
    const auto send_every = heartbeat / 2;
    const auto silence_limit = heartbeat * 2;
    auto last_received = Clock::now();
    auto last_sent = Clock::now();
    // Whether the last poll found data on the socket (at first, whatever came with the login).
    bool readable = true;

    for (;;) {
        std::deque<std::unique_ptr<Op>> batch;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            stop = stopping;
            batch.swap(ops);
        }
        if (stop) {
            finish_queued(batch, "the connection is closed");
            return;
        }
        for (auto& op : batch) {
            if (!io.alive()) {
                op->abort(fmt::format("the connection is closed ({})", io.death_reason()));
                continue;
            }
            op->run(io);
            op.reset();
            // Frames that arrived during the method (deliveries, closes) are handled before
            // the next method can reuse a channel number.
            if (io.drain(false)) {
                last_received = Clock::now();
            }
        }
        if (io.drain(readable)) {
            last_received = Clock::now();
        }
        readable = false;
        // Deliveries go to their handlers (and their acknowledgements out) before the wait.
        io.pump_due();
        if (!io.alive()) {
            return;
        }

        auto now = Clock::now();
        if (beating && now - last_sent >= send_every) {
            io.send_heartbeat();
            last_sent = now;
        }
        if (beating && now - last_received >= silence_limit) {
            io.die(fmt::format("no data from the broker for {} s (heartbeat timeout)",
                               std::chrono::duration_cast<std::chrono::seconds>(silence_limit).count()));
        }
        if (!io.alive()) {
            return;
        }

        // Acknowledgements sent by the handlers may have left deliveries in the client; waiting
        // for the socket now would leave them there until the broker sends again, which it does
        // not while the prefetch is used up by exactly those deliveries.
        if (io.holds_unread()) {
            continue;
        }

        const auto until = std::min(last_sent + send_every, last_received + silence_limit);
        const auto wait = beating ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now)
                                  : std::chrono::milliseconds(60000);
        pollfd fds[2];
        fds[0].fd = amqp_get_sockfd(io.raw());
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = wake_fd;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        if (fds[0].fd < 0) {
            io.die("the connection's socket is closed");
            return;
        }
        const int ready =
            ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 60000)));
        if (ready > 0) {
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake_fd, &count, sizeof count);
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                last_received = Clock::now();
                readable = true;
            }
        }
    }
}

AmqpConnection::AmqpConnection(ConnectionLimits limits) : core_(std::make_shared<Core>(limits)) {}

AmqpConnection::~AmqpConnection()
{
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
    }
    core_->wake();
    if (!thread_.joinable()) {
        return;
    }
    // An abandoned connect may still be waiting for its time limit: nobody waits for it.
    if (thread_.get_id() == std::this_thread::get_id() || core_->abandoned) {
        thread_.detach();
        return;
    }
    // The close is bounded: a broker that stopped answering (its process stopped, the network
    // gone silent) leaves the I/O thread waiting for a reply up to the call time limit. Past the
    // close's own limit the socket is shut down under it; what was written before (the
    // acknowledgements of alerts already shown among it) still goes out, in order.
    if (!core_->wait_finished(core_->limits.close_timeout)) {
        core_->io.force_shutdown();
    }
    thread_.join();
}

asio::awaitable<AmqpResult<std::shared_ptr<AmqpConnection>>> AmqpConnection::connect(std::string url,
                                                                                     ConnectionLimits limits)
{
    std::shared_ptr<AmqpConnection> connection(new AmqpConnection(limits));
    auto initiation = [&connection, &url](auto raw_handler) {
        auto completion = ConnectOp::Completion::armed(
            std::move(raw_handler), [core = std::weak_ptr<Core>(connection->core_)]() -> AmqpResult<void> {
                if (auto c = core.lock()) {
                    c->abandoned = true;
                }
                return fail(AmqpError("the connect was abandoned"));
            });
        auto op = std::make_unique<ConnectOp>(std::move(url), std::move(completion));
        connection->thread_ = std::thread(
            [core = connection->core_, op = std::move(op)]() mutable { core->run(std::move(op)); });
    };
    AmqpResult<void> opened =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AmqpResult<void>)>(
            initiation, asio::use_awaitable);
    if (!opened) {
        co_return fail(std::move(opened).error());
    }
    co_return connection;
}

bool AmqpConnection::is_open() const
{
    return core_->io.alive();
}

void AmqpConnection::submit(std::unique_ptr<Op> op)
{
    std::string reason;
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->closed) {
            core_->ops.push_back(std::move(op));
            core_->wake();
            return;
        }
        reason = core_->closed_reason;
    }
    op->abort(reason);
}

namespace {

class PostOp final : public Op {
public:
    explicit PostOp(std::function<void(Io&)> fn) : fn_(std::move(fn)) {}
    void run(Io& io) override { fn_(io); }
    void abort(const std::string&) override {}

private:
    std::function<void(Io&)> fn_;
};

} // namespace

void AmqpConnection::post(std::function<void(Io&)> fn)
{
    submit(std::make_unique<PostOp>(std::move(fn)));
}

namespace {

class DispatchOp final : public Op {
public:
    DispatchOp(std::shared_ptr<ConsumerSink> sink, std::shared_ptr<InlineDeliveryHandler> handler,
               std::shared_ptr<ConsumerSink::DispatchDone> done)
        : sink_(std::move(sink)), handler_(std::move(handler)), done_(std::move(done))
    {
    }
    void run(Io& io) override { sink_->start_dispatch(io, std::move(handler_), std::move(done_)); }
    void abort(const std::string& reason) override
    {
        ConsumerSink::DispatchDone::complete(done_,
                                             DispatchEnd{DispatchEnd::Kind::failed, AmqpError(reason)});
    }

private:
    std::shared_ptr<ConsumerSink> sink_;
    std::shared_ptr<InlineDeliveryHandler> handler_;
    std::shared_ptr<ConsumerSink::DispatchDone> done_;
};

} // namespace

asio::awaitable<DispatchEnd> AmqpConnection::dispatch(std::shared_ptr<ConsumerSink> sink,
                                                      std::shared_ptr<InlineDeliveryHandler> handler)
{
    auto initiation = [this, &sink, &handler](auto raw_handler) {
        auto done = ConsumerSink::DispatchDone::armed(std::move(raw_handler), [] { return DispatchEnd{}; });
        submit(std::make_unique<DispatchOp>(std::move(sink), std::move(handler), std::move(done)));
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(DispatchEnd)>(
        initiation, asio::use_awaitable);
}

ChannelState::~ChannelState()
{
    if (ref_.open->load()) {
        connection_->post([ref = ref_](Io& io) { io.close_channel(ref); });
    }
}

} // namespace quorvalin_common::detail