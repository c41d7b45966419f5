#!/usr/bin/python3
"""Runs pelloran in a pseudo-terminal whose output is drained as fast as it comes, against a
feed that sends a row with the symbol BEGIN, then the rows under test, then a row with the
symbol ENDMK. Prints one line of figures: rows per second between the two markers, the
program's CPU time and peak memory (from wait4), the frames drawn between the markers and the
share of that time the pty's reader found nothing to read, the threads that used the most CPU, what each of
the busiest spent per row between the markers (CPU time, and how often it went to sleep), and
while idle afterwards its CPU share, its number of threads and their wake-ups per second. With
--mark SYMBOL (repeatable) it also gives the program's memory (resident set) at the moment a row
with that symbol first reaches the screen.

With --sample FILE it keeps what the program drew after BEGIN (its first megabyte) in FILE, for
the ceiling of bench/pty_drain to replay. The pty is read by READER (bench/pty_drain) until ENDMK.

Usage: feed_run.py --bin PELLORAN --reader READER --rows N [--idle-seconds S] [--mark SYMBOL]...
                   [--sample FILE] -- PELLORAN-ARGS...
"""

import argparse
import fcntl
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import time

# The idle phase's reads stay below glibc's mmap threshold: a 1 MB read buffer was mapped and
# unmapped for every read.
READ_SIZE = 1 << 16


def task_ids(pid):
    try:
        return sorted(int(t) for t in os.listdir("/proc/%d/task" % pid))
    except OSError:
        return []


def task_cpu(pid, tid):
    """The thread's name and its CPU time in seconds (user + system)."""
    try:
        with open("/proc/%d/task/%d/stat" % (pid, tid)) as f:
            text = f.read()
    except OSError:
        return None, 0.0
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text.rsplit(")", 1)[1].split()
    return name, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def task_switches(pid, tid):
    """Voluntary context switches of one thread: every time it went to sleep, so at idle the
    number of its wake-ups. Involuntary ones are left out: they count how often a busy machine
    put the thread aside, not what the program asked for."""
    total = 0
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def busiest_threads(pid, count=3):
    """The threads that used the most CPU so far, as 'name s' texts."""
    used = [task_cpu(pid, tid) for tid in task_ids(pid)]
    used = sorted((u for u in used if u[0] is not None), key=lambda u: -u[1])[:count]
    return ", ".join("%s %.2f s" % (name, cpu) for name, cpu in used)


def thread_snapshot(pid):
    """Each thread's name, CPU time and voluntary switches, by thread id. The main thread (whose id
    is the process's) is named "main": others may carry the program's name too."""
    snapshot = {}
    for tid in task_ids(pid):
        name, cpu = task_cpu(pid, tid)
        if name is not None:
            snapshot[tid] = ("main" if tid == pid else name, cpu, task_switches(pid, tid))
    return snapshot


def per_row(before, after, rows, count=3):
    """What each of the busiest threads spent per row between two snapshots: its CPU time and how
    often it went to sleep, as 'name N us, M sleeps' texts. A thread that sleeps about once per
    row waits on the other side of the feed channel for every row."""
    spent = []
    for tid, (name, cpu, switches) in after.items():
        _, cpu0, switches0 = before.get(tid, (name, 0.0, 0))
        spent.append((name, cpu - cpu0, switches - switches0))
    spent = sorted(spent, key=lambda s: -s[1])[:count]
    return ", ".join("%s %.1f us, %.2f sleeps" % (name, cpu / rows * 1e6, sleeps / rows)
                     for name, cpu, sleeps in spent)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--idle-seconds", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("--label", default="feed")
    parser.add_argument("--mark", action="append", default=[])
    parser.add_argument("--sample")
    parser.add_argument("--reader", required=True)
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    args = opts.args[1:] if opts.args[:1] == ["--"] else opts.args

    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 140, 0, 0))
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1):
            os.dup2(slave, fd)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(master)
        env = dict(os.environ, TZ="UTC", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        os.execve(opts.bin, [opts.bin] + args, env)
    os.close(slave)

    # The pty is read by bench/pty_drain, as its ceiling is: a reader in Python that looked for
    # the markers and counted the frames in every chunk was slower than the program.
    reader_args = [opts.reader, "read", "--fd", str(master), "--pid", str(pid),
                   "--timeout", str(opts.timeout)]
    for m in opts.mark:
        reader_args += ["--mark", m]
    if opts.sample:
        reader_args += ["--sample", opts.sample]
    reader = subprocess.Popen(reader_args, pass_fds=(master,), stdout=subprocess.PIPE, text=True)
    marks = {m: None for m in opts.mark}
    total = 0
    seconds = None
    # Frames drawn between the markers, each ending in the table's bottom border: a row the
    # program drew a frame for counts once, a frame a newer one replaced (a terminal that did
    # not take it in time) not at all.
    frames = 0
    # The share of the time between the markers the reader found nothing to read: a program
    # that keeps the terminal full leaves it no time to wait.
    waited_share = 0.0
    at_begin = at_end = None
    for line in reader.stdout:
        word, *values = line.split()
        if word == "begin":
            at_begin = thread_snapshot(pid)
        elif word == "mark":
            marks[values[0]] = float(values[1])
        elif word == "end":
            at_end = thread_snapshot(pid)
            seconds, frames, total, waited_share = (float(values[0]), int(values[1]), int(values[2]),
                                                    float(values[3]))
        elif word == "eof":
            total = int(values[0])
    reader.wait()

    threads_cpu = busiest_threads(pid) if at_end is not None else ""
    idle_share = None
    idle_threads = idle_wakeups = None
    idle_by_thread = ""
    if at_end is not None and opts.idle_seconds > 0:
        def cpu_ticks():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime
        # Let the last redraws settle, then measure while only the refresh ticks run.
        settle = time.monotonic() + 1.0
        while time.monotonic() < settle:
            if select.select([master], [], [], 0.1)[0]:
                os.read(master, READ_SIZE)
        s0 = {t: task_switches(pid, t) for t in task_ids(pid)}
        t0, c0 = time.monotonic(), cpu_ticks()
        stop = t0 + opts.idle_seconds
        while time.monotonic() < stop:
            if select.select([master], [], [], 0.2)[0]:
                os.read(master, READ_SIZE)
        t1, c1 = time.monotonic(), cpu_ticks()
        idle_share = (c1 - c0) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100.0
        # Per thread, so that an idle figure says which thread wakes: "worker-0 1.0/s, ...".
        per_thread = []
        for t in task_ids(pid):
            name = task_cpu(pid, t)[0]
            per_thread.append((name, (task_switches(pid, t) - s0.get(t, 0)) / (t1 - t0)))
        idle_threads = len(per_thread)
        idle_wakeups = sum(w for _, w in per_thread)
        idle_by_thread = ", ".join("%s %.1f/s" % (n, w) for n, w in per_thread)

    os.write(master, b"q")
    status = None
    rusage = None
    stop = time.monotonic() + 20
    while time.monotonic() < stop:
        if select.select([master], [], [], 0.1)[0]:
            try:
                os.read(master, READ_SIZE)
            except OSError:
                pass
        done, status, rusage = os.wait4(pid, os.WNOHANG)
        if done:
            break
    else:
        os.kill(pid, signal.SIGKILL)
        _, status, rusage = os.wait4(pid, 0)
    os.close(master)

    if at_begin is None or at_end is None:
        print("%s: the end marker never reached the screen (%d bytes seen)" % (opts.label, total))
        return 1
    at_marks = "".join("; RSS at %s %s" % (m, "%.1f MB" % v if v is not None else "never seen")
                       for m, v in marks.items())
    idle = ""
    if idle_share is not None:
        idle = "; idle CPU %.2f%% over %.0f s, %d threads, %.1f wake-ups/s (%s)" % (
            idle_share, opts.idle_seconds, idle_threads, idle_wakeups, idle_by_thread)
    print("%s: %d rows in %.2f s = %.0f rows/s; CPU %.2f s user + %.2f s system; peak RSS %.1f MB%s; "
          "%.1f MB drawn (%d bytes a row; %d frames of %d bytes); the pty's reader waited %.0f %% of the run; busiest threads %s; per row %s%s; exit %d" % (
              opts.label, opts.rows, seconds, opts.rows / seconds, rusage.ru_utime, rusage.ru_stime,
              rusage.ru_maxrss / 1024.0, at_marks, total / 1e6, total // opts.rows, frames,
              total // max(frames, 1), 100.0 * waited_share, threads_cpu,
              per_row(at_begin, at_end, opts.rows), idle, os.waitstatus_to_exitcode(status)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
