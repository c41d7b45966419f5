// Throughput of the QUIC alert session on its own: the C++ peer of quic_flood_peer.cpp sends
// N alert rows, one per stream, as fast as the consumer lets it; the consumer parses them and
// hands them into the feed channel, which this program drains. Prints messages per second, the
// consumer's CPU time and peak memory.
//
//   bench_quic_feed [N] [--messages FILE]        (default 100000)
//
// FILE holds the peer's messages as bench/quic_flood_peer.cpp reads them (BEGIN, ENDMK, then the
// rows it cycles through): bench/feeds.sh gives it the messages it sends the program, so that the
// consumer alone is measured on the same rows. Without it, the rows are the short ones below.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "pelloran_core/quic_consumer.hpp"
#include "quic_peer.hpp"

namespace asio = boost::asio;
using namespace pelloran_core;

namespace {

std::string row(const std::string& symbol)
{
    return R"({"type":"Alert","data":{"timestamp":"2024-01-02T14:30:00Z","symbol":")" + symbol +
           R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break","price":12.5,)"
           R"("move_amount":0.5,"move_percent":4.17,"volume":150000,"volume_display":"150K","volume_ratio":3.2,)"
           R"("tier":"A","tier_display":"A","details":"Lvl: $12.00","recommendation":"TAKE",)"
           R"("confidence_score":0.82,"reasoning":["volume surge","clean break"]}})";
}

} // namespace

int main(int argc, char** argv)
{
    int count = 100000;
    std::string messages_file;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--messages" && i + 1 < argc) {
            messages_file = argv[++i];
        } else {
            count = std::atoi(argv[i]);
        }
    }
    pelloran_core::testing::trust_test_ca();
    // BEGIN, ENDMK, then the rows the peer cycles through.
    pelloran_core::testing::FloodPeerOptions peer_options;
    if (messages_file.empty()) {
        peer_options.messages = {row("BEGIN"), row("ENDMK")};
        for (int i = 0; i < 16; ++i) {
            std::string symbol = "S";
            symbol += std::to_string(i);
            peer_options.messages.push_back(row(symbol));
        }
    } else {
        std::ifstream in(messages_file);
        peer_options.messages.clear();
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                peer_options.messages.push_back(line);
            }
        }
        if (peer_options.messages.size() < 3) {
            std::fprintf(stderr, "bench_quic_feed: %s needs BEGIN, ENDMK and a row\n", messages_file.c_str());
            return 2;
        }
    }
    peer_options.count = count;
    pelloran_core::testing::FloodPeer peer(peer_options);
    // Every message the peer sends is a row: BEGIN, the count, ENDMK.
    const int total = count + 2;

    // The threads as the program has them: the consumer alone on a context of its own (the
    // program's consumer worker), the drain on another (the program's main loop), taking the
    // events where they lie in batches as the main loop does. The drain never parks a waiter,
    // which the consumer would have to wake for nearly every event (the drain is far faster
    // than the consumer, and the wake is paid on the consumer's thread), and it does not spin
    // on the queue either, which makes the consumer fight for the queue's lock: it looks again
    // after a short sleep, and the queue's room covers many such sleeps. So the figure is the
    // consumer's own speed, which the program, whose main thread has real work, can only
    // approach. (A pool of two threads also let the consumer's handlers move between threads.)
    asio::io_context consumer_context(1);
    asio::io_context drain_context(1);
    auto [feed_tx, feed_rx] = make_feed_channel();
    auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
    auto task = asio::co_spawn(
        consumer_context,
        quic_consumer_task(QuicConsumer("quic://127.0.0.1:" + std::to_string(peer.port()), "bench"),
                           std::move(feed_tx), std::move(shutdown_rx)),
        asio::use_future);
    double consumer_cpu = 0;
    std::thread consumer_thread([&consumer_context, &consumer_cpu] {
        consumer_context.run();
        timespec used{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
        consumer_cpu = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    });
    // clang 14 cannot capture a structured binding.
    auto& receiver = feed_rx;
    auto drained = asio::co_spawn(
        drain_context,
        [&receiver, total]() -> asio::awaitable<double> {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer look_again(executor);
            // The main loop's batch size.
            constexpr std::size_t batch = 32;
            std::vector<FeedEvent> events;
            events.reserve(batch);
            std::chrono::steady_clock::time_point first;
            // A consumer that fails never ends the drain on its own: bounded, as every loop here.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            int rows = 0;
            while (rows < total) {
                events.clear();
                if (receiver.receive_batch(events, batch) == 0) {
                    if (receiver.drained() || std::chrono::steady_clock::now() > give_up) {
                        break;
                    }
                    look_again.expires_after(std::chrono::microseconds(200));
                    auto slept = look_again.async_wait(asio::use_awaitable);
                    co_await std::move(slept);
                    continue;
                }
                for (const FeedEvent& event : events) {
                    if (std::holds_alternative<FeedEvent::Row>(event.value) && rows++ == 0) {
                        first = std::chrono::steady_clock::now();
                    }
                }
            }
            events.clear();
            receiver.end_batch();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
            co_return rows == total ? (total - 1) / seconds : 0.0;
        },
        asio::use_future);
    drain_context.run();
    const double rate = drained.get();
    shutdown_tx.request_stop();
    task.wait();
    consumer_thread.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The consumer's own thread: the peer runs in its own process, and the drain's thread spins.
    std::printf(
        "quic consumer: %d messages, %.0f messages/s, %.2f s CPU (the consumer's thread; %.1f us a message), "
        "peak memory %.1f MB\n",
        count, rate, consumer_cpu, count > 0 ? consumer_cpu * 1e6 / count : 0.0,
        static_cast<double>(usage.ru_maxrss) / 1024.0);
    return rate > 0 ? 0 : 1;
}
