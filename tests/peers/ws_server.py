#!/usr/bin/python3
"""A scriptable alert feed over WebSocket, for tests, the demo and throughput runs.

Listens on 127.0.0.1 only, or on another loopback address given with --host (tests that cut one
peer off inside a network namespace of their own), on a free port unless --port is given;
prints "PORT <n>" on stdout once it accepts connections, and plays a scenario to every client
that connects. Everything the client sends is recorded, one JSON object per line, into the
--record file.

Scenario (a JSON file, --scenario):

    {"connections": [CONNECTION, ...]}

The n-th connection plays connections[n]; connections after the last play the last one again.
A CONNECTION is either {"refuse": {"status": 401, "body": "text"}} (the upgrade is answered
with that HTTP status) or {"steps": [STEP, ...]}. After its steps a connection stays open and
keeps recording until the client closes it (unless a step ended it). Steps:

    {"send": "text"}                   one text message, verbatim
    {"send_json": value}               one text message, compact JSON
    {"binary": "hex"}                  one binary message
    {"row": {field: value, ...}}       an Alert message: a realistic row, fields overridden
    {"rows": {"count": n, "interval": s, "fields": {...}}}
                                       n rows of varied kinds, tiers and symbols
    {"news": {field: value, ...}}      a NewsContext message with breaking news
    {"status": true|false}             a Status message
    {"app_ping": true}                 a Ping message (the client answers with a text pong)
    {"ping": "payload"}                a protocol ping; records "pong" or "pong_timeout"
    {"expect_text": seconds}           wait up to that long for the client's next text message
    {"sleep": seconds}
    {"close": {"code": 4000, "reason": "bye"}}   a close frame with code and reason
    {"close": {}}                      a close frame without body
    {"close": {"code": 1000, "reason": "bye", "keep_open": true}}
                                       a close frame, then silent (below): the closing
                                       handshake is never completed and TCP stays open
    {"silent": true}                   from here on the server neither reads nor writes the
                                       WebSocket protocol and never closes TCP, as a server
                                       whose process hangs (the kernel still acknowledges);
                                       what the client sends is recorded frame by frame
    {"raw": "hex"}                     bytes written to the connection exactly as they are,
                                       e.g. "8300" (a frame with a reserved opcode) or
                                       "8900" (a ping); usually after "silent"
    {"drop": true}                     end the TCP connection without a close frame
    {"restart": seconds}               stop listening, drop every connection, stay down that
                                       long, then listen again on the same port
    {"flood": {"count": n}}            n rows as fast as possible; records "flood_done"
    {"ping_flood": true}               from here on the server sends Ping messages as fast as
                                       the connection takes them and never reads again, so the
                                       client's pongs back up; ends when the client ends the
                                       connection, recording "ping_flood_end"
    {"demo": {"interval": s}}          an endless live-looking feed at a human pace

Records (one per line): {"event": "request", "conn": i, "path": "/ws?api_key=...",
"headers": {...}}, "open", "text" (with "data"), "binary" (with "hex"), "pong", "pong_timeout",
"client_close" (with "code" and "reason"; code 1005 means a close frame without body; 1006 no
close frame), "flood_done", "ping_flood_end" (with "sent", the Ping messages written, and "at",
the seconds since the flood began), "restart_up"; on a silent connection "silent_frame" (with "opcode",
"data" in hex, "code" for a close frame, and "at", the seconds since the silence began) and
"tcp_closed" (with "at") once the client ends the TCP connection.
"""

import argparse
import asyncio
import http
import json
import os
import random
import socket
import ssl
import sys
import time

from websockets.exceptions import ConnectionClosed
from websockets.frames import OP_TEXT, Close
from websockets.legacy.server import WebSocketServerProtocol, serve

KINDS = [
    ("hod_break", "H", "HOD Break"),
    ("lod_break", "L", "LOD Break"),
    ("volume_acceleration", "V", "Volume Accel"),
    ("top_reversal", "T", "Top Reversal"),
    ("bottom_reversal", "B", "Bottom Reversal"),
    ("squeeze", "S", "Squeeze"),
    ("micro_squeeze", "M", "Micro Squeeze"),
    ("open_momentum", "O", "Open Momentum"),
    ("fade_entry", "F", "Fade Entry"),
    ("hod_reversal", "R", "HOD Reversal"),
    ("lod_bounce", "D", "LOD Bounce"),
]
# Which way each kind moves the price: a break of the low or a fade is a move down.
DIRECTION = {"hod_break": 1, "lod_break": -1, "volume_acceleration": 1, "top_reversal": -1,
             "bottom_reversal": 1, "squeeze": 1, "micro_squeeze": 1, "open_momentum": 1,
             "fade_entry": -1, "hod_reversal": -1, "lod_bounce": 1}
# symbol: company, sector, industry, country, typical price, float shares, short percent
PROFILES = {
    "AAPL": ("Apple Inc.", "Technology", "Consumer Electronics", "US", 189.4, 15_200_000_000, 0.7),
    "TSLA": ("Tesla, Inc.", "Consumer Cyclical", "Auto Manufacturers", "US", 243.2, 2_780_000_000, 3.1),
    "NVDA": ("NVIDIA Corporation", "Technology", "Semiconductors", "US", 121.8, 23_400_000_000, 1.1),
    "AMD": ("Advanced Micro Devices", "Technology", "Semiconductors", "US", 158.3, 1_610_000_000, 2.4),
    "SOFI": ("SoFi Technologies", "Financial Services", "Credit Services", "US", 8.72, 1_050_000_000, 14.8),
    "PLTR": ("Palantir Technologies", "Technology", "Software - Infrastructure", "US", 24.61,
             2_100_000_000, 2.6),
    "GME": ("GameStop Corp.", "Consumer Cyclical", "Specialty Retail", "US", 27.05, 306_000_000, 18.9),
    "MARA": ("Marathon Digital", "Financial Services", "Capital Markets", "US", 19.33, 290_000_000, 24.3),
    "RIOT": ("Riot Platforms", "Financial Services", "Capital Markets", "US", 10.48, 285_000_000, 17.2),
    "NIO": ("NIO Inc.", "Consumer Cyclical", "Auto Manufacturers", "CN", 5.12, 1_700_000_000, 9.4),
    "LCID": ("Lucid Group", "Consumer Cyclical", "Auto Manufacturers", "US", 3.37, 880_000_000, 21.7),
    "F": ("Ford Motor Company", "Consumer Cyclical", "Auto Manufacturers", "US", 11.86, 3_900_000_000, 3.4),
    "BBAI": ("BigBear.ai", "Technology", "Information Technology Services", "US", 2.41, 190_000_000, 26.1),
    "SOUN": ("SoundHound AI", "Technology", "Software - Application", "US", 5.87, 330_000_000, 29.5),
    "HOLO": ("MicroCloud Hologram", "Technology", "Electronic Components", "CN", 1.64, 12_400_000, 6.2),
}
SYMBOLS = list(PROFILES)
COMPANIES = {symbol: profile[0] for symbol, profile in PROFILES.items()}
TIERS = ["A", "B", "C"]
RECOMMENDATIONS = ["TAKE", "CAUTION", "PASS"]
REASONS = ["Volume confirms the move", "Above VWAP", "Clean level, few prior tests",
           "Float rotation under way", "Spread tight for size", "Sector moving with it",
           "Fading into resistance", "Late in the move"]
SIGNALS = [["upper wick", "volume fade"], ["hammer"], ["double top"], ["reclaim", "higher low"]]


def now_rfc3339():
    t = time.time()
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % (int(t * 1000) % 1000)


def bar_rfc3339():
    """The start of the current one-minute bar."""
    return time.strftime("%Y-%m-%dT%H:%M:00Z", time.gmtime())


def volume_text(v):
    if v >= 1_000_000:
        return "%.1fM" % (v / 1_000_000)
    if v >= 1_000:
        return "%.0fK" % (v / 1_000)
    return str(v)


def shares_text(n):
    if n >= 1_000_000_000:
        return "%.1fB" % (n / 1e9)
    if n >= 1_000_000:
        return "%.1fM" % (n / 1e6)
    return "%.0fK" % (n / 1e3)


def dollars_text(d):
    if d >= 1e12:
        return "$%.1fT" % (d / 1e12)
    if d >= 1e9:
        return "$%.1fB" % (d / 1e9)
    return "$%.0fM" % (d / 1e6)


def details_text(kind, price, move, rng):
    if kind in ("hod_break", "lod_break"):
        return "Lvl: $%.2f" % (price - move)
    if kind == "open_momentum":
        return "OM:tier_%d Lvl: $%.2f" % (rng.randint(1, 3), price - move)
    if kind == "volume_acceleration":
        return "%.1fx accel" % rng.uniform(2.0, 6.5)
    if kind in ("squeeze", "micro_squeeze"):
        return "apex %db, %.1f%% spread" % (rng.randint(3, 9), rng.uniform(0.2, 1.4))
    if kind == "fade_entry":
        return "+%d%% ext, %dmin wait, %d%% body" % (rng.randint(12, 45), rng.randint(2, 14), rng.randint(2, 7))
    return "%d signals" % rng.randint(2, 3)


def make_row(i, fields=None):
    """A row as the server sends it: its texts already in display form and within the table's
    columns, its figures as varied as a live session's. The same `i` gives the same figures."""
    rng = random.Random(i)
    kind, code, display = KINDS[i % len(KINDS)]
    symbol = SYMBOLS[(i * 7) % len(SYMBOLS)]
    company, sector, industry, country, typical, float_shares, short = PROFILES[symbol]
    tier = rng.choice(TIERS)
    # Within a few percent of the symbol's usual price; small moves far more often than big.
    price = round(typical * rng.uniform(0.95, 1.05), 2)
    percent = round(DIRECTION[kind] * min(rng.lognormvariate(1.0, 0.7), 38.0), 2)
    move = round(price * percent / (100.0 + percent), 2)
    volume = int(rng.lognormvariate(12.5, 1.0))
    session_volume = volume * rng.randint(3, 40)
    short = round(short * rng.uniform(0.85, 1.15), 1)
    reversal = "reversal" in kind or kind == "lod_bounce"
    row = {
        "timestamp": now_rfc3339(),
        "bar_timestamp": bar_rfc3339(),
        "symbol": symbol,
        "alert_type": kind,
        "alert_type_code": code,
        "alert_type_display": display,
        "price": price,
        "move_amount": move,
        "move_percent": percent,
        "volume": volume,
        "volume_display": volume_text(volume),
        "volume_ratio": round(min(max(rng.lognormvariate(1.2, 0.6), 1.1), 99.0), 1),
        "tier": tier,
        "tier_display": tier,
        "details": details_text(kind, price, move, rng),
        "country": country,
        # The pipeline's form: shares, then the short interest in whole percent.
        "float_display": "%s(%.0f%%)" % (shares_text(float_shares), short),
        "float_shares": float_shares,
        "short_percent": short,
        "market_cap_display": dollars_text(price * float_shares * rng.uniform(1.0, 1.3)),
        "company_name": company,
        "sector": sector,
        "industry": industry,
        "data_source": "demo",
        "recommendation": rng.choice(RECOMMENDATIONS),
        "confidence_score": round(rng.uniform(0.45, 0.95), 2),
        "historical_win_rate": round(rng.uniform(0.38, 0.72), 2),
        "sample_size": rng.randint(12, 160),
        "reasoning": rng.sample(REASONS, 2),
        "reversal_signals": rng.choice(SIGNALS) if reversal else [],
        "breaking_news_keywords": [],
        "has_breaking_news": False,
        "break_count": rng.randint(1, 5) if kind in ("hod_break", "lod_break", "open_momentum") else None,
        "acceleration_ratio": round(rng.uniform(2.0, 6.5), 1) if kind == "volume_acceleration" else None,
        "move_from_close": round(percent * rng.uniform(1.0, 3.0), 2),
        "session_volume": session_volume,
        "session_volume_display": volume_text(session_volume),
        "vwap_distance_pct": round(DIRECTION[kind] * rng.uniform(0.2, 6.0), 2),
    }
    if fields:
        row.update(fields)
    return row


def alert_message(row):
    return json.dumps({"type": "Alert", "data": row}, separators=(",", ":"))


def news_message(fields=None):
    news = {
        "symbol": "TSLA",
        "timestamp": now_rfc3339(),
        "has_breaking_news": True,
        "articles": [{
            "provider": "demo-wire",
            "article_id": "a-1",
            "headline": "Company announces record deliveries",
            "article_time": now_rfc3339(),
            "matched_keywords": ["record"],
        }],
        "lookback_minutes": 30,
        "keywords": ["record"],
        "news_sentiment": 0.7,
    }
    if fields:
        news.update(fields)
    return json.dumps({"type": "NewsContext", "data": news}, separators=(",", ":"))


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8") if path else None

    def __call__(self, event, **fields):
        if self.file is None:
            return
        fields = {"event": event, **fields}
        self.file.write(json.dumps(fields) + "\n")
        self.file.flush()


class SilentTap(asyncio.Protocol):
    """Takes a connection away from the WebSocket library: nothing is answered any more, and
    the client's frames (masked, as clients send them) are only recorded."""

    def __init__(self, record, index, library):
        self.record = record
        self.index = index
        self.library = library
        self.start = time.monotonic()
        self.buffer = b""
        self.ended = False

    def since(self):
        return round(time.monotonic() - self.start, 3)

    def data_received(self, data):
        self.buffer += data
        while True:
            frame = self.take_frame()
            if frame is None:
                return
            opcode, payload = frame
            fields = {"opcode": opcode, "data": payload.hex(), "at": self.since()}
            if opcode == 8:
                fields["code"] = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else 1005
            self.record("silent_frame", conn=self.index, **fields)

    def take_frame(self):
        b = self.buffer
        if len(b) < 2:
            return None
        length = b[1] & 0x7F
        at = 2
        if length == 126:
            if len(b) < 4:
                return None
            length = int.from_bytes(b[2:4], "big")
            at = 4
        elif length == 127:
            if len(b) < 10:
                return None
            length = int.from_bytes(b[2:10], "big")
            at = 10
        mask = b""
        if b[1] & 0x80:
            mask = b[at:at + 4]
            at += 4
        if len(b) < at + length:
            return None
        payload = b[at:at + length]
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        self.buffer = b[at + length:]
        return b[0] & 0x0F, payload

    def eof_received(self):
        self.ended_now()
        return False

    def connection_lost(self, exc):
        self.ended_now()
        # The library's side learns that the connection is gone, so the handler ends.
        self.library.connection_lost(exc)

    def ended_now(self):
        if not self.ended:
            self.ended = True
            self.record("tcp_closed", conn=self.index, at=self.since())


def text_frame(text):
    """One unmasked text frame, as a server sends it."""
    payload = text.encode()
    assert len(payload) < 126
    return bytes([0x81, len(payload)]) + payload


def close_frame(code, reason):
    payload = code.to_bytes(2, "big") + reason.encode()
    return bytes([0x88, len(payload)]) + payload


class Feed:
    def __init__(self, scenario, record, host, port, ssl_context):
        self.connections = scenario.get("connections") or [{"steps": []}]
        self.record = record
        self.host = host
        self.port = port
        self.ssl_context = ssl_context
        self.count = 0
        self.server = None
        self.live = set()

    def plan(self, index):
        return self.connections[min(index, len(self.connections) - 1)]

    def protocol(self):
        feed = self

        class Protocol(WebSocketServerProtocol):
            async def process_request(self, path, headers):
                self.conn_index = feed.count
                feed.count += 1
                feed.record("request", conn=self.conn_index, path=path,
                            headers={k: v for k, v in headers.raw_items()})
                refuse = feed.plan(self.conn_index).get("refuse")
                if refuse is not None:
                    status = http.HTTPStatus(refuse.get("status", 401))
                    body = refuse.get("body", status.phrase).encode()
                    return status, [("Content-Type", "text/plain")], body
                return None

        return Protocol

    async def listen(self):
        self.server = await serve(self.handler, self.host, self.port, ssl=self.ssl_context,
                                  create_protocol=self.protocol(), ping_interval=None,
                                  max_size=None, close_timeout=2)
        self.port = self.server.sockets[0].getsockname()[1]
        if any("ping_flood" in step for plan in self.connections for step in plan.get("steps", [])):
            # The kernel keeps taking a client's bytes until the receive buffer is full: a small
            # one, in force from the connection's first window on, makes the client's pongs back
            # up within a few thousand. So does a small segment size announced to the client:
            # its send buffer starts at some segments' worth, which loopback's 64 KB segments
            # made megabytes of pongs (18 s of them under the sanitizers, 30 s on a busy machine).
            for sock in self.server.sockets:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)

    async def handler(self, ws, _path=None):
        index = ws.conn_index
        self.live.add(ws)
        self.record("open", conn=index)
        texts = asyncio.Queue()
        reader = asyncio.create_task(self.read_client(ws, index, texts))
        try:
            for step in self.plan(index).get("steps", []):
                if not await self.play(ws, index, step, texts):
                    break
            await reader
        except ConnectionClosed:
            await reader
        finally:
            self.live.discard(ws)
            reader.cancel()

    async def read_client(self, ws, index, texts):
        try:
            async for message in ws:
                if isinstance(message, str):
                    self.record("text", conn=index, data=message)
                    texts.put_nowait(message)
                else:
                    self.record("binary", conn=index, hex=message.hex())
        except ConnectionClosed:
            pass
        self.record("client_close", conn=index, code=ws.close_code, reason=ws.close_reason)

    async def play(self, ws, index, step, texts):
        """Plays one step; False when the step ended the connection."""
        (kind, arg), = step.items()
        if kind == "send":
            await ws.send(arg)
        elif kind == "send_json":
            await ws.send(json.dumps(arg, separators=(",", ":")))
        elif kind == "binary":
            await ws.send(bytes.fromhex(arg))
        elif kind == "row":
            await ws.send(alert_message(make_row(0, arg)))
        elif kind == "rows":
            for i in range(arg.get("count", 1)):
                await ws.send(alert_message(make_row(i, arg.get("fields"))))
                if arg.get("interval"):
                    await asyncio.sleep(arg["interval"])
        elif kind == "news":
            await ws.send(news_message(arg))
        elif kind == "status":
            await ws.send(json.dumps({"type": "Status", "data": {"connected": bool(arg)}},
                                     separators=(",", ":")))
        elif kind == "app_ping":
            await ws.send('{"type":"Ping"}')
        elif kind == "ping":
            waiter = await ws.ping(arg.encode())
            try:
                await asyncio.wait_for(waiter, 3)
                self.record("pong", conn=index, data=arg)
            except asyncio.TimeoutError:
                self.record("pong_timeout", conn=index, data=arg)
        elif kind == "expect_text":
            try:
                await asyncio.wait_for(texts.get(), arg)
            except asyncio.TimeoutError:
                self.record("text_timeout", conn=index)
        elif kind == "sleep":
            await asyncio.sleep(arg)
        elif kind == "silent":
            ws.transport.set_protocol(SilentTap(self.record, index, ws))
        elif kind == "raw":
            ws.transport.write(bytes.fromhex(arg))
        elif kind == "close":
            if arg.get("keep_open"):
                ws.transport.set_protocol(SilentTap(self.record, index, ws))
                ws.transport.write(close_frame(arg.get("code", 1000), arg.get("reason", "")))
            elif "code" in arg:
                await ws.close(arg["code"], arg.get("reason", ""))
            else:
                await asyncio.wait_for(ws.write_close_frame(Close(1005, ""), b""), 2)
                await asyncio.wait_for(ws.wait_closed(), 3)
            return False
        elif kind == "drop":
            ws.transport.abort()
            return False
        elif kind == "restart":
            asyncio.create_task(self.restart(arg))
            return False
        elif kind == "flood":
            await self.flood(ws, index, arg.get("count", 100000))
        elif kind == "ping_flood":
            await self.ping_flood(ws, index)
            return False
        elif kind == "demo":
            await self.demo(ws, arg.get("interval", 1.5))
        else:
            raise ValueError("unknown step " + kind)
        return True

    async def flood(self, ws, index, count):
        # Frames are written straight to the transport and drained in batches: the peer must
        # not be what limits a throughput run.
        templates = [alert_message(make_row(i)).encode() for i in range(len(KINDS) * 3)]
        start = time.monotonic()
        for i in range(count):
            ws.write_frame_sync(True, OP_TEXT, templates[i % len(templates)])
            if i % 64 == 63:
                await ws.drain()
        await ws.drain()
        self.record("flood_done", conn=index, count=count,
                    seconds=round(time.monotonic() - start, 3))

    async def ping_flood(self, ws, index):
        ws.transport.pause_reading()
        ping = text_frame('{"type":"Ping"}') * 64
        start = time.monotonic()
        sent = 0
        try:
            while not ws.transport.is_closing():
                ws.transport.write(ping)
                sent += 64
                await ws.drain()
        except (ConnectionError, ConnectionClosed):
            pass
        self.record("ping_flood_end", conn=index, sent=sent, at=round(time.monotonic() - start, 3))

    async def demo(self, ws, interval):
        i = 0
        await ws.send(json.dumps({"type": "Status", "data": {"connected": True}}))
        while True:
            await ws.send(alert_message(make_row(i)))
            i += 1
            if i % 7 == 0:
                await ws.send(news_message({"symbol": SYMBOLS[(i * 7) % len(SYMBOLS)]}))
            if i % 5 == 0:
                await ws.send('{"type":"Ping"}')
                await ws.ping(b"demo")
            await asyncio.sleep(interval * random.uniform(0.3, 1.7))

    async def restart(self, down):
        self.server.close()
        for ws in list(self.live):
            ws.transport.abort()
        await self.server.wait_closed()
        await asyncio.sleep(down)
        await self.listen()
        self.record("restart_up", port=self.port)


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenario", help="scenario JSON file (default: hold connections open)")
    parser.add_argument("--record", help="file to append the records to")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1", help="a loopback address (127.0.0.0/8)")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve wss")
    parser.add_argument("--tls-key", help="PEM private key of the certificate")
    args = parser.parse_args()

    if not args.host.startswith("127."):
        parser.error("--host must be a loopback address")
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    ssl_context = None
    if args.tls_cert:
        ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_context.load_cert_chain(args.tls_cert, args.tls_key)

    feed = Feed(scenario, Recorder(args.record), args.host, args.port, ssl_context)
    await feed.listen()
    print("PORT %d" % feed.port, flush=True)
    stop = asyncio.get_running_loop().create_future()
    for sig in ("SIGTERM", "SIGINT"):
        asyncio.get_running_loop().add_signal_handler(getattr(__import__("signal"), sig),
                                                      lambda: stop.done() or stop.set_result(None))
    await stop
    feed.server.close()
    for ws in list(feed.live):
        ws.transport.abort()


if __name__ == "__main__":
    # Quiet exit when the test that started us closes our stdout first.
    try:
        asyncio.run(main())
    except BrokenPipeError:
        os._exit(0)
    sys.exit(0)
