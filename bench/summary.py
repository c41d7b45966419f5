#!/usr/bin/python3
"""Reads what scripts/bench printed and ends it with one table: for each feed the rows per
second, the anchor it is compared with (what a user would otherwise run on the same peer and
rows), the ratio of the two, the CPU time per row and the peak memory. A feed measured more than
once shows the range of its figures.

Usage: summary.py BENCH_OUTPUT_FILE

Everything it takes from the output is in the patterns below: when a benchmark changes what it
prints, adjust them here and nowhere else.
"""

import re
import sys

NUMBER = r"[\d.,]+"

# One run of pelloran on a feed, as bench/feed_run.py prints it:
#   websocket: 100001 rows in 1.52 s = 65789 rows/s; CPU 1.01 s user + 0.52 s system; peak RSS 15.1 MB; ...
FEED_RESULT = re.compile(
    r"^(?P<label>[^:\n]+?): (?P<rows>\d+) rows in (?P<seconds>" + NUMBER + r") s = (?P<rate>" + NUMBER +
    r") rows/s; CPU (?P<user>" + NUMBER + r") s user \+ (?P<system>" + NUMBER + r") s system; peak RSS (?P<rss>" +
    NUMBER + r") MB")

# The frames the run drew between its markers: "(1236 bytes a row; 78125 frames of 1582 bytes)".
# Fewer frames than rows means a terminal that could not take a frame at once had it replaced by
# the next one.
FRAMES = re.compile(r"; (?P<frames>\d+) frames of \d+ bytes\)")

# How long the pty's reader found nothing to read between the markers: "the pty's reader waited 12 % of the run".
WAITED = re.compile(r"the pty's reader waited (?P<share>" + NUMBER + r") % of the run")

# What the same run measured at idle afterwards: "; idle CPU 0.20% over 10 s, 4 threads, 2.0 wake-ups/s".
IDLE = re.compile(r"; idle CPU (?P<cpu>" + NUMBER + r")% over " + NUMBER + r" s, (?P<threads>\d+) threads, (?P<wakeups>" +
                  NUMBER + r") wake-ups/s")

# One run of an anchor. The label says which feed it stands beside, the part in parentheses
# (optional) what the anchor is; the rate is the first "= N <unit>/s":
#   anchor websocket (python3-websockets client, json.loads per message): 100001 rows in 1.4 s = 71000 rows/s; ...
ANCHOR_RESULT = re.compile(
    r"^anchor (?P<label>[^:(\n]+?)(?: \((?P<what>[^)\n]*)\))?: .*?= (?P<rate>" + NUMBER +
    r") (?:rows|alerts|messages|deliveries|msg)/s(?:.*?CPU (?P<user>" + NUMBER + r") s user \+ (?P<system>" +
    NUMBER + r") s system)?")

# What each of the run's busiest threads spent per row: "; per row main 10.7 us, 0.08 sleeps, worker-0 6.9 us, ...".
PER_ROW = re.compile(r"; per row (?P<threads>.*?)(?:; idle |; exit )")
THREAD_PER_ROW = re.compile(r"(?P<name>[^,]+?) (?P<us>" + NUMBER + r") us, (?P<sleeps>" + NUMBER + r") sleeps")
# The thread of the main loop, as feed_run.py names it.
MAIN_THREAD = "main"

# The ceiling beside a feed's run:
#   ceiling websocket (the pty's own drain of the program's 1572-byte frames): 100000 frames in 0.7 s = 145000 frames/s
CEILING = re.compile(r"^ceiling (?P<label>[^ (:\n]+) \((?P<what>[^)\n]*)\): .*?= (?P<rate>" + NUMBER + r") frames/s")

# The load of the machine before the runs that follow: "load average before websocket: 0.52 0.61 0.70".
LOAD = re.compile(r"^load average before (?P<label>[^:\n]+): (?P<one>" + NUMBER + r")")

# The broker benchmark's short runs that only size its burst: not figures of their own.
SIZING_SUFFIX = "-sizing"

# Debian builds its Google Benchmark library with assertions on; the library says so on every run.
DEBUG_NOTE = "***WARNING*** Library was built as DEBUG"


def number(text):
    return float(text.replace(",", ""))


def span(values, fmt):
    """One figure, or the range of several."""
    if not values:
        return "-"
    low, high = min(values), max(values)
    if fmt(low) == fmt(high):
        return fmt(low)
    return "%s-%s" % (fmt(low), fmt(high))


def whole(v):
    return "{:,.0f}".format(v)


def micro(v):
    return "%.1f" % v


def tenth(v):
    return "%.1f" % v


def hundredth(v):
    return "%.2f" % v


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], errors="replace") as f:
        text = f.read()

    feeds = {}    # label -> list of runs
    anchors = {}  # label -> {"what": text, "rates": [...]}
    loads = {}    # label -> list of 1-minute load averages
    ceilings = {}  # label -> the pty drain's frames per second beside the feed's runs
    last_load = None  # the load printed last: a run belongs to the load line before it
    order = []
    for line in text.splitlines():
        line = line.strip()
        m = FEED_RESULT.match(line)
        if m:
            label = m.group("label")
            if label.endswith(SIZING_SUFFIX):
                continue
            if label not in feeds:
                feeds[label] = []
                order.append(label)
            rows = int(m.group("rows"))
            cpu = number(m.group("user")) + number(m.group("system"))
            run = {"rate": number(m.group("rate")), "cpu_us": cpu / rows * 1e6, "rss": number(m.group("rss"))}
            frames = FRAMES.search(line)
            if frames:
                drawn = int(frames.group("frames"))
                run["frames_rate"] = drawn / number(m.group("seconds"))
                run["frame_share"] = min(100.0, 100.0 * drawn / rows)
            waited = WAITED.search(line)
            if waited:
                run["reader_waited"] = number(waited.group("share"))
            per_row = PER_ROW.search(line)
            if per_row:
                for t in THREAD_PER_ROW.finditer(per_row.group("threads")):
                    name, us = t.group("name").strip(), number(t.group("us"))
                    if name == MAIN_THREAD:
                        run["main_us"] = us
                    elif "feed_us" not in run:
                        run["feed_us"] = us  # the busiest thread besides the main loop's
            idle = IDLE.search(line)
            if idle:
                run["threads"] = int(idle.group("threads"))
                run["wakeups"] = number(idle.group("wakeups"))
            feeds[label].append(run)
            if last_load is not None:
                loads.setdefault(label, []).append(last_load)
            continue
        m = CEILING.match(line)
        if m:
            ceilings.setdefault(m.group("label"), []).append(number(m.group("rate")))
            continue
        m = ANCHOR_RESULT.match(line)
        if m:
            entry = anchors.setdefault(m.group("label"), {"what": m.group("what") or "", "rates": []})
            entry["rates"].append(number(m.group("rate")))
            continue
        m = LOAD.match(line)
        if m:
            last_load = number(m.group("one"))

    header = ["feed", "rows/s", "frames/s", "of the ceiling", "rows with a frame %", "pty reader waited %", "anchor", "anchor rows/s", "ratio", "CPU us/row", "feed thread us/row",
              "main thread us/row", "pty ceiling frames/s", "peak RSS MB", "idle threads", "idle wake-ups/s",
              "load"]
    table = []
    for label in order:
        runs = feeds[label]
        rates = [r["rate"] for r in runs]
        anchor = anchors.get(label)
        ratio = "-"
        if anchor and anchor["rates"]:
            # The ratio of the medians: one slow run of either side does not decide it.
            ratio = "%.2f" % (median(rates) / median(anchor["rates"]))
        # Each run beside the ceiling measured right after it, in the same sitting.
        shares = [r["frames_rate"] / c for r, c in zip(runs, ceilings.get(label, [])) if "frames_rate" in r and c > 0]
        table.append([label, span(rates, whole), span([r["frames_rate"] for r in runs if "frames_rate" in r], whole),
                      span(shares, hundredth),
                      span([r["frame_share"] for r in runs if "frame_share" in r], whole),
                      span([r["reader_waited"] for r in runs if "reader_waited" in r], whole),
                      anchor["what"] if anchor else "-",
                      span(anchor["rates"], whole) if anchor else "-", ratio,
                      span([r["cpu_us"] for r in runs], micro),
                      span([r["feed_us"] for r in runs if "feed_us" in r], micro),
                      span([r["main_us"] for r in runs if "main_us" in r], micro),
                      span(ceilings.get(label, []), whole), span([r["rss"] for r in runs], tenth),
                      span([r["threads"] for r in runs if "threads" in r], whole),
                      span([r["wakeups"] for r in runs if "wakeups" in r], tenth),
                      span(loads.get(label, []), hundredth)])
    # An anchor whose feed printed no figure still shows.
    for label, anchor in anchors.items():
        if label not in feeds:
            table.append([label + " (no pelloran figure)", "-", "-", "-", "-", "-", anchor["what"], span(anchor["rates"], whole), "-",
                          "-", "-", "-", "-", "-", "-", "-", span(loads.get(label, []), hundredth)])

    print()
    print("== summary")
    if not table:
        print("no feed figures found in %s" % sys.argv[1])
    else:
        widths = [max(len(row[i]) for row in [header] + table) for i in range(len(header))]
        print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
        print("  ".join("-" * w for w in widths))
        for row in table:
            print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        print("ratio: pelloran's rows per second over the anchor's, medians of the runs; CPU: user + system "
              "time of the whole process per row; frames/s: full redraws written per second, fewer than the rows when "
              "the terminal could not take a frame at once and the next one replaced it; of the ceiling: each run's frames/s over "
              "the pty ceiling measured right after it; pty reader waited: the share of the run the pty's reader found nothing "
              "to read; feed thread and main thread: CPU time per row between the "
              "first and the last row of the busiest thread besides the main loop's and of the main loop's; "
              "pty ceiling: the same pty drained the same way taking the run's frames from a writer that does "
              "nothing else; idle: after the run, over the idle seconds; load: 1-minute load average before the run.")
    if DEBUG_NOTE in text:
        print("note: \"%s\" (filtered above) comes from Debian's build of the Google Benchmark "
              "library, not from ours: the code measured is built in Release." % DEBUG_NOTE)
    return 0


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


if __name__ == "__main__":
    sys.exit(main())
