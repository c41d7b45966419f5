#include "ws_silence_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pelloran_core::ws_session {
namespace {

using namespace std::chrono_literals;

// Time as the tests say it: seconds since the session connected.
struct FakeClock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<FakeClock>;
    static constexpr bool is_steady = true;
};
using Watch = SilenceWatch<FakeClock>;
using Step = Watch::Step;

FakeClock::time_point at(std::chrono::milliseconds t)
{
    return FakeClock::time_point(t);
}

// The program's limits: a ping after 30 s of silence, the end after 60 s.
Watch started_at(FakeClock::time_point now)
{
    Watch watch(30s);
    EXPECT_EQ(watch.wait_for_server(now), now + 30s);
    return watch;
}

TEST(WsSilenceWatch, ASilentServerIsPingedAfter30sAndGivenUpAfter60s)
{
    Watch watch = started_at(at(0s));
    const auto ping = watch.check(at(30s), at(0s), false);
    EXPECT_EQ(ping.step, Step::ping);
    EXPECT_EQ(ping.next, at(60s));
    // Still nothing, the ping long written.
    EXPECT_EQ(watch.check(at(60s), at(0s), false).step, Step::give_up);
    EXPECT_EQ(watch.why(), "no data from the server for 60 s");
}

TEST(WsSilenceWatch, AnySignOfLifeMovesTheWatchOn)
{
    Watch watch = started_at(at(0s));
    // Data 20 s in: the ping is due 30 s after it, not before.
    const auto later = watch.check(at(30s), at(20s), false);
    EXPECT_EQ(later.step, Step::look_again);
    EXPECT_EQ(later.next, at(50s));
    const auto ping = watch.check(at(50s), at(20s), false);
    EXPECT_EQ(ping.step, Step::ping);
    EXPECT_EQ(ping.next, at(80s));
    // The pong 1 s after the ping: the silence starts again from there, with a ping of its own.
    const auto after_pong = watch.check(at(80s), at(51s), false);
    EXPECT_EQ(after_pong.step, Step::look_again);
    EXPECT_EQ(after_pong.next, at(81s));
    EXPECT_EQ(watch.check(at(81s), at(51s), false).step, Step::ping);
}

TEST(WsSilenceWatch, OnePingPerSilenceAndNoneWhileOneIsBeingWritten)
{
    Watch watch = started_at(at(0s));
    EXPECT_EQ(watch.check(at(30s), at(0s), true).step, Step::look_again)
        << "the last ping is still going out";
    EXPECT_EQ(watch.check(at(40s), at(0s), false).step, Step::ping);
    EXPECT_EQ(watch.check(at(50s), at(0s), false).step, Step::look_again) << "the same silence";
    EXPECT_EQ(watch.check(at(60s), at(0s), true).step, Step::give_up);
}

TEST(WsSilenceWatch, RestsWhileTheFeedChannelIsFull)
{
    Watch watch = started_at(at(0s));
    watch.wait_for_main_loop();
    EXPECT_EQ(watch.check(at(30s), at(0s), false).step, Step::rest);
    // 100 s of back-pressure later the session reads again: the watch starts afresh from then.
    EXPECT_EQ(watch.wait_for_server(at(130s)), at(160s));
    const auto ping = watch.check(at(160s), at(0s), false);
    EXPECT_EQ(ping.step, Step::ping);
    EXPECT_EQ(ping.next, at(190s));
    // A watch already running is not started twice.
    EXPECT_FALSE(watch.wait_for_server(at(161s)).has_value());
}

TEST(WsSilenceWatch, APongThatCannotBeWrittenFor60sGivesUp)
{
    Watch watch = started_at(at(0s));
    watch.wait_for_pong(at(10s));
    // The server's bytes do not count while the session is stuck writing: only the write's
    // own age does, and no ping is sent behind it.
    const auto later = watch.check(at(30s), at(29s), false);
    EXPECT_EQ(later.step, Step::look_again);
    EXPECT_EQ(later.next, at(70s));
    EXPECT_EQ(watch.check(at(70s), at(69s), false).step, Step::give_up);
    EXPECT_EQ(watch.why(), "the pong could not be written for 60 s");
}

TEST(WsSilenceWatch, AClosedSessionIsNotWatched)
{
    Watch watch = started_at(at(0s));
    watch.close();
    EXPECT_EQ(watch.check(at(90s), at(0s), false).step, Step::rest);
    EXPECT_FALSE(watch.wait_for_server(at(91s)).has_value());
}

TEST(WsSilenceWatch, ShortLimitsAreNamedInMilliseconds)
{
    Watch watch(300ms);
    ASSERT_EQ(watch.wait_for_server(at(0ms)), at(300ms));
    EXPECT_EQ(watch.check(at(600ms), at(0ms), false).step, Step::give_up);
    EXPECT_EQ(watch.why(), "no data from the server for 600 ms");
}

} // namespace
} // namespace pelloran_core::ws_session
