// A WebSocket host lookup that is still owed when the program's runtime goes: the runtime may
// end under it (the program exits on a failure of its own, not through the consumer's stop),
// and the resolver's thread, which nobody waits for, answers afterwards. Its answer must then
// reach nothing of the runtime that is gone.

#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "own_network.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "pelloran_core/ws_consumer.hpp"

namespace pelloran_core {
namespace {

using namespace std::chrono_literals;

// A context whose suspended work can be destroyed while it still exists, as the program's
// worker pool ends its own.
struct Runtime : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
};

// In a child with a network and a mount namespace of its own whose resolver hears every
// question and answers none, for 1 s (then the lookup fails): the runtime is stopped and
// destroyed as the program's worker pool does it, with the lookup under way, and the child lives
// on past the resolver's answer. 0 when it got there, 77 when no namespace can be made; a
// runtime that the answer still reaches is a use after free, which the sanitizers end the child
// on.
int runtime_ends_under_a_lookup(const char* resolv_conf)
{
    if (!pelloran_test::enter_own_network_with_a_silent_resolver(resolv_conf)) {
        return 77;
    }
    // Outlives the runtime, as the program's consumer does.
    const WsConsumer consumer("ws://alerts.example.invalid:4300/alerts");
    auto context = std::make_unique<Runtime>(1);
    auto guard = boost::asio::make_work_guard(*context);
    auto feed = std::make_optional(make_feed_channel());
    auto shutdown = std::make_optional(make_shutdown_signal());
    boost::asio::co_spawn(*context, consumer.run(std::move(feed->first), std::move(shutdown->second)),
                          boost::asio::detached);
    std::thread worker([&context] { context->run(); });
    // The consumer logs and looks the host up at once; the resolver takes a second to give up.
    std::this_thread::sleep_for(300ms);
    guard.reset();
    context->stop();
    worker.join();
    // The program's own ends of the channels go with its main task, before the runtime, and with
    // no worker running any more the lookup stays owed.
    feed.reset();
    shutdown.reset();
    context->shutdown();
    context.reset();
    // The resolver's answer comes now, to a runtime that is gone.
    std::this_thread::sleep_for(1500ms);
    return 0;
}

TEST(WsHostLookup, AnAnswerAfterTheRuntimeHasGoneReachesNothingOfIt)
{
    const pelloran_test::ResolverFolder resolver("timeout:1 attempts:1");
    ASSERT_TRUE(resolver.made());
    const std::string conf = resolver.conf_path();
    const pelloran_test::ChildEnd child = pelloran_test::run_in_child(
        [&] { return runtime_ends_under_a_lookup(conf.c_str()); }, std::chrono::milliseconds(10000));
    ASSERT_TRUE(child.ended) << "the child hung";
    ASSERT_TRUE(child.exited()) << "the child was ended by signal " << WTERMSIG(child.status);
    if (child.exit_code() == 77) {
        GTEST_SKIP() << "no private network and mount namespace here";
    }
    EXPECT_EQ(child.exit_code(), 0);
}

} // namespace
} // namespace pelloran_core
