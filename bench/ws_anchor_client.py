#!/usr/bin/python3
"""The WebSocket anchor: what a user would otherwise run to read the same feed, a plain
python3-websockets client that decodes every message with json.loads and keeps nothing.
Connects to the URL, times the rows from the one with the symbol BEGIN to the one with the
symbol ENDMK, and prints one line in the form bench/feeds.sh reads:

    anchor websocket (python3-websockets client, json.loads per message): N rows in S s = R rows/s; ...

Usage: ws_anchor_client.py --url ws://127.0.0.1:PORT/bench --rows N [--timeout S]
"""

import argparse
import asyncio
import json
import resource
import sys
import time

import websockets

LABEL = "anchor websocket (python3-websockets client, json.loads per message)"


def symbol_of(message):
    data = message.get("data") if isinstance(message, dict) else None
    return data.get("symbol") if isinstance(data, dict) else None


async def read(url, timeout):
    seen = {"begin": None, "end": None, "rows": 0}

    # As a user's client reads: one iteration a message. A deadline per message (wait_for around
    # each recv) would make a task a message and halve the client's rate; the one deadline is
    # around the whole read.
    async def consume():
        async with websockets.connect(url, max_size=None, compression=None, ping_interval=None) as ws:
            async for text in ws:
                message = json.loads(text)
                if seen["begin"] is None:
                    if symbol_of(message) == "BEGIN":
                        seen["begin"] = time.monotonic()
                    continue
                seen["rows"] += 1
                if symbol_of(message) == "ENDMK":
                    seen["end"] = time.monotonic()
                    return

    try:
        await asyncio.wait_for(consume(), timeout)
    except (asyncio.TimeoutError, websockets.ConnectionClosed):
        pass
    return seen["begin"], seen["end"], seen["rows"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--timeout", type=float, default=300.0)
    opts = parser.parse_args()

    begin, end, rows = asyncio.run(read(opts.url, opts.timeout))
    usage = resource.getrusage(resource.RUSAGE_SELF)
    if begin is None or end is None:
        print("%s: the end marker never arrived (%d rows seen)" % (LABEL, rows))
        return 1
    seconds = end - begin
    print("%s: %d rows in %.2f s = %.0f rows/s; CPU %.2f s user + %.2f s system" % (
        LABEL, rows, seconds, rows / seconds, usage.ru_utime, usage.ru_stime))
    return 0


if __name__ == "__main__":
    sys.exit(main())
