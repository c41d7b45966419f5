#!/usr/bin/python3
"""The program as a user runs it: in a pseudo-terminal, against a real WebSocket feed.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_driver import PtyProcess  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
PEER = os.environ.get("PELLORAN_WS_PEER", "")
TOP_BORDER = "┌─ ALERTS " + "─" * 91 + "┐"


class WsPeer:
    """tests/peers/ws_server.py on a free loopback port, playing one scenario."""

    def __init__(self, workdir, scenario, host=None):
        self.record_path = os.path.join(workdir, "peer-record.jsonl")
        scenario_path = os.path.join(workdir, "scenario.json")
        with open(scenario_path, "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        # `host`: one loopback address of a network of the test's own (127.0.0.1 otherwise).
        argv = ["/usr/bin/python3", PEER, "--scenario", scenario_path, "--record", self.record_path]
        if host:
            argv += ["--host", host]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("peer did not start: %r" % line)
        self.port = int(line.split()[1])

    def records(self):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_record(self, event, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [r for r in self.records() if r["event"] == event]
            if found:
                return found
            time.sleep(0.05)
        raise AssertionError("peer never recorded %s: %s" % (event, self.records()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class WsPtyTest(unittest.TestCase):
    """A scratch folder with the program's log in it, and the WebSocket peers and pseudo-terminals
    a test starts, all removed when it ends."""

    scratch_prefix = "pelloran-pty-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.scratch_prefix)
        self.log_path = os.path.join(self.dir, "pelloran.log")
        self.peers = []
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.close()
        for peer in self.peers:
            peer.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_messages(self):
        """The level and the message of each line of the program's log."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            # "2026-01-02T03:04:05.123456Z  INFO message"
            return [line[28:] for line in f.read().splitlines()]

    def write_config(self, text):
        path = os.path.join(self.dir, "pelloran.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def peer(self, scenario):
        peer = WsPeer(self.dir, scenario)
        self.peers.append(peer)
        return peer


class SessionTest(WsPtyTest):

    def start(self, args, env=None, config="[agent]\n[display]\ndisplay_mode = \"compact\"\n", **kwargs):
        full_env = {"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}
        full_env.update(env or {})
        if config is not None:
            args = ["--config", self.write_config(config)] + args
        p = PtyProcess([BIN] + args, env=full_env, cwd=self.dir, **kwargs)
        self.procs.append(p)
        return p

    def log_lines(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            return f.read().splitlines()

    def assert_log_has(self, level, message):
        for line in self.log_lines():
            # "2026-01-02T03:04:05.123456Z  INFO message"
            if line[27:].startswith(" %5s %s" % (level, message)) and line[26] == "Z":
                return
        self.fail("no %s line %r in\n%s" % (level, message, "\n".join(self.log_lines())))

    def assert_stopped_cleanly(self, p):
        self.assertEqual(p.wait_exit(), 0, p.stderr())
        self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-200:]))
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        self.assertNotIn(TOP_BORDER, p.screen.text(), "region not cleared")
        self.assertEqual(p.screen.unknown, [], "unexpected control output")

    def ws_url(self, peer, path="/alerts"):
        return "ws://127.0.0.1:%d%s" % (peer.port, path)

    # --- start-up texts and exit statuses -------------------------------------------------

    def test_missing_config_reports_the_chain_and_exits_1(self):
        p = self.start([], config=None)
        self.assertEqual(p.wait_exit(), 1)
        err = p.stderr()
        self.assertTrue(err.startswith("Error: Failed to load config from pelloran.toml\n\nCaused by:\n"), err)
        self.assertIn("    0: Failed to read config: pelloran.toml\n", err)
        self.assertIn("    1: ", err)
        self.assertNotIn("Starting Pelloran", err)
        self.assertEqual(p.mode_after(), p.mode_before)

    def test_no_terminal_fails_raw_mode_after_banner_and_legend(self):
        peer = self.peer({"connections": [{"steps": []}]})
        cfg = self.write_config("[agent]\n[display]\n")
        env = dict(os.environ, PELLORAN_TEST_LOG_PATH=self.log_path, NO_COLOR="1")
        proc = subprocess.run([BIN, "--config", cfg, "--websocket-url", self.ws_url(peer)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, start_new_session=True, timeout=20)
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("Starting Pelloran\nConfig: %s\nConnection: WebSocket (%s)\n\n" % (cfg, self.ws_url(peer)), err)
        self.assertIn("Monitoring: quorvalin.alerts.evaluated", err)
        self.assertIn("Error: Failed to enable raw mode\n\nCaused by:\n    ", err)

    def test_interrupt_during_broker_connect_stops_normally(self):
        # A broker that accepts the connection and never answers: the start-up hangs in the
        # connect until the interrupt arrives, then stops as after a stop key.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        port = silent.getsockname()[1]
        try:
            p = self.start(["--rabbitmq-url", "amqp://trader:hunter2@127.0.0.1:%d/%%2f" % port])
            p.wait_for(lambda: "Connection: RabbitMQ" in p.stderr(), what="banner")
            self.assertIn("Connection: RabbitMQ (amqp://trader:***@127.0.0.1:%d/%%2f)\n" % port, p.stderr())
            self.assertNotIn("hunter2", p.stderr())
            time.sleep(0.5)
            self.assertIsNone(p.proc.poll())
            os.kill(p.proc.pid, signal.SIGINT)
            self.assert_stopped_cleanly(p)
            self.assert_log_has("INFO", "Shutdown signal received")
        finally:
            silent.close()

    # --- the WebSocket session end to end ------------------------------------------------

    def test_rows_reach_the_screen_and_q_stops(self):
        peer = self.peer({"connections": [{"steps": [
            {"status": True},
            {"row": {"symbol": "ZZTOP", "tier": "A", "tier_display": "A", "price": 12.345,
                     "alert_type": "hod_break", "alert_type_code": "H", "float_display": "12.3M"}},
            {"app_ping": True},
            {"expect_text": 5},
        ]}]})
        p = self.start(["--websocket-url", self.ws_url(peer), "--api-key", "s3cret key"],
                       config="[agent]\n[display]\ndisplay_mode = \"compact\"\n")
        p.wait_screen("ZZTOP")
        p.wait_raw_mode()
        screen = p.screen.text_lines()
        self.assertIn(TOP_BORDER, screen)
        row = next(line for line in screen if "ZZTOP" in line)
        self.assertIn("  H ZZTOP    $12.35 ", row)
        self.assertEqual(len(row), 102, row)
        self.assertGreaterEqual(p.screen.bells, 1)

        # The text pong and the key in the query, percent-encoded.
        texts = [r["data"] for r in peer.wait_record("text")]
        self.assertIn('{"type":"Pong"}', texts)
        request = peer.records()[0]
        self.assertEqual(request["path"], "/alerts?api_key=s3cret%20key")

        p.send(b"q")
        self.assert_stopped_cleanly(p)
        err = p.stderr()
        self.assertIn("Connection: WebSocket (%s (with auth))\n" % self.ws_url(peer), err)
        self.assertNotIn("s3cret", err)
        self.assert_log_has("INFO", "Using WebSocket consumer")
        self.assert_log_has("INFO", "Connecting to WebSocket: %s?api_key=***" % self.ws_url(peer))
        self.assertNotIn("s3cret", "\n".join(self.log_lines()))
        # The consumer closed the connection on the way out.
        closes = peer.wait_record("client_close")
        self.assertEqual(closes[0]["code"], 1005)

    def test_stop_keys(self):
        for name, keys in [("Esc", b"\x1b"), ("Ctrl+C", b"\x03"), ("Q", b"Q")]:
            with self.subTest(name):
                peer = self.peer({"connections": [{"steps": []}]})
                p = self.start(["--websocket-url", self.ws_url(peer)])
                p.wait_screen(TOP_BORDER)
                p.wait_raw_mode()
                # Keys that are not stop keys, an arrow's sequence among them, change nothing.
                p.send(b"x\x1b[Ac")
                time.sleep(0.3)
                self.assertIsNone(p.proc.poll(), "a non-stop key stopped the program")
                p.send(keys)
                self.assert_stopped_cleanly(p)

    def test_interrupt_signal_stops_through_the_consumer(self):
        peer = self.peer({"connections": [{"steps": []}]})
        p = self.start(["--websocket-url", self.ws_url(peer)])
        p.wait_screen(TOP_BORDER)
        p.wait_raw_mode()
        peer.wait_record("open")
        # The server's accept comes before the client's upgrade is through: the session must be
        # open, or the stop ends the connect instead of closing the WebSocket.
        p.wait_for(lambda: any("WebSocket connected" in line for line in self.log_lines()),
                   what="the WebSocket connected line")
        os.kill(p.proc.pid, signal.SIGINT)
        self.assert_stopped_cleanly(p)
        self.assert_log_has("INFO", "Shutdown signal received")
        self.assert_log_has("INFO", "Shutdown signal received, closing WebSocket")

    def test_fatal_signal_restores_the_terminal(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGSEGV):
            with self.subTest(signal=sig.name):
                peer = self.peer({"connections": [{"steps": []}]})
                p = self.start(["--websocket-url", self.ws_url(peer)])
                p.wait_raw_mode()
                os.kill(p.proc.pid, sig)
                p.wait_exit()
                self.assertEqual(p.proc.returncode, -sig)
                self.assertEqual(p.mode_after(), p.mode_before)

    def test_standard_mode_news_and_tier_filter(self):
        peer = self.peer({"connections": [{"steps": [
            {"row": {"symbol": "LOWC", "tier": "C", "tier_display": "C"}},
            {"row": {"symbol": "TSLA", "tier": "B", "tier_display": "B", "company_name": "Tesla, Inc."}},
            {"news": {"symbol": "TSLA", "keywords": ["fda", "merger"], "articles": [],
                      "news_sentiment": -0.8}},
        ]}]})
        p = self.start(["--websocket-url", self.ws_url(peer), "--tier", "b", "--lines", "2"],
                       config="[agent]\n[display]\ndisplay_mode = \"standard\"\n")
        p.wait_screen(">> Breaking news available")
        lines = p.screen.text_lines()
        self.assertNotIn("LOWC", p.screen.text())
        row = next(line for line in lines if "TSLA" in line)
        self.assertTrue(row.rstrip("│").rstrip().endswith("fda,merger"), row)
        status = next(line for line in lines if line.startswith("└"))
        self.assertIn(" - 1 alerts (standard) - v", status)
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_reconnects_five_seconds_after_a_close(self):
        peer = self.peer({"connections": [
            {"steps": [{"close": {"code": 4000, "reason": "bye"}}]},
            {"steps": [{"row": {"symbol": "AGAIN"}}]},
        ]})
        p = self.start(["--websocket-url", self.ws_url(peer)])
        p.wait_screen("AGAIN", timeout=12)
        opens = [r for r in peer.records() if r["event"] == "request"]
        self.assertEqual(len(opens), 2)
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        self.assert_log_has("ERROR", "WebSocket error: Connection closed by server")
        self.assert_log_has("INFO", "Reconnecting to WebSocket...")

    def test_stop_during_reconnect_pause_and_unusable_log_file(self):
        # Nobody listens: every attempt fails and the program sits in the pause; the log path
        # is a folder, so logging is off and the program runs on.
        os.mkdir(os.path.join(self.dir, "logdir"))
        p = self.start(["--websocket-url", "ws://127.0.0.1:9/none"],
                       env={"PELLORAN_TEST_LOG_PATH": os.path.join(self.dir, "logdir")})
        p.wait_raw_mode()
        time.sleep(0.5)
        started = time.monotonic()
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        self.assertLess(time.monotonic() - started, 3.0)

    def test_log_colours_unless_no_color(self):
        peer = self.peer({"connections": [{"steps": []}]})
        p = self.start(["--websocket-url", self.ws_url(peer)], env={"NO_COLOR": ""})
        p.wait_raw_mode()
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        self.assertTrue(any(line.startswith("\x1b[2m") and "\x1b[32m INFO\x1b[0m Using WebSocket consumer" in line
                            for line in self.log_lines()), self.log_lines())


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
