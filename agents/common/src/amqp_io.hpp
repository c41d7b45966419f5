#pragma once

// The I/O thread's side of a broker connection: the rabbitmq-c connection itself, its channels
// and consumers, the frames the broker sends between operations.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <amqp.h>

#include "consumer_sink.hpp"
#include "quorvalin_common/amqp_error.hpp"

namespace quorvalin_common::detail {

struct ConnectionLimits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::seconds heartbeat{60};
    // A broker that does not answer a method within this time is taken for dead.
    std::chrono::milliseconds rpc_timeout{30000};
    // The most the owner waits for the connection to close when it lets it go; past it the
    // socket is shut down under whatever the I/O thread is still waiting for.
    std::chrono::milliseconds close_timeout{2000};
};

// The I/O thread's side of a connection. Only code running on that thread touches it.
class Io {
public:
    explicit Io(ConnectionLimits limits) : limits_(limits) {}
    ~Io();
    Io(const Io&) = delete;
    Io& operator=(const Io&) = delete;

    amqp_connection_state_t raw() { return conn_; }
    // Safe to read from any thread.
    bool alive() const { return alive_.load(); }

    // Connects and logs in; on failure the text says why, never with the URL.
    AmqpResult<void> open(const std::string& url);
    AmqpResult<ChannelRef> open_channel();
    // Closes the channel when it is still the one `ref` names and still open.
    void close_channel(const ChannelRef& ref);
    // Fails unless the channel is open on a live connection.
    AmqpResult<void> usable(const ChannelRef& ref) const;
    // Reads the reply of the last synchronous method on `channel`: a refusal of the broker
    // closes the channel (answered with close-ok) or the connection; a library failure is
    // taken for a dead connection, since the client's state can no longer be trusted.
    AmqpResult<void> check_reply(amqp_channel_t channel, amqp_rpc_reply_t reply);
    AmqpResult<void> check_status(int status);
    void set_sink(amqp_channel_t channel, std::shared_ptr<ConsumerSink> sink);
    // Offers what arrived since the last call to the handlers of running dispatches.
    void pump_due();

    // Takes what the broker sent without waiting, reading the socket when `read_socket` says
    // it has data. Returns whether anything arrived.
    bool drain(bool read_socket);
    // Whether the client holds frames or bytes already taken off the socket, which poll cannot
    // see: a method sent while the socket's send buffer is full makes the client read what the
    // broker sent meanwhile, so an acknowledgement can leave deliveries waiting there.
    bool holds_unread() const;
    void send_heartbeat();
    // Marks the connection dead: every channel closed, every consumer told.
    void die(const std::string& reason);
    const std::string& death_reason() const { return death_reason_; }
    // As agreed with the broker at login (the lower of both wishes); zero when off.
    std::chrono::seconds heartbeat() const { return heartbeat_; }
    // Closes an open connection politely, with a short time limit.
    void close();
    // From any thread: ends every wait on the socket at once (both directions shut down; what
    // was already written still goes out, in order). The last resort of a bounded close.
    void force_shutdown() const;

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> open;
        std::shared_ptr<ConsumerSink> sink;
        // We sent channel.close; the number stays taken until the broker's close-ok.
        bool closing = false;
    };

    void handle_frame(const amqp_frame_t& frame);
    // Reads the content (header and body frames) that follows a basic.deliver on `channel` into
    // `delivery`, keeping the body only up to `max_body_bytes`. False when the channel or the
    // connection ended instead (already handled).
    bool read_content(amqp_channel_t channel, std::size_t max_body_bytes, RawDelivery& delivery);
    void channel_closed_by_broker(amqp_channel_t channel, const AmqpError& error);
    // Pushes to a consumer; a running dispatch is given the item by the next pump_due().
    void hand_to(const std::shared_ptr<ConsumerSink>& sink, ConsumerSink::Item item);

    ConnectionLimits limits_;
    amqp_connection_state_t conn_ = nullptr;
    std::atomic<bool> alive_{false};
    std::string death_reason_;
    int channel_max_ = 0;
    bool tls_ = false;
    std::chrono::seconds heartbeat_{0};
    std::map<amqp_channel_t, Entry> channels_;
    std::vector<std::shared_ptr<ConsumerSink>> due_;
    // A second descriptor of the connection's socket, so that force_shutdown() never reaches a
    // descriptor number the client closed and the system gave to something else.
    std::atomic<int> shutdown_fd_{-1};
};

} // namespace quorvalin_common::detail
