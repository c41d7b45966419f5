#!/usr/bin/python3
"""The ceiling of a feed run: how fast a pseudo-terminal drained as bench/feed_run.py drains it
takes the program's own frames, with nothing else to do. A child process on the pty, in raw
mode as the program sets it, writes FRAMES frames of FRAME_BYTES bytes each, one write per
frame as the program draws, cut in turn from the program's output that feed_run.py --sample
kept; the parent reads as fast as they come. Prints one line:

    ceiling pty (the pty's own drain of the program's N-byte frames): F frames in S s = R frames/s;
        the reader waited W % of the drain

Usage: pty_drain.py --sample FILE --frame-bytes N [--frames F] [--label LABEL] [--repeat K]

With --repeat, K drains are made one after the other and the fastest is the ceiling (the
line then gives the range of all K).
"""

import argparse
import os
import signal
import sys
import time
import tty

from feed_run import pty_chunks


def write_frames(fd, sample, frame_bytes, frames):
    tty.setraw(fd)
    # The frames are cut in turn from the sample, so they carry the program's own bytes.
    doubled = sample * 2
    at = 0
    for _ in range(frames):
        frame = memoryview(doubled)[at:at + frame_bytes]
        at = (at + frame_bytes) % len(sample)
        while frame:
            frame = frame[os.write(fd, frame):]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sample", required=True)
    parser.add_argument("--frame-bytes", type=int, required=True)
    parser.add_argument("--frames", type=int, default=100000)
    parser.add_argument("--label", default="pty")
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--repeat", type=int, default=1)
    opts = parser.parse_args()
    with open(opts.sample, "rb") as f:
        sample = f.read()
    if len(sample) < opts.frame_bytes or opts.frame_bytes <= 0:
        print("ceiling %s: no figure (a sample of %d bytes for %d-byte frames)" % (
            opts.label, len(sample), opts.frame_bytes))
        return 1

    results = []
    for _ in range(opts.repeat):
        result = drain_once(sample, opts)
        if result is None:
            return 1
        results.append(result)
    # A ceiling is the best the pty did: one drain can lose half its rate to where the
    # scheduler put the writer, the reader and the pty's flush work, and the program's run
    # beside it is measured against what the pty can take, not against such a slow drain.
    seconds, waited = min(results)
    rates = sorted(opts.frames / s for s, _ in results)
    spread = ""
    if len(results) > 1:
        spread = "; best of %d drains (%.0f-%.0f frames/s)" % (len(results), rates[0], rates[-1])
    print("ceiling %s (%s): %d frames in %.2f s = %.0f frames/s; the reader waited %.0f %% of the drain%s" % (
        opts.label, what_of(opts), opts.frames, seconds, opts.frames / seconds, waited, spread))
    return 0


def what_of(opts):
    return "the pty's own drain of the program's %d-byte frames" % opts.frame_bytes


def drain_once(sample, opts):
    """One drain: (seconds, the share in % the reader waited), or None when it did not finish."""
    master, slave = os.openpty()
    pid = os.fork()
    if pid == 0:
        os.close(master)
        try:
            write_frames(slave, sample, opts.frame_bytes, opts.frames)
        finally:
            os._exit(0)
    os.close(slave)
    expected = opts.frames * opts.frame_bytes
    total = 0
    begin = end = None
    waited = [0.0]
    waited_at_begin = 0.0
    for chunk in pty_chunks(master, time.monotonic() + opts.timeout, waited):
        if begin is None:
            begin = time.monotonic()
            waited_at_begin = waited[0]
        total += len(chunk)
        if total >= expected:
            break
    end = time.monotonic()
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(master)
    if total < expected or begin is None:
        print("ceiling %s (%s): no figure (%d of %d bytes drained)" % (opts.label, what_of(opts), total, expected))
        return None
    seconds = end - begin
    return seconds, 100.0 * (waited[0] - waited_at_begin) / seconds


if __name__ == "__main__":
    sys.exit(main())
