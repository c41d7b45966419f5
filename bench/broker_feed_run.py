#!/usr/bin/python3
"""Runs pelloran on the broker feed in a pseudo-terminal whose output is drained as fast as it
comes, while a publisher sends a BEGIN alert, N alerts and an ENDMK alert. Prints one line:
alerts per second from BEGIN on screen to ENDMK on screen (or, when the consumer queue's 5 s
message time-to-live dead-lettered the tail of the burst, to the last output, counting only the
alerts that were not dead-lettered), CPU time and peak memory of the program (from wait4).

Usage: broker_feed_run.py --bin PELLORAN --port AMQP_PORT --broker-dir DIR --alerts N -- ARGS...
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

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
QUEUE = "quorvalin.alerts.evaluated.pelloran-terminal"


def dead_lettered(broker_dir):
    out = subprocess.run([os.path.join(TOP, "tests/peers/rabbitmq-broker"), "ctl", broker_dir,
                          "list_queues", "name", "messages", "-q"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name, _, count = line.partition("\t")
        if name == QUEUE + ".dlq":
            return int(count)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--broker-dir", required=True)
    parser.add_argument("--alerts", type=int, required=True)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=300.0)
    parser.add_argument("args", nargs=argparse.REMAINDER)
    opts = parser.parse_args()
    args = opts.args[1:] if opts.args[:1] == ["--"] else opts.args

    publisher = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(TOP, "tests/peers/publish_alerts.py"), "--port", str(opts.port),
         "--count", str(opts.alerts), "--workers", str(opts.workers), "--wait-consumer", QUEUE,
         "--first-symbol", "BEGIN", "--last-symbol", "ENDMK"],
        stderr=subprocess.PIPE, text=True)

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

    tail = b""
    begin = end = last = None
    total = 0
    deadline = time.monotonic() + opts.timeout
    while end is None and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        now = time.monotonic()
        if not ready:
            # Quiet for two seconds after the burst began: the tail was dead-lettered.
            if begin is not None and publisher.poll() is not None and last is not None and now - last > 2.0:
                break
            continue
        try:
            chunk = os.read(master, 1 << 20)
        except OSError:
            break
        if not chunk:
            break
        total += len(chunk)
        last = now
        window = tail + chunk
        if begin is None and b"BEGIN" in window:
            begin = now
        if begin is not None and b"ENDMK" in window:
            end = now
        tail = window[-16:]

    publisher.wait(60)
    dead = dead_lettered(opts.broker_dir)
    os.write(master, b"q")
    stop = time.monotonic() + 20
    status = rusage = None
    while time.monotonic() < stop:
        if select.select([master], [], [], 0.1)[0]:
            try:
                os.read(master, 1 << 20)
            except OSError:
                pass
        done, status, rusage = os.wait4(pid, os.WNOHANG)
        if done:
            break
    else:
        os.kill(pid, signal.SIGKILL)
        _, status, rusage = os.wait4(pid, 0)
    os.close(master)

    if begin is None:
        print("rabbitmq: BEGIN never reached the screen; publisher: %s" % publisher.stderr.read().strip())
        return 1
    finish = end if end is not None else last
    shown = opts.alerts + 1 - dead if end is None else opts.alerts + 1
    seconds = finish - begin
    print("rabbitmq: %d alerts published (%s), %d shown in %.2f s = %.0f alerts/s%s; CPU %.2f s user + "
          "%.2f s system; peak RSS %.1f MB; %.1f MB drawn; exit %d" % (
              opts.alerts, publisher.stderr.read().strip(), shown, seconds, shown / seconds,
              "" if end is not None else " (%d dead-lettered by the 5 s message TTL)" % dead,
              rusage.ru_utime, rusage.ru_stime, rusage.ru_maxrss / 1024.0, total / 1e6,
              os.waitstatus_to_exitcode(status)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
