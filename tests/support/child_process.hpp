#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace pelloran_test {

// How a child process that a test ran ended.
struct ChildEnd {
    // False when it was still running at the time limit and was killed.
    bool ended = false;
    // waitpid's status.
    int status = 0;

    bool exited() const { return ended && WIFEXITED(status); }
    int exit_code() const { return WEXITSTATUS(status); }
};

// Runs `body` in a child process of its own (a network or mount namespace it makes stays its
// own) that ends with `body`'s value, without destructors or exit handlers: the child ends the
// moment it has its answer, with whatever it left behind (a lookup on a thread nobody waits
// for, say). Waits for it at most `limit`, then kills it.
template <class Body>
ChildEnd run_in_child(Body body, std::chrono::milliseconds limit)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    ChildEnd end;
    if (pid < 0) {
        return end;
    }
    constexpr auto poll = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < limit && !end.ended; waited += poll) {
        end.ended = ::waitpid(pid, &end.status, WNOHANG) == pid;
        if (!end.ended) {
            std::this_thread::sleep_for(poll);
        }
    }
    if (!end.ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &end.status, 0);
    }
    return end;
}

} // namespace pelloran_test
