// The two ends of the broker row of bench/feeds.sh, on rabbitmq-c alone (127.0.0.1 only):
//
//   amqp_bench_peer consume --port P --queue Q --exchange X --prefetch N [--timeout S]
//       The anchor: what a user gets from a plain consumer, without Pelloran. It declares Q and
//       its dead-letter queue with the arguments Pelloran's consumer gives them (so the broker
//       refuses to go on if they ever differ), binds Q to X, sets the prefetch, consumes and
//       sends one basic.ack per message; the body is only searched for the two markers. Prints
//       "READY" once the broker confirmed the consume, then
//       "anchor: N messages in T s = R messages/s; CPU U s user + S s system", N counting the
//       messages after the BEGIN alert up to the ENDMK alert, as feed_run.py counts rows.
//
//   amqp_bench_peer publish --port P --exchange X --bodies FILE --count N
//                           (--wait-consumer Q | --prefill-queue Q) [--end-again-when-empty yes]
//       The publisher: the first line of FILE (the BEGIN alert), N bodies taken in turn from the
//       lines after the second, then the second line (the ENDMK alert). With --wait-consumer it
//       starts once Q has a consumer (a fanout exchange drops what no queue takes), so that the
//       consumer takes the alerts as they are published; with --prefill-queue it declares Q as
//       the consumer does and fills it before any consumer runs. With --end-again-when-empty it
//       sends the ENDMK alert again once Q holds no waiting message, so that a run whose first
//       end marker outlived the queue's message TTL still ends. The Python publisher of the
//       tests tops out far below what is being measured. Prints "published N in T s = R
//       alerts/s" once the burst is out.
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "amqp_bench_peer: %s\n", what.c_str());
    std::exit(1);
}

std::string reply_text(const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return "ok";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            return std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
        }
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
        }
        return "refused by the broker";
    default: return "no reply";
    }
}

void check(const amqp_rpc_reply_t& reply, const char* step)
{
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        die(std::string(step) + ": " + reply_text(reply));
    }
}

amqp_connection_state_t connect(int port)
{
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (socket == nullptr) {
        die("cannot create a socket");
    }
    if (const int opened = amqp_socket_open(socket, "127.0.0.1", port); opened != AMQP_STATUS_OK) {
        die(std::string("cannot connect: ") + amqp_error_string2(opened));
    }
    check(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(conn, 1);
    check(amqp_get_rpc_reply(conn), "channel.open");
    return conn;
}

amqp_table_entry_t int_entry(const char* key, std::int64_t value)
{
    amqp_table_entry_t entry{};
    entry.key = amqp_cstring_bytes(key);
    entry.value.kind = AMQP_FIELD_KIND_I64;
    entry.value.value.i64 = value;
    return entry;
}

amqp_table_entry_t text_entry(const char* key, const std::string& value)
{
    amqp_table_entry_t entry{};
    entry.key = amqp_cstring_bytes(key);
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = amqp_bytes_t{value.size(), const_cast<char*>(value.data())};
    return entry;
}

amqp_bytes_t bytes_of(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

double cpu_seconds(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

bool has_symbol(const amqp_bytes_t& body, std::string_view symbol)
{
    const std::string needle = "\"symbol\":\"" + std::string(symbol) + "\"";
    const std::string_view text(static_cast<const char*>(body.bytes), body.len);
    return text.find(needle) != std::string_view::npos;
}

// Pelloran's consumer queue: rejected and expired bodies through the default exchange to the
// DLQ, a 5 s message TTL, a 120 s idle expiry; the DLQ keeps them 60 s. Bound to `exchange`.
void declare_consumer_queue(amqp_connection_state_t conn, const std::string& queue,
                            const std::string& exchange)
{
    const std::string dlq = queue + ".dlq";
    const std::string empty;
    amqp_table_entry_t queue_arguments[] = {text_entry("x-dead-letter-exchange", empty),
                                            text_entry("x-dead-letter-routing-key", dlq),
                                            int_entry("x-message-ttl", 5000), int_entry("x-expires", 120000)};
    amqp_table_entry_t dlq_arguments[] = {int_entry("x-message-ttl", 60000), int_entry("x-expires", 120000)};
    amqp_exchange_declare(conn, 1, bytes_of(exchange), amqp_cstring_bytes("fanout"), 0, 1, 0, 0,
                          amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "exchange.declare");
    amqp_queue_declare(conn, 1, bytes_of(dlq), 0, 0, 0, 0, amqp_table_t{2, dlq_arguments});
    check(amqp_get_rpc_reply(conn), "queue.declare of the DLQ");
    amqp_queue_declare(conn, 1, bytes_of(queue), 0, 0, 0, 0, amqp_table_t{4, queue_arguments});
    check(amqp_get_rpc_reply(conn), "queue.declare");
    amqp_queue_bind(conn, 1, bytes_of(queue), bytes_of(exchange), amqp_empty_bytes, amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "queue.bind");
}

int consume(const std::map<std::string, std::string>& options)
{
    const int port = std::stoi(options.at("port"));
    const std::string queue = options.at("queue");
    const std::string exchange = options.at("exchange");
    const int prefetch = std::stoi(options.at("prefetch"));
    const int timeout = options.count("timeout") ? std::stoi(options.at("timeout")) : 60;

    amqp_connection_state_t conn = connect(port);
    declare_consumer_queue(conn, queue, exchange);
    amqp_basic_qos(conn, 1, 0, static_cast<std::uint16_t>(prefetch), 0);
    check(amqp_get_rpc_reply(conn), "basic.qos");
    amqp_basic_consume(conn, 1, bytes_of(queue), amqp_cstring_bytes("bench-anchor"), 0, 0, 0,
                       amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "basic.consume");
    std::printf("READY\n");
    std::fflush(stdout);

    bool begun = false;
    std::uint64_t counted = 0;
    Clock::time_point begin;
    for (;;) {
        amqp_maybe_release_buffers(conn);
        amqp_envelope_t envelope;
        timeval wait{timeout, 0};
        const amqp_rpc_reply_t got = amqp_consume_message(conn, &envelope, &wait, 0);
        if (got.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && got.library_error == AMQP_STATUS_TIMEOUT) {
            die(begun ? "the end marker never came" : "nothing came");
        }
        check(got, "consume");
        const bool is_begin = has_symbol(envelope.message.body, "BEGIN");
        const bool is_end = begun && has_symbol(envelope.message.body, "ENDMK");
        if (begun) {
            ++counted;
        }
        const int acked = amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
        amqp_destroy_envelope(&envelope);
        if (acked != AMQP_STATUS_OK) {
            die(std::string("basic.ack: ") + amqp_error_string2(acked));
        }
        if (is_begin && !begun) {
            begun = true;
            begin = Clock::now();
        }
        if (is_end) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("anchor: %llu messages in %.2f s = %.0f messages/s; CPU %.2f s user + %.2f s system\n",
                static_cast<unsigned long long>(counted), seconds, static_cast<double>(counted) / seconds,
                cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime));
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return 0;
}

// Until `queue` exists and `done` holds for its declare-ok, for at most two minutes.
template <class Done>
void wait_for_queue(amqp_connection_state_t conn, const std::string& queue, Done done, const char* what)
{
    // Each look closes its channel (the broker closes it itself when the queue is missing)
    // before the next one opens it again.
    const amqp_channel_t channel = 2;
    const auto until = Clock::now() + std::chrono::minutes(2);
    while (Clock::now() < until) {
        amqp_channel_open(conn, channel);
        check(amqp_get_rpc_reply(conn), "channel.open");
        const amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(conn, channel, bytes_of(queue), 1, 0, 0, 0, amqp_empty_table);
        const amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            const bool reached = ok != nullptr && done(*ok);
            amqp_channel_close(conn, channel, AMQP_REPLY_SUCCESS);
            if (reached) {
                return;
            }
        } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
                   reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            // Not declared yet: the broker closed the channel; answer before the number is reused.
            amqp_channel_close_ok_t close_ok{};
            amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok);
        } else {
            check(reply, "queue.declare (passive)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    die(std::string(what) + " " + queue + " within 2 minutes");
}

int publish(const std::map<std::string, std::string>& options)
{
    const int port = std::stoi(options.at("port"));
    const std::string exchange = options.at("exchange");
    const long count = std::stol(options.at("count"));
    std::ifstream in(options.at("bodies"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (lines.size() < 3) {
        die("the bodies file needs the BEGIN alert, the ENDMK alert and at least one more");
    }

    amqp_connection_state_t conn = connect(port);
    std::string queue;
    if (options.count("wait-consumer")) {
        queue = options.at("wait-consumer");
        wait_for_queue(
            conn, queue, [](const amqp_queue_declare_ok_t& ok) { return ok.consumer_count > 0; },
            "no consumer on");
    } else if (options.count("prefill-queue")) {
        queue = options.at("prefill-queue");
        declare_consumer_queue(conn, queue, exchange);
    }
    auto send = [&](const std::string& body) {
        const int sent =
            amqp_basic_publish(conn, 1, bytes_of(exchange), amqp_empty_bytes, 0, 0, nullptr, bytes_of(body));
        if (sent != AMQP_STATUS_OK) {
            die(std::string("basic.publish: ") + amqp_error_string2(sent));
        }
    };
    send(lines[0]);
    const auto started = Clock::now();
    const std::size_t samples = lines.size() - 2;
    for (long i = 0; i < count; ++i) {
        send(lines[2 + static_cast<std::size_t>(i) % samples]);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    send(lines[1]);
    // A round trip, so that every publish has reached the broker before the connection closes.
    amqp_exchange_declare(conn, 1, bytes_of(exchange), amqp_cstring_bytes("fanout"), 0, 1, 0, 0,
                          amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "exchange.declare");
    std::printf("published %ld in %.2f s = %.0f alerts/s\n", count, seconds,
                static_cast<double>(count) / seconds);
    std::fflush(stdout);
    if (!queue.empty() && options.count("end-again-when-empty")) {
        wait_for_queue(
            conn, queue, [](const amqp_queue_declare_ok_t& ok) { return ok.message_count == 0; },
            "messages still waiting in");
        send(lines[1]);
        amqp_exchange_declare(conn, 1, bytes_of(exchange), amqp_cstring_bytes("fanout"), 0, 1, 0, 0,
                              amqp_empty_table);
        check(amqp_get_rpc_reply(conn), "exchange.declare");
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        die("usage: amqp_bench_peer consume|publish --option value...");
    }
    const std::string mode = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            die(std::string("unexpected argument ") + argv[i]);
        }
        options[argv[i] + 2] = argv[i + 1];
    }
    try {
        if (mode == "consume") {
            return consume(options);
        }
        if (mode == "publish") {
            return publish(options);
        }
    } catch (const std::exception& e) {
        die(std::string("bad or missing option: ") + e.what());
    }
    die("unknown mode " + mode);
}
