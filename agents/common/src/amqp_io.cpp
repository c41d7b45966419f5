#include "amqp_io.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "amqp_tcp_connect.hpp"
#include "quorvalin_common/masked_url.hpp"
#include "quorvalin_common/url_port.hpp"

namespace quorvalin_common::detail {

namespace {

std::string text_of(amqp_bytes_t bytes)
{
    if (bytes.len == 0 || bytes.bytes == nullptr) {
        return {};
    }
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Whether errno says why a socket call failed, rather than that it is still under way.
bool says_why(int error)
{
    return error != 0 && error != EINPROGRESS && error != EAGAIN && error != EWOULDBLOCK && error != EINTR;
}

// The client's text for a status. For a socket error it is the system's reason instead ("a
// socket error occurred" says nothing), which the client leaves in errno: called right after
// the failing call, before anything else can change it.
std::string status_text(int status)
{
    const int error = errno;
    if (status == AMQP_STATUS_SOCKET_ERROR && says_why(error)) {
        return system_error_text(error);
    }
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

// Connects the client's socket within `limit`, the lookup included; on failure the system's
// reason. Over plain TCP the connect is ours and the client takes the descriptor. The client's
// TLS socket has no such door: its connect is the client's, after a lookup of ours that bounds
// the resolver's time (the client then asks the resolver again, which has just answered).
AmqpResult<void> open_socket(amqp_socket_t* socket, bool tls, const char* host, int port,
                             std::chrono::milliseconds limit)
{
    if (!tls) {
        auto connected = tcp_connect(host, port, limit);
        if (!connected) {
            return fail(std::move(connected).error());
        }
        amqp_tcp_socket_set_sockfd(socket, *connected);
        return {};
    }
    const auto deadline = ConnectClock::now() + limit;
    if (auto found = resolve(host, port, deadline, limit); !found) {
        return fail(std::move(found).error());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnectClock::now());
    timeval left_tv = to_timeval(std::max(left, std::chrono::milliseconds(1)));
    errno = 0;
    const int opened = amqp_socket_open_noblock(socket, host, port, &left_tv);
    const int error = errno;
    if (opened == AMQP_STATUS_OK) {
        return {};
    }
    if (opened == AMQP_STATUS_TIMEOUT) {
        return fail(AmqpError(fmt::format("{} after {}", system_error_text(ETIMEDOUT), limit_text(limit))));
    }
    if (opened == AMQP_STATUS_SOCKET_ERROR) {
        if (says_why(error)) {
            return fail(AmqpError(system_error_text(error)));
        }
        // The client's wait for the connect kept the reason to itself: a connect of our own
        // learns it.
        auto probe = tcp_connect(host, port, std::chrono::milliseconds(1000));
        if (!probe) {
            return fail(std::move(probe).error());
        }
        ::close(*probe);
    }
    return fail(AmqpError(amqp_error_string2(opened)));
}

} // namespace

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
    // The client's own reading lets a sign through ("+4300" reached 4300, with the password)
    // and tries port 0, and says of every other bad port only that the URL is not valid. A
    // port that is not one is refused here, naming the fault, before any connect, at start-up
    // and on every reconnect alike.
    if (const std::optional<std::string_view> port_text = authority_port(url)) {
        if (const PortReading port = read_port(*port_text); port.fault != PortFault::none) {
            return fail(AmqpError(fmt::format("invalid port ({}) in the broker URL {}",
                                              port_fault_text(port.fault), masked_url(url))));
        }
    }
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
        return fail(AmqpError("the broker URL is not a valid AMQP URL"));
    }

    conn_ = amqp_new_connection();
    if (conn_ == nullptr) {
        return fail(AmqpError("the client could not allocate a connection"));
    }
    amqp_socket_t* socket = nullptr;
    tls_ = info.ssl != 0;
    if (tls_) {
        socket = amqp_ssl_socket_new(conn_);
        if (socket == nullptr) {
            return fail(AmqpError("the client could not create a TLS socket"));
        }
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
        if (context == nullptr || SSL_CTX_set_default_verify_paths(context) != 1) {
            return fail(AmqpError("could not load the system's trusted root certificates"));
        }
    } else {
        socket = amqp_tcp_socket_new(conn_);
        if (socket == nullptr) {
            return fail(AmqpError("the client could not create a socket"));
        }
    }

    timeval connect_timeout = to_timeval(limits_.connect_timeout);
    amqp_set_handshake_timeout(conn_, &connect_timeout);
    if (auto opened = open_socket(socket, tls_, info.host, info.port, limits_.connect_timeout); !opened) {
        return fail(AmqpError(
            fmt::format("could not connect to {}:{}: {}", info.host, info.port, opened.error().message())));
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
        return fail(AmqpError("login refused by the broker"));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return fail(AmqpError(fmt::format("login failed: {}", status_text(login.library_error))));
    default: return fail(AmqpError("login failed: no reply from the broker"));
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
        return fail(AmqpError(fmt::format("the connection is closed ({})", death_reason_)));
    }
    amqp_channel_t number = 0;
    for (int candidate = 1; candidate <= channel_max_; ++candidate) {
        if (channels_.find(static_cast<amqp_channel_t>(candidate)) == channels_.end()) {
            number = static_cast<amqp_channel_t>(candidate);
            break;
        }
    }
    if (number == 0) {
        return fail(
            AmqpError(fmt::format("all {} channel numbers of the connection are in use", channel_max_)));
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
        return fail(AmqpError(fmt::format("the connection is closed ({})", death_reason_)));
    }
    const auto found = channels_.find(ref.number);
    if (found == channels_.end() || found->second.open != ref.open || !ref.open->load()) {
        return fail(AmqpError("the channel is not open"));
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
        return fail(AmqpError(death_reason_));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        // A timeout or a socket failure leaves the client out of step with the broker.
        const std::string text = status_text(reply.library_error);
        die(text);
        return fail(AmqpError(text));
    }
    default: die("the client got no reply from the broker"); return fail(AmqpError(death_reason_));
    }
}

AmqpResult<void> Io::check_status(int status)
{
    if (status == AMQP_STATUS_OK) {
        return {};
    }
    const std::string text = status_text(status);
    die(text);
    return fail(AmqpError(text));
}

void Io::set_sink(amqp_channel_t channel, std::shared_ptr<ConsumerSink> sink)
{
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        hand_to(sink, ConsumerSink::Item(fail(AmqpError("the channel is not open"))));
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
        errno = 0;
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
        errno = 0;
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
    errno = 0;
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
            hand_to(entry.sink, ConsumerSink::Item(fail(AmqpError(reason))));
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

} // namespace quorvalin_common::detail
