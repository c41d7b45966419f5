#pragma once

// The silence watch of a WebSocket session, for ws_session_impl.hpp and its tests.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace pelloran_core::ws_session {

// "No data from the server for 60 s", in the unit that shows the limit exactly.
inline std::string duration_text(std::chrono::steady_clock::duration d)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// Decides what a quiet connection means. A silent server is sent a protocol ping, and given as
// long again to show any sign of life (every byte counts: pongs and the server's own pings too)
// before the session fails; a text pong that cannot be written for as long fails it too. While
// the session waits for room in the feed channel it reads nothing, pongs included: that is the
// program's own back-pressure, not silence, and the watch rests until the wait is over. The
// session owns the one timer, and sets it only when the watch asks (when it starts again and
// when it goes off), never per message.
//
// Beast's own idle timeout with keep-alive pings cannot serve here: it counts every moment
// without a read as idle, so a full feed channel would end a healthy connection, and it times
// reads only, so a text pong that the server never takes would hold the session for ever.
//
// `Clock` gives the time types only: the session passes its clock's now, tests a fake one's.
template <class Clock = std::chrono::steady_clock>
class SilenceWatch {
public:
    using time_point = typename Clock::time_point;
    using duration = typename Clock::duration;

    enum class Step {
        rest,       // nothing to watch now; the timer stays unset
        look_again, // set the timer for `next`
        ping,       // send a protocol ping, and set the timer for `next`
        give_up,    // the session fails with `why()`
    };
    struct Verdict {
        Step step = Step::rest;
        time_point next{};
    };

    explicit SilenceWatch(duration before_ping) : before_ping_(before_ping) {}

    // Silence for this long, measured from the last sign of life, ends the session.
    duration limit() const { return 2 * before_ping_; }

    // The session waits for the server's next item. When the watch was resting, it starts
    // again: the timer is to be set for the time returned.
    std::optional<time_point> wait_for_server(time_point now)
    {
        waiting_for_ = Waiting::server;
        waiting_since_ = now;
        if (watching_ || closed_) {
            return std::nullopt;
        }
        watching_ = true;
        return now + before_ping_;
    }
    // The session writes a text pong, which a server that reads nothing holds up.
    void wait_for_pong(time_point now)
    {
        waiting_for_ = Waiting::pong;
        waiting_since_ = now;
    }
    // The session waits for room in the feed channel.
    void wait_for_main_loop() { waiting_for_ = Waiting::main_loop; }
    // The session closes: nothing is watched any more.
    void close() { closed_ = true; }

    // The timer went off at `now`. `last_received`: when the server last sent anything at all;
    // `ping_pending`: a ping of the watch's is still being written.
    Verdict check(time_point now, time_point last_received, bool ping_pending)
    {
        if (closed_ || waiting_for_ == Waiting::main_loop) {
            watching_ = false;
            return {};
        }
        const bool reading = waiting_for_ == Waiting::server;
        const time_point since = reading ? std::max(waiting_since_, last_received) : waiting_since_;
        if (now - since >= limit()) {
            gave_up_reading_ = reading;
            return {Step::give_up, {}};
        }
        const bool quiet = reading && now - since >= before_ping_;
        const Verdict verdict{Step::look_again, since + (reading && !quiet ? before_ping_ : limit())};
        if (quiet && pinged_for_ != since && !ping_pending) {
            pinged_for_ = since;
            return {Step::ping, verdict.next};
        }
        return verdict;
    }

    // Why the watch gave up.
    std::string why() const
    {
        return gave_up_reading_ ? fmt::format("no data from the server for {}", duration_text(limit()))
                                : fmt::format("the pong could not be written for {}", duration_text(limit()));
    }

private:
    enum class Waiting { server, pong, main_loop };

    duration before_ping_;
    Waiting waiting_for_ = Waiting::server;
    time_point waiting_since_{};
    bool watching_ = false;
    bool closed_ = false;
    std::optional<time_point> pinged_for_;
    bool gave_up_reading_ = true;
};

} // namespace pelloran_core::ws_session
