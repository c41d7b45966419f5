#!/usr/bin/python3
"""Publishes evaluated-alert bodies to the fanout exchange of a loopback broker.

For the tests, the demo and the throughput run:

  publish_alerts.py --port 5672 --count 20 --rate 1      twenty sample alerts, one a second
  publish_alerts.py --port 5672 --count 50000 --rate 0   as fast as the broker takes them
  publish_alerts.py --port 5672 --body 'not json'        one body exactly as given
  publish_alerts.py --port 5672 --symbols AAA,BBB        one alert for each symbol
  publish_alerts.py --port 5672 --symbols BIG --pad-to 104857600
                                                         one alert of exactly 100 MiB
  publish_alerts.py --port 5672 --symbols A,B,C --rate 4 --confirm --times
                                                         each confirmed by the broker, the
                                                         monotonic time of the declaration and
                                                         of each confirmation on standard output
  publish_alerts.py --port 5672 --count 50000 --rate 0 --workers 3 \
      --wait-consumer Q --first-symbol BEGIN --last-symbol ENDMK
                                                         the throughput run: once queue Q has a
                                                         consumer, a BEGIN alert, the alerts from
                                                         3 publishers at once, then ENDMK

Only 127.0.0.1 is ever contacted. The exchange is declared first (durable fanout, as the
consumer declares it), so alerts can be published before any consumer has started; a fanout
exchange without a bound queue drops them, which is what the broker does in production too.
"""

import argparse
import datetime
import itertools
import json
import multiprocessing
import sys
import time

import pika

SQUEEZE = {"high_slope": -0.012, "low_slope": 0.015, "vwap": 0, "candles_analyzed": 30,
           "shape": "triangle", "message": "range tightening into the apex"}
# Each kind's details from the price p and a spread factor v (0.3 to 2.5), so that the figures
# the table shows differ from one alert to the next as they do in a live session.
KINDS = [
    ("hod_break", lambda p, v: {"previous_hod": round(p * (1 - 0.021 * v), 2),
                                "percent_above_hod": round(2.1 * v, 2), "break_count": 1 + int(v * 2),
                                "acceleration_ratio": round(1.5 + v, 1), "vwap_distance_pct": round(5.2 * v, 1)}),
    ("lod_break", lambda p, v: {"previous_lod": round(p * (1 + 0.018 * v), 2),
                                "percent_below_lod": round(1.8 * v, 2), "break_count": 1 + int(v),
                                "vwap_distance_pct": round(-3.1 * v, 1)}),
    ("volume_acceleration", lambda p, v: {"acceleration_ratio": round(2.0 + 1.6 * v, 1),
                                          "early_volume_avg": 12000, "recent_volume_avg": int(12000 * (2 + 1.6 * v)),
                                          "recent_volume_total": int(60000 * (2 + 1.6 * v)),
                                          "window_seconds": 300, "price_change_pct": round(4.4 * v, 2)}),
    ("top_reversal", lambda p, v: {"tier": "tier_2", "gain_from_recent_low_pct": round(18.5 * v, 1),
                                   "hod": round(p * 1.05, 2), "hod_breaks": 2 + int(v * 2),
                                   "signals": ["upper wick", "volume fade"], "message": "rejected at the high"}),
    ("bottom_reversal", lambda p, v: {"tier": "tier_2", "decline_from_recent_high_pct": round(12.2 * v, 1),
                                      "lod": round(p * 0.97, 2), "lod_breaks": 1 + int(v), "signals": ["hammer"],
                                      "message": "held the low"}),
    ("squeeze", lambda p, v: dict(SQUEEZE, apex_bars=4 + int(v * 3), apex_price=p, spread_pct=round(0.8 * v, 2),
                                  vwap=round(p * 0.99, 2), apex_vs_vwap_pct=round(1.4 * v, 2))),
    ("micro_squeeze", lambda p, v: dict(SQUEEZE, apex_bars=2 + int(v * 2), apex_price=p,
                                        spread_pct=round(0.4 * v, 2), vwap=round(p * 0.99, 2),
                                        apex_vs_vwap_pct=round(0.6 * v, 2), high_r_squared=0.91,
                                        low_r_squared=0.88, avg_volume=15400.0, squeeze_count=1 + int(v))),
    ("open_momentum", lambda p, v: {"tier": "tier_%d" % (1 + int(v) % 3), "previous_hod": round(p * (1 - 0.012 * v), 2),
                                    "percent_above_hod": round(1.2 * v, 2), "break_count": 1 + int(v)}),
    ("fade_entry", lambda p, v: {"gain_from_recent_low_pct": round(22.0 * v, 1), "hod": round(p * 1.08, 2),
                                 "hod_breaks": 2 + int(v), "wait_minutes": 3 + int(v * 4),
                                 "red_candle_body_pct": round(3.5 * v, 1), "message": "first red candle"}),
    ("hod_reversal", lambda p, v: {"gain_pct": round(15.3 * v, 1), "hod": round(p * 1.04, 2),
                                   "break_count": 1 + int(v), "session": "regular", "signals": ["double top"],
                                   "message": "lost the high", "vwap_distance_pct": round(4.0 * v, 1)}),
    ("lod_bounce", lambda p, v: {"decline_pct": round(9.8 * v, 1), "lod": round(p * 0.96, 2),
                                 "break_count": 1 + int(v), "session": "regular", "signals": ["reclaim"],
                                 "message": "bounced off the low", "session_high_gain_pct": round(6.5 * v, 1),
                                 "vwap_distance_pct": round(-2.2 * v, 1)}),
]
SYMBOLS = ["NVTX", "AMRQ", "BLZE", "CRWN", "DYNX", "EVLT", "FRGO", "GLMR", "HXLT", "IONQ", "JOLT", "KRNO"]
# Company, sector, industry and country of each symbol.
COMPANIES = [
    ("Novatex Therapeutics", "Healthcare", "Biotechnology", "US"),
    ("Amerique Mining", "Basic Materials", "Gold", "CA"),
    ("Blaze Energy", "Energy", "Oil & Gas E&P", "US"),
    ("Crown Robotics", "Industrials", "Specialty Industrial Machinery", "US"),
    ("Dynex Labs", "Healthcare", "Diagnostics & Research", "US"),
    ("Evolt Motors", "Consumer Cyclical", "Auto Manufacturers", "CN"),
    ("Fargo Biotech", "Healthcare", "Biotechnology", "US"),
    ("Glimmer Media", "Communication Services", "Entertainment", "US"),
    ("Hexalt Systems", "Technology", "Software - Infrastructure", "US"),
    ("Ionique Devices", "Technology", "Semiconductors", "IL"),
    ("Jolt Retail", "Consumer Cyclical", "Specialty Retail", "US"),
    ("Kronos Air", "Industrials", "Airlines", "US"),
]
TIERS = ["A", "B", "C", "B", "C", "A"]
RECOMMENDATIONS = ["TAKE", "CAUTION", "PASS"]
REASONS = ["relative volume well above average", "clean break of a tested level",
           "float small for the volume", "extended from VWAP", "sector moving with it"]


def sample_alert(index, symbol=None):
    kind, details = KINDS[index % len(KINDS)]
    name_index = index % len(SYMBOLS)
    company, sector, industry, country = COMPANIES[name_index]
    price = round(2.5 + (index * 7.31) % 40, 2)
    spread = 0.3 + (index * 37 % 23) / 10.0
    float_shares = 8000000 + (index * 1300000) % 90000000
    body = {
        "symbol": symbol or SYMBOLS[name_index],
        "timestamp": datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z"),
        "alert_type": kind,
        "price": price,
        "volume": 150000 + (index * 48611) % 5000000,
        "volume_ratio": round(1.2 + (index % 9) * 0.7, 2),
        "session": "regular",
        "details": dict(type=kind, **details(price, spread)),
        "data_source": "demo",
        "quality_tier": TIERS[index % len(TIERS)],
        "company_name": company,
        "sector": sector,
        "industry": industry,
        "country": country,
        "float_shares": float_shares,
        "previous_close": round(price * (0.85 + (index % 7) * 0.03), 2),
        "short_percent": round(2.0 + (index * 13 % 280) / 10.0, 1),
        "market_cap": round(price * float_shares * 1.3, -5),
        "recommendation": RECOMMENDATIONS[index % len(RECOMMENDATIONS)],
        "confidence_score": round(0.5 + (index % 5) * 0.1, 2),
        "reasoning": [REASONS[index % len(REASONS)]],
        "evaluation_latency_us": 900,
    }
    return json.dumps(body, separators=(",", ":"))


def padded_alert(index, symbol, size):
    """A sample alert whose company name makes the body exactly `size` bytes long."""
    body = json.loads(sample_alert(index, symbol))
    body["company_name"] = ""
    base = len(json.dumps(body, separators=(",", ":")))
    if size < base:
        raise SystemExit("publish_alerts: --pad-to %d is below the %d bytes of the alert itself" % (size, base))
    body["company_name"] = "P" * (size - base)
    return json.dumps(body, separators=(",", ":"))


def connect(args):
    params = pika.ConnectionParameters(
        host="127.0.0.1", port=args.port,
        credentials=pika.PlainCredentials(args.user, args.password),
        connection_attempts=3, retry_delay=1, heartbeat=0)
    return pika.BlockingConnection(params)


def wait_for_consumer(args, queue, limit=120.0):
    """Until `queue` exists with a consumer: a fanout exchange drops what no queue takes."""
    deadline = time.monotonic() + limit
    connection = connect(args)
    try:
        while time.monotonic() < deadline:
            channel = connection.channel()
            try:
                if channel.queue_declare(queue=queue, passive=True).method.consumer_count > 0:
                    return
                channel.close()
            except pika.exceptions.ChannelClosedByBroker:
                pass  # not declared yet
            time.sleep(0.1)
    finally:
        connection.close()
    raise SystemExit("publish_alerts: no consumer on %s within %.0f s" % (queue, limit))


def flood(args, count, start):
    """Publishes `count` prepared sample bodies as fast as the broker takes them."""
    bodies = [sample_alert(start + i).encode() for i in range(64)]
    connection = connect(args)
    channel = connection.channel()
    for i in range(count):
        channel.basic_publish(exchange=args.exchange, routing_key="", body=bodies[i & 63])
    connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True, help="AMQP port of the broker on 127.0.0.1")
    parser.add_argument("--user", default="guest")
    parser.add_argument("--password", default="guest")
    parser.add_argument("--exchange", default="quorvalin.alerts.evaluated")
    parser.add_argument("--count", type=int, default=1, help="how many sample alerts")
    parser.add_argument("--rate", type=float, default=0, help="alerts per second; 0: as fast as possible")
    parser.add_argument("--body", action="append", help="publish this body as it stands (repeatable)")
    parser.add_argument("--symbols", help="comma-separated symbols, one alert each")
    parser.add_argument("--start", type=int, default=0, help="index of the first sample alert")
    parser.add_argument("--workers", type=int, default=1, help="publishers at once (with --rate 0)")
    parser.add_argument("--wait-consumer", metavar="QUEUE", help="first wait until QUEUE has a consumer")
    parser.add_argument("--first-symbol", help="an alert with this symbol before the others")
    parser.add_argument("--last-symbol", help="an alert with this symbol after all the others")
    parser.add_argument("--pad-to", type=int, metavar="BYTES",
                        help="with --symbols: each alert's company name padded so its body has BYTES bytes")
    parser.add_argument("--confirm", action="store_true",
                        help="publisher confirms: each publish waits until the broker has taken it")
    parser.add_argument("--times", action="store_true",
                        help="print 'declared T' and one 'SYMBOL T' line per publish (time.monotonic)")
    args = parser.parse_args()

    if args.wait_consumer:
        wait_for_consumer(args, args.wait_consumer)

    connection = connect(args)
    channel = connection.channel()
    channel.exchange_declare(exchange=args.exchange, exchange_type="fanout", durable=True)
    if args.times:
        print("declared %.6f" % time.monotonic(), flush=True)
    if args.confirm:
        channel.confirm_delivery()
    if args.first_symbol:
        channel.basic_publish(exchange=args.exchange, routing_key="", body=sample_alert(0, args.first_symbol).encode())

    started = time.monotonic()
    sent = 0
    if args.workers > 1 and not args.body and not args.symbols and args.rate <= 0:
        share = [args.count // args.workers + (1 if w < args.count % args.workers else 0) for w in range(args.workers)]
        workers = [multiprocessing.Process(target=flood, args=(args, n, args.start + w)) for w, n in enumerate(share)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        if any(w.exitcode != 0 for w in workers):
            raise SystemExit("publish_alerts: a publisher failed")
        sent = args.count
    else:
        if args.body:
            bodies = ((None, b) for b in args.body)
        elif args.symbols:
            make = (lambda i, s: padded_alert(i, s, args.pad_to)) if args.pad_to else sample_alert
            bodies = ((s, make(args.start + i, s)) for i, s in enumerate(args.symbols.split(",")))
        else:
            bodies = ((None, sample_alert(args.start + i)) for i in range(args.count))
        interval = 1.0 / args.rate if args.rate > 0 else 0
        for symbol, body in bodies:
            if interval:
                delay = started + sent * interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            # With confirms this returns once the broker has taken the message, routed or not: a
            # fanout exchange without a bound queue drops it and still confirms it.
            channel.basic_publish(exchange=args.exchange, routing_key="", body=body.encode())
            if args.times:
                print("%s %.6f" % (symbol or sent, time.monotonic()), flush=True)
            sent += 1
    elapsed = time.monotonic() - started
    if args.last_symbol:
        channel.basic_publish(exchange=args.exchange, routing_key="", body=sample_alert(0, args.last_symbol).encode())
    connection.close()
    print(f"published {sent} in {elapsed:.2f} s", file=sys.stderr)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
    except pika.exceptions.AMQPError as error:
        print(f"publish_alerts: {error!r}", file=sys.stderr)
        sys.exit(1)
