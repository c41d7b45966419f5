#include "pelloran_tui/async_main.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pelloran_core/channel.hpp"
#include "pelloran_core/config.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "pelloran_tui/alert_display.hpp"
#include "pelloran_tui/args.hpp"
#include "pelloran_tui/connection_choice.hpp"
#include "pelloran_tui/consumer_start.hpp"
#include "pelloran_tui/ctrl_c_task.hpp"
#include "pelloran_tui/error_report.hpp"
#include "pelloran_tui/job_control.hpp"
#include "pelloran_tui/key_reader.hpp"
#include "pelloran_tui/main_loop.hpp"
#include "pelloran_tui/redraw_interval.hpp"
#include "pelloran_tui/terminal.hpp"
#include "pelloran_tui/terminal_writer.hpp"
#include "pelloran_tui/worker_pool.hpp"
#include "quorvalin_common/url_query.hpp"

namespace pelloran_tui {

namespace {

using quorvalin_common::Result;

// Keys a stalled main loop has not taken yet; beyond this a key is dropped, not queued.
constexpr std::size_t key_capacity = 256;

// The worker threads and what runs on each: the consumer task with everything it starts, and
// the interrupt watcher. A thread per processor would leave the rest idle for the whole run.
constexpr std::size_t consumer_worker = 0;
constexpr std::size_t interrupt_worker = 1;
constexpr unsigned workers_used = 2;

// The banner, the legend, the closing line and the error report: a terminal that does not read
// holds each of them for a while at most.
void write_stderr(std::string_view text)
{
    (void)write_until(STDERR_FILENO, text, std::chrono::steady_clock::now() + stalled_output_limit);
}

// Waits for the consumer task to end while taking and dropping whatever it still hands over,
// so a consumer blocked on a full feed channel cannot hold up the stop.
boost::asio::awaitable<void> wait_for_consumer(ConsumerTask& consumer, FeedReceiver& feed_rx)
{
    bool feed_open = true;
    for (;;) {
        if (!feed_open) {
            (void)co_await consumer.ended.receive();
            co_return;
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        auto first_of_two =
            boost::asio::experimental::make_parallel_group(
                consumer.ended.async_receive(boost::asio::bind_executor(executor, boost::asio::deferred)),
                feed_rx.async_receive(boost::asio::bind_executor(executor, boost::asio::deferred)))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        auto [order, ended_error, ended_item, feed_error, feed_item] = co_await std::move(first_of_two);
        (void)order;
        (void)ended_item;
        if (!ended_error) {
            co_return;
        }
        if (!feed_error && !feed_item) {
            feed_open = false;
        }
    }
}

} // namespace

boost::asio::awaitable<Result<void>> async_main(Args args, StartOptions options, WorkerPool& workers)
{
    const auto executor = co_await boost::asio::this_coro::executor;

    auto loaded = pelloran_core::load_config(args.config);
    if (!loaded) {
        co_return quorvalin_common::fail(
            std::move(loaded).error().context("Failed to load config from " + args.config));
    }
    pelloran_core::Config config = std::move(*loaded);
    const std::string config_path = args.config;
    ResolvedConnection connection = apply_args(config, std::move(args));

    log_file::install(options.log_path, log_file::colour_from_environment(), options.log_limits);

    if (connection.websocket_url && connection.api_key) {
        connection.websocket_url =
            quorvalin_common::with_api_key(*connection.websocket_url, *connection.api_key);
    }
    const FeedKind feed = choose_feed(connection);

    write_stderr("Starting Pelloran\nConfig: " + config_path + "\n" +
                 connection_line(feed, connection, config.rabbitmq) + "\n\n");

    // Before the display reads the size for the first time: no change can go unnoticed.
    terminal::install_change_handlers();
    // The display's frames go out as the terminal takes them: one that stops reading holds
    // the frames, not the main loop.
    TerminalWriter screen(executor, STDOUT_FILENO);
    DisplayOutput output = standard_display_output();
    output.out = [&screen](std::string_view bytes) { screen.write(bytes); };
    output.err = write_stderr;
    output.busy = [&screen] { return screen.backed_up(); };
    AlertDisplay display(config, std::move(output));
    screen.on_room([&display] { display.output_ready(); });
    display.print_legend();

    auto [feed_tx, feed_rx] = pelloran_core::make_feed_channel();
    auto [shutdown_tx, shutdown_rx] = pelloran_core::make_shutdown_signal(false);

    boost::asio::co_spawn(workers.executor(interrupt_worker), ctrl_c_task(shutdown_tx),
                          boost::asio::detached);

    auto starting = start_consumer(workers.executor(consumer_worker), feed, connection, config,
                                   std::move(feed_tx), std::move(shutdown_rx), options.broker_timing);
    auto started = co_await std::move(starting);
    if (!started) {
        co_return quorvalin_common::fail(std::move(started).error());
    }
    ConsumerTask consumer = std::move(*started);

    terminal::install_restore_handlers();
    if (auto raw = terminal::enable_raw_mode(); !raw) {
        co_return quorvalin_common::fail(std::move(raw).error().context("Failed to enable raw mode"));
    }

    auto [key_tx, key_rx] = pelloran_core::make_channel<KeyEvent>(key_capacity);
    KeyReader keys(terminal::input_fd(), [tx = key_tx](const KeyEvent& key) mutable {
        KeyEvent copy = key;
        (void)tx.try_send(copy);
    });

    JobControl job_control(executor, display, screen, keys);
    RedrawInterval interval(executor, redraw_period(config.display.update_interval_ms));

    (void)co_await main_loop(display, feed_rx, key_rx, interval, shutdown_tx);

    co_await wait_for_consumer(consumer, feed_rx);
    terminal::disable_raw_mode();
    // The closing texts wait for a terminal that does not read 2 s at most; then the program
    // ends without them.
    const auto closing_deadline = std::chrono::steady_clock::now() + stalled_output_limit;
    display.clear();
    (void)screen.drain_until(closing_deadline);
    (void)write_until(STDERR_FILENO, "\nPelloran stopped\n", closing_deadline);
    keys.stop();
    if (*consumer.failure) {
        co_return quorvalin_common::fail(std::move(**consumer.failure));
    }
    co_return Result<void>{};
}

int run_program(int argc, char** argv, StartOptions options)
{
    // Nothing may reach the terminal through the logger before the log file decides.
    log_file::install_silent();
    // The one place SIGPIPE is set, before any thread exists: a write to a closed socket, pipe or
    // terminal is an error its writer sees (the feeds, the terminal writer, the closing texts),
    // never the death of the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The command line first, on this thread: help, version and usage errors end the process
    // before any worker thread exists.
    Args args = parse_args(argc, argv);

    std::optional<WorkerPool> runtime;
    try {
        // No more threads than processors, as a runtime of one thread per processor would have.
        const unsigned processors = std::thread::hardware_concurrency();
        runtime.emplace(processors != 0 && processors < workers_used ? processors : workers_used);
    } catch (const std::exception& e) {
        runtime.reset();
        write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
        return 101;
    }

    // async_main runs on this thread, on a context of its own: the display, the redraw timer
    // and the keys are used here only, and a hand-over from a consumer wakes just this thread.
    std::optional<Result<void>> outcome;
    std::string crash;
    boost::asio::io_context main_context(1);
    try {
        boost::asio::co_spawn(main_context, async_main(std::move(args), std::move(options), *runtime),
                              [&outcome, &crash](std::exception_ptr failure, Result<void> result) {
                                  if (failure) {
                                      try {
                                          std::rethrow_exception(failure);
                                      } catch (const std::exception& e) {
                                          crash = e.what();
                                      } catch (...) {
                                          crash = "unknown exception";
                                      }
                                      return;
                                  }
                                  outcome.emplace(std::move(result));
                              });
        main_context.run();
    } catch (const std::exception& e) {
        crash = e.what();
    }

    // Releasing the runtime drops the tasks still running (the interrupt watcher, a consumer
    // left behind by a failed start-up); nothing runs on the main context any more by then.
    runtime.reset();
    terminal::disable_raw_mode();

    if (!outcome) {
        write_stderr("Error: unexpected failure: " + crash + "\n");
        return 101;
    }
    if (!outcome->ok()) {
        write_stderr(error_report(outcome->error()));
        return 1;
    }
    return 0;
}

} // namespace pelloran_tui
