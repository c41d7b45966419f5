#include "amqp_connection.hpp"

#include <algorithm>
#include <condition_variable>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <fmt/format.h>

namespace quorvalin_common::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::string text_of(amqp_bytes_t bytes)
{
    if (bytes.len == 0 || bytes.bytes == nullptr) {
        return {};
    }
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

std::string status_text(int status)
{
    return amqp_error_string2(status);
}

timeval to_timeval(std::chrono::milliseconds duration)
{
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(duration.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((duration.count() % 1000) * 1000);
    return tv;
}

// The broker's refusals name their reply code in the text ("NOT_FOUND - no queue ...") for
// readers of the log, and carry it as numbers for the code that decides what to do next.
AmqpError channel_close_error(const amqp_channel_close_t& close)
{
    return AmqpError(
        fmt::format("channel closed by the broker ({}): {}", close.reply_code, text_of(close.reply_text)),
        AmqpReply{AmqpReply::Scope::channel, close.reply_code, close.class_id, close.method_id});
}

AmqpError connection_close_error(const amqp_connection_close_t& close)
{
    return AmqpError(
        fmt::format("connection closed by the broker ({}): {}", close.reply_code, text_of(close.reply_text)),
        AmqpReply{AmqpReply::Scope::connection, close.reply_code, close.class_id, close.method_id});
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ConsumerSink

std::shared_ptr<ConsumerSink> make_consumer_sink()
{
    auto sink = std::make_shared<ConsumerSink>();
    sink->self_ = sink;
    return sink;
}

void ConsumerSink::resume(Waiting& waiting, Item item)
{
    asio::post(waiting.work.get_executor(), [handler = std::move(waiting.handler),
                                             item = std::move(item)]() mutable { handler(std::move(item)); });
    waiting.work.reset();
}

void ConsumerSink::push(Item item)
{
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        if (ended_) {
            return;
        }
        if (!item || !item->ok()) {
            ended_ = true;
        }
        if (!waiting_) {
            items_.push_back(std::move(item));
            return;
        }
        waiting.emplace(std::move(*waiting_));
        waiting_.reset();
    }
    resume(*waiting, std::move(item));
}

asio::awaitable<ConsumerSink::Item> ConsumerSink::next()
{
    {
        // What has already arrived is handed over without a trip through the scheduler.
        std::lock_guard lock(mutex_);
        if (!waiting_ && !items_.empty()) {
            Item ready = std::move(items_.front());
            items_.pop_front();
            co_return ready;
        }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Item)>(
        [this](auto raw_handler) {
            asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
            // The type-erased handler takes over the caller's cancellation slot and offers a
            // slot of its own, so the cancellation is hooked onto that one.
            Handler handler(std::move(raw_handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                const std::uint64_t id = [this] {
                    std::lock_guard lock(mutex_);
                    return ++next_wait_id_;
                }();
                slot.assign([weak = self_, id](asio::cancellation_type) {
                    if (auto sink = weak.lock()) {
                        sink->cancel_wait(id);
                    }
                });
            }
            start_wait(std::move(handler), executor);
        },
        asio::use_awaitable);
}

void ConsumerSink::start_wait(Handler handler, asio::any_io_executor executor)
{
    Item ready;
    {
        std::lock_guard lock(mutex_);
        if (waiting_) {
            // One consumer, one reader: a second wait would silently replace the first.
            ready = Item(fail(Error("another wait for the next delivery is pending")));
        } else if (items_.empty() && !ended_) {
            waiting_.emplace(Waiting{next_wait_id_, std::move(handler),
                                     asio::executor_work_guard<asio::any_io_executor>(executor)});
            return;
        } else if (!items_.empty()) {
            ready = std::move(items_.front());
            items_.pop_front();
        }
    }
    asio::post(executor, [handler = std::move(handler), ready = std::move(ready)]() mutable {
        handler(std::move(ready));
    });
}

void ConsumerSink::cancel_wait(std::uint64_t id)
{
    std::optional<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        if (!waiting_ || waiting_->id != id) {
            return;
        }
        waiting.emplace(std::move(*waiting_));
        waiting_.reset();
    }
    resume(*waiting, Item(fail(Error("the wait for the next delivery was cancelled"))));
}

void ConsumerSink::start_dispatch(Io& io, std::shared_ptr<InlineDeliveryHandler> handler,
                                  std::shared_ptr<DispatchDone> done)
{
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        dispatch_done_ = std::move(done);
        dispatch_paused_ = false;
    }
    pump(io);
}

void ConsumerSink::end_dispatch(DispatchEnd end)
{
    std::shared_ptr<DispatchDone> done;
    {
        std::lock_guard lock(mutex_);
        dispatch_paused_ = true;
        done.swap(dispatch_done_);
    }
    if (done) {
        DispatchDone::complete(done, std::move(end));
    }
}

void ConsumerSink::pump(Io& io)
{
    for (;;) {
        std::unique_lock lock(mutex_);
        if (!handler_ || dispatch_paused_ || items_.empty()) {
            return;
        }
        Item& front = items_.front();
        if (!front || !front->ok()) {
            // The end stays in place: a later dispatch reports it again.
            DispatchEnd end;
            if (front) {
                end.kind = DispatchEnd::Kind::failed;
                end.error = front->error();
            } else {
                end.kind = DispatchEnd::Kind::ended;
            }
            lock.unlock();
            end_dispatch(std::move(end));
            return;
        }
        if (!io.usable(channel_)) {
            // It could no longer be acknowledged, and the broker hands it out again: showing it
            // now would show it twice.
            items_.pop_front();
            continue;
        }
        // Only this thread adds to or takes from the queue during a dispatch, and adding keeps
        // the front where it is.
        const RawDelivery& raw = front->value();
        auto handler = handler_;
        lock.unlock();
        DispatchVerdict verdict = DispatchVerdict::stop;
        std::optional<AmqpError> failure;
        try {
            verdict = handler->handle(InlineDelivery(io, channel_, raw));
        } catch (const std::exception& e) {
            failure.emplace(fmt::format("the delivery handler failed: {}", e.what()));
        }
        if (failure) {
            end_dispatch(DispatchEnd{DispatchEnd::Kind::failed, std::move(failure)});
            return;
        }
        if (verdict == DispatchVerdict::done) {
            lock.lock();
            items_.pop_front();
            continue;
        }
        end_dispatch(DispatchEnd{verdict == DispatchVerdict::hold ? DispatchEnd::Kind::held
                                                                  : DispatchEnd::Kind::stopped,
                                 std::nullopt});
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Field tables

amqp_bytes_t bytes_of(const std::string& text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

FieldTable::FieldTable(const AmqpArguments& arguments)
{
    entries_.reserve(arguments.size());
    for (const AmqpArgument& argument : arguments) {
        amqp_table_entry_t entry{};
        entry.key = bytes_of(argument.key);
        if (const auto* text = std::get_if<std::string>(&argument.value)) {
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = bytes_of(*text);
        } else {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = std::get<std::int64_t>(argument.value);
        }
        entries_.push_back(entry);
    }
}

amqp_table_t FieldTable::table() const
{
    amqp_table_t table;
    table.num_entries = static_cast<int>(entries_.size());
    table.entries = entries_.empty() ? nullptr : const_cast<amqp_table_entry_t*>(entries_.data());
    return table;
}

// ---------------------------------------------------------------------------------------------
// Io: the I/O thread's side

Io::~Io()
{
    if (conn_ != nullptr) {
        amqp_destroy_connection(conn_);
    }
    if (const int fd = shutdown_fd_.exchange(-1); fd >= 0) {
        ::close(fd);
    }
}

void Io::force_shutdown() const
{
    if (const int fd = shutdown_fd_.load(); fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

AmqpResult<void> Io::open(const std::string& url)
{
    // amqp_parse_url edits its buffer in place and points into it.
    std::vector<char> buffer(url.begin(), url.end());
    buffer.push_back('\0');
    struct Wipe {
        std::vector<char>& buffer;
        ~Wipe() { std::fill(buffer.begin(), buffer.end(), '\0'); }
    } wipe{buffer};

    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) {
        return fail(Error("the broker URL is not a valid AMQP URL"));
    }

    conn_ = amqp_new_connection();
    if (conn_ == nullptr) {
        return fail(Error("the client could not allocate a connection"));
    }
    amqp_socket_t* socket = nullptr;
    tls_ = info.ssl != 0;
    if (tls_) {
        socket = amqp_ssl_socket_new(conn_);
        if (socket == nullptr) {
            return fail(Error("the client could not create a TLS socket"));
        }
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            return fail(Error("could not load the system's trusted root certificates"));
        }
    } else {
        socket = amqp_tcp_socket_new(conn_);
        if (socket == nullptr) {
            return fail(Error("the client could not create a socket"));
        }
    }

    timeval connect_timeout = to_timeval(limits_.connect_timeout);
    amqp_set_handshake_timeout(conn_, &connect_timeout);
    const int opened = amqp_socket_open_noblock(socket, info.host, info.port, &connect_timeout);
    if (opened != AMQP_STATUS_OK) {
        return fail(
            Error(fmt::format("could not connect to {}:{}: {}", info.host, info.port, status_text(opened))));
    }
    shutdown_fd_ = ::fcntl(amqp_socket_get_sockfd(socket), F_DUPFD_CLOEXEC, 0);

    // Without consumer_cancel_notify a deleted queue would stop the deliveries silently; with
    // authentication_failure_close a refused login comes back as the broker's reply.
    amqp_table_entry_t capabilities[2];
    capabilities[0].key = amqp_cstring_bytes("consumer_cancel_notify");
    capabilities[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[0].value.value.boolean = 1;
    capabilities[1].key = amqp_cstring_bytes("authentication_failure_close");
    capabilities[1].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capabilities[1].value.value.boolean = 1;
    amqp_table_entry_t property;
    property.key = amqp_cstring_bytes("capabilities");
    property.value.kind = AMQP_FIELD_KIND_TABLE;
    property.value.value.table.num_entries = 2;
    property.value.value.table.entries = capabilities;
    amqp_table_t properties;
    properties.num_entries = 1;
    properties.entries = &property;

    const amqp_rpc_reply_t login =
        amqp_login_with_properties(conn_, info.vhost, 0, 131072, static_cast<int>(limits_.heartbeat.count()),
                                   &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    switch (login.reply_type) {
    case AMQP_RESPONSE_NORMAL: break;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(login.reply.decoded);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            AmqpError refused = connection_close_error(*close);
            return fail(AmqpError(fmt::format("login refused: {}", refused.message()), refused.reply()));
        }
        return fail(Error("login refused by the broker"));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return fail(Error(fmt::format("login failed: {}", status_text(login.library_error))));
    default: return fail(Error("login failed: no reply from the broker"));
    }

    timeval rpc_timeout = to_timeval(limits_.rpc_timeout);
    amqp_set_rpc_timeout(conn_, &rpc_timeout);
    heartbeat_ = std::chrono::seconds(std::max(0, amqp_get_heartbeat(conn_)));
    channel_max_ = amqp_get_channel_max(conn_);
    if (channel_max_ <= 0) {
        channel_max_ = 65535;
    }
    alive_ = true;
    return {};
}

AmqpResult<ChannelRef> Io::open_channel()
{
    if (!alive_) {
        return fail(Error(fmt::format("the connection is closed ({})", death_reason_)));
    }
    amqp_channel_t number = 0;
    for (int candidate = 1; candidate <= channel_max_; ++candidate) {
        if (channels_.find(static_cast<amqp_channel_t>(candidate)) == channels_.end()) {
            number = static_cast<amqp_channel_t>(candidate);
            break;
        }
    }
    if (number == 0) {
        return fail(Error(fmt::format("all {} channel numbers of the connection are in use", channel_max_)));
    }
    amqp_channel_open(conn_, number);
    if (auto replied = check_reply(number, amqp_get_rpc_reply(conn_)); !replied) {
        return fail(std::move(replied).error());
    }
    ChannelRef ref{number, std::make_shared<std::atomic<bool>>(true)};
    channels_[number] = Entry{ref.open, nullptr};
    return ref;
}

void Io::close_channel(const ChannelRef& ref)
{
    auto found = channels_.find(ref.number);
    if (found == channels_.end() || found->second.open != ref.open || found->second.closing) {
        return;
    }
    if (!ref.open->load() || !alive_) {
        channels_.erase(found);
        return;
    }
    // The close is sent without waiting for its close-ok, which drain() takes when it comes: a
    // broker that is slow to answer must not hold up every other call on the connection. The
    // number stays taken until then, so it is never reused early.
    ref.open->store(false);
    found->second.sink.reset();
    found->second.closing = true;
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("");
    close.class_id = 0;
    close.method_id = 0;
    if (const int sent = amqp_send_method(conn_, ref.number, AMQP_CHANNEL_CLOSE_METHOD, &close);
        sent != AMQP_STATUS_OK) {
        die(status_text(sent));
    }
}

AmqpResult<void> Io::usable(const ChannelRef& ref) const
{
    if (!alive_) {
        return fail(Error(fmt::format("the connection is closed ({})", death_reason_)));
    }
    const auto found = channels_.find(ref.number);
    if (found == channels_.end() || found->second.open != ref.open || !ref.open->load()) {
        return fail(Error("the channel is not open"));
    }
    return {};
}

AmqpResult<void> Io::check_reply(amqp_channel_t channel, amqp_rpc_reply_t reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            AmqpError refused =
                channel_close_error(*static_cast<const amqp_channel_close_t*>(reply.reply.decoded));
            // The broker keeps the channel number until it has our close-ok; using the number
            // before that would make it close the whole connection.
            amqp_channel_close_ok_t ok{};
            const int sent = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            channel_closed_by_broker(channel, refused);
            if (sent != AMQP_STATUS_OK) {
                die(status_text(sent));
            }
            return fail(std::move(refused));
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            AmqpError closed =
                connection_close_error(*static_cast<const amqp_connection_close_t*>(reply.reply.decoded));
            amqp_connection_close_ok_t ok{};
            amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            die(closed.message());
            return fail(std::move(closed));
        }
        die("the broker answered with an unexpected method");
        return fail(Error(death_reason_));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        // A timeout or a socket failure leaves the client out of step with the broker.
        const std::string text = status_text(reply.library_error);
        die(text);
        return fail(Error(text));
    }
    default: die("the client got no reply from the broker"); return fail(Error(death_reason_));
    }
}

AmqpResult<void> Io::check_status(int status)
{
    if (status == AMQP_STATUS_OK) {
        return {};
    }
    const std::string text = status_text(status);
    die(text);
    return fail(Error(text));
}

void Io::set_sink(amqp_channel_t channel, std::shared_ptr<ConsumerSink> sink)
{
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        hand_to(sink, ConsumerSink::Item(fail(Error("the channel is not open"))));
        return;
    }
    sink->bind(ChannelRef{channel, found->second.open});
    found->second.sink = std::move(sink);
}

void Io::hand_to(const std::shared_ptr<ConsumerSink>& sink, ConsumerSink::Item item)
{
    sink->push(std::move(item));
    if (!sink->due_) {
        sink->due_ = true;
        due_.push_back(sink);
    }
}

void Io::pump_due()
{
    // A handler may make more sinks due (a failed acknowledgement kills the connection).
    while (!due_.empty()) {
        std::vector<std::shared_ptr<ConsumerSink>> due;
        due.swap(due_);
        for (const auto& sink : due) {
            sink->due_ = false;
            sink->pump(*this);
        }
    }
}

bool Io::holds_unread() const
{
    return alive_ && (amqp_frames_enqueued(conn_) != 0 || amqp_data_in_buffer(conn_) != 0);
}

bool Io::drain(bool read_socket)
{
    bool arrived = false;
    while (alive_) {
        // What the client holds already is taken first. Over plain TCP the socket is read only
        // when poll said it has data: a read that finds nothing would cost a system call on
        // every wake-up. (A TLS library may hold data that poll cannot see, so there every
        // drain reads until nothing comes.)
        if (!tls_ && !amqp_frames_enqueued(conn_) && !amqp_data_in_buffer(conn_)) {
            if (!read_socket) {
                break;
            }
            read_socket = false;
        }
        amqp_frame_t frame;
        timeval immediately{};
        const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &immediately);
        if (status == AMQP_STATUS_TIMEOUT) {
            break;
        }
        if (status != AMQP_STATUS_OK) {
            die(status_text(status));
            break;
        }
        arrived = true;
        handle_frame(frame);
    }
    if (alive_) {
        amqp_maybe_release_buffers(conn_);
    }
    return arrived;
}

void Io::handle_frame(const amqp_frame_t& frame)
{
    if (frame.frame_type != AMQP_FRAME_METHOD) {
        return;
    }
    const amqp_channel_t channel = frame.channel;
    switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
        const auto* deliver = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
        RawDelivery delivery;
        delivery.delivery_tag = deliver->delivery_tag;
        delivery.redelivered = deliver->redelivered != 0;
        delivery.exchange = text_of(deliver->exchange);
        delivery.routing_key = text_of(deliver->routing_key);
        const auto consumer = channels_.find(channel);
        // Without a consumer to take it the delivery is dropped below: nothing of it is kept.
        const std::size_t limit = consumer != channels_.end() && consumer->second.sink
                                      ? consumer->second.sink->max_body_bytes()
                                      : 0;
        if (!read_content(channel, limit, delivery)) {
            return;
        }
        const auto found = channels_.find(channel);
        // A delivery for a channel being closed is dropped; the broker requeues it.
        if (found != channels_.end() && found->second.sink && found->second.open->load()) {
            hand_to(found->second.sink, ConsumerSink::Item(std::move(delivery)));
        }
        return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
        // The broker cancelled the consumer (its queue was deleted, for instance): the stream
        // ends; the channel itself stays open until its handle is released.
        const auto* cancel = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
        const auto found = channels_.find(channel);
        // After our channel.close only the broker's close-ok matters on that channel.
        if (found != channels_.end() && found->second.closing) {
            return;
        }
        if (cancel->nowait == 0) {
            amqp_basic_cancel_ok_t ok{};
            ok.consumer_tag = cancel->consumer_tag;
            if (const int sent = amqp_send_method(conn_, channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                sent != AMQP_STATUS_OK) {
                die(status_text(sent));
            }
        }
        if (found != channels_.end() && found->second.sink) {
            hand_to(found->second.sink, std::nullopt);
            found->second.sink.reset();
        }
        return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const AmqpError closed =
            channel_close_error(*static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded));
        amqp_channel_close_ok_t ok{};
        const int sent = amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channel_closed_by_broker(channel, closed);
        if (sent != AMQP_STATUS_OK) {
            die(status_text(sent));
        }
        return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD: {
        // The answer to a close of ours; only then may the number be used again. A close-ok
        // for a number that is open again is a late one and changes nothing.
        const auto found = channels_.find(channel);
        if (found != channels_.end() && found->second.closing) {
            channels_.erase(found);
            amqp_maybe_release_buffers_on_channel(conn_, channel);
        }
        return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const AmqpError closed = connection_close_error(
            *static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded));
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        die(closed.message());
        return;
    }
    default: return;
    }
}

bool Io::read_content(amqp_channel_t channel, std::size_t max_body_bytes, RawDelivery& delivery)
{
    // The client keeps every frame it reads in a memory pool of the frame's channel, whose pages
    // it keeps for the life of the connection: a body assembled there whole would hold its size
    // in pages for good, beside the copy made of it. Recycled after each frame, the pool holds
    // one frame, whatever the body's size.
    bool header_read = false;
    std::uint64_t received = 0;
    while (alive_ && (!header_read || received < delivery.body_size)) {
        amqp_frame_t frame;
        timeval limit = to_timeval(limits_.rpc_timeout);
        const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &limit);
        if (status != AMQP_STATUS_OK) {
            die(status == AMQP_STATUS_TIMEOUT ? std::string("the broker stopped in the middle of a message")
                                              : status_text(status));
            return false;
        }
        if (frame.frame_type == AMQP_FRAME_HEARTBEAT) {
            continue;
        }
        if (frame.frame_type == AMQP_FRAME_METHOD) {
            // A method of another channel may come between this message's frames; one of this
            // channel (its close, for instance) ends the message unread.
            const bool ends_content = frame.channel == channel;
            handle_frame(frame);
            if (ends_content) {
                return false;
            }
            continue;
        }
        if (frame.channel != channel) {
            die("the broker interleaved the contents of two messages");
            return false;
        }
        if (!header_read) {
            if (frame.frame_type != AMQP_FRAME_HEADER) {
                die("the broker sent a message body without its header");
                return false;
            }
            header_read = true;
            delivery.body_size = frame.payload.properties.body_size;
            delivery.body_dropped = delivery.body_size > max_body_bytes;
            if (!delivery.body_dropped) {
                delivery.body.reserve(static_cast<std::size_t>(delivery.body_size));
            }
        } else {
            if (frame.frame_type != AMQP_FRAME_BODY ||
                frame.payload.body_fragment.len > delivery.body_size - received) {
                die("the broker sent more body than the message header announced");
                return false;
            }
            if (!delivery.body_dropped) {
                delivery.body.append(static_cast<const char*>(frame.payload.body_fragment.bytes),
                                     frame.payload.body_fragment.len);
            }
            received += frame.payload.body_fragment.len;
        }
        amqp_maybe_release_buffers_on_channel(conn_, channel);
    }
    return alive_;
}

void Io::channel_closed_by_broker(amqp_channel_t channel, const AmqpError& error)
{
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        return;
    }
    found->second.open->store(false);
    if (found->second.sink) {
        hand_to(found->second.sink, ConsumerSink::Item(fail(error)));
    }
    channels_.erase(found);
    amqp_maybe_release_buffers_on_channel(conn_, channel);
}

void Io::send_heartbeat()
{
    if (!alive_) {
        return;
    }
    amqp_frame_t heartbeat{};
    heartbeat.frame_type = AMQP_FRAME_HEARTBEAT;
    heartbeat.channel = 0;
    if (const int sent = amqp_send_frame(conn_, &heartbeat); sent != AMQP_STATUS_OK) {
        die(status_text(sent));
    }
}

void Io::die(const std::string& reason)
{
    if (!alive_ && !death_reason_.empty()) {
        return;
    }
    alive_ = false;
    death_reason_ = reason;
    for (auto& [number, entry] : channels_) {
        entry.open->store(false);
        if (entry.sink) {
            hand_to(entry.sink, ConsumerSink::Item(fail(Error(reason))));
        }
    }
    channels_.clear();
}

void Io::close()
{
    if (!alive_) {
        return;
    }
    // Nobody waits for this any more: a silent broker must not hold the owner up for long, and
    // the owner's own limit (the whole close) must leave time for the rest of the close.
    timeval short_limit = to_timeval(limits_.close_timeout / 2);
    amqp_set_rpc_timeout(conn_, &short_limit);
    (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    die("the connection was closed");
}

// ---------------------------------------------------------------------------------------------
// AmqpConnection and its I/O thread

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
    using Handler = asio::any_completion_handler<void(AmqpResult<void>)>;
    struct Completion {
        std::mutex mutex;
        std::optional<Handler> handler;
        std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
    };

    ConnectOp(std::string url, std::shared_ptr<Completion> completion)
        : url_(std::move(url)), completion_(std::move(completion))
    {
    }

    void run(Io& io) override
    {
        AmqpResult<void> opened = io.open(url_);
        std::fill(url_.begin(), url_.end(), '\0');
        complete(completion_, std::move(opened));
    }
    void abort(const std::string& reason) override { complete(completion_, fail(Error(reason))); }

    static void complete(const std::shared_ptr<Completion>& completion, AmqpResult<void> result)
    {
        std::optional<Handler> handler;
        std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
        {
            std::lock_guard lock(completion->mutex);
            handler.swap(completion->handler);
            if (completion->work) {
                work.emplace(std::move(*completion->work));
                completion->work.reset();
            }
        }
        if (!handler || !work) {
            return;
        }
        asio::post(work->get_executor(),
                   [h = std::move(*handler), result = std::move(result)]() mutable { h(std::move(result)); });
        work->reset();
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
        asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
        auto completion = std::make_shared<ConnectOp::Completion>();
        completion->handler.emplace(std::move(raw_handler));
        completion->work.emplace(executor);
        // The type-erased handler offers the cancellation slot to hook onto.
        auto slot = asio::get_associated_cancellation_slot(*completion->handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<ConnectOp::Completion>(completion),
                         core = std::weak_ptr<Core>(connection->core_)](asio::cancellation_type) {
                if (auto c = core.lock()) {
                    c->abandoned = true;
                }
                if (auto pending = weak.lock()) {
                    ConnectOp::complete(pending, fail(Error("the connect was abandoned")));
                }
            });
        }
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
        asio::any_io_executor executor = asio::get_associated_executor(raw_handler);
        auto done = std::make_shared<ConsumerSink::DispatchDone>();
        ConsumerSink::DispatchDone::Handler erased(std::move(raw_handler));
        // The type-erased handler offers the caller's cancellation slot.
        auto slot = asio::get_associated_cancellation_slot(erased);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<ConsumerSink::DispatchDone>(done)](asio::cancellation_type) {
                if (auto pending = weak.lock()) {
                    ConsumerSink::DispatchDone::complete(pending, DispatchEnd{});
                }
            });
        }
        done->arm(std::move(erased), std::move(executor));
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
