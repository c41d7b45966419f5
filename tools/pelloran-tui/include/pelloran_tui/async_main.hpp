#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/alert_consumer.hpp"
#include "pelloran_tui/args.hpp"
#include "pelloran_tui/log_file.hpp"
#include "pelloran_tui/worker_pool.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_tui {

struct StartOptions {
    std::string log_path{log_file::default_path};
    // How much feed content the log takes (tests make the size cap small).
    quorvalin_common::log::FeedLimits log_limits{};
    // The broker consumer's waits (tests make the binding check frequent).
    pelloran_core::AlertConsumerOptions broker_timing{};
};

// The program from the parsed command line to "Pelloran stopped": start-up, main loop,
// shutdown. The consumer and the interrupt watcher run on worker threads; everything else on
// the calling coroutine's executor. Fails only at start-up.
boost::asio::awaitable<quorvalin_common::Result<void>> async_main(Args args, StartOptions options,
                                                                  WorkerPool& workers);

// The process entry: builds the runtime (a pool of worker threads), runs async_main on it and
// turns its outcome into the exit status: 0, 1 after a start-up error (reported on standard
// error), 101 when the runtime cannot be built or the program fails unexpectedly.
int run_program(int argc, char** argv, StartOptions options = {});

} // namespace pelloran_tui
