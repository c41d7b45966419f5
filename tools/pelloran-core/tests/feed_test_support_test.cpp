#include "feed_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace pelloran_core::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An event sent just as the wait's limit ends is taken or left queued, never lost between the
// two: the sends are spread around the limit so that some land in the moment it ends.
TEST(FeedTestKit, AnEventSentAsTheLimitEndsIsTakenOrLeftQueued)
{
    asio::thread_pool pool(1);
    int lost = 0;
    for (int i = 0; i < 400; ++i) {
        auto [tx, rx] = make_feed_channel();
        auto& sender_end = tx;
        std::thread sender([&sender_end, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(800 + (i % 40) * 10));
            FeedEvent event(FeedEvent::Connected{});
            (void)sender_end.try_send(event);
        });
        const NextEvent next = asio::co_spawn(pool, next_event_within(rx, 1ms), asio::use_future).get();
        sender.join();
        if (!next.event && rx.size() == 0) {
            ++lost;
        }
    }
    pool.join();
    EXPECT_EQ(lost, 0);
}

} // namespace
} // namespace pelloran_core::testing
