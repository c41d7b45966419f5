#!/usr/bin/python3
"""The program in a pseudo-terminal against WebSocket servers that misbehave: they close and
never finish the closing handshake, break the protocol, or fall silent. A stop key must still
end the program at once, with the terminal restored.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import calendar
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_driver import PtyProcess  # noqa: E402
from terminal_session_test import TOP_BORDER, WsPeer, WsPtyTest  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
PEER = os.environ.get("PELLORAN_WS_PEER", "")
ROW = {"row": {"symbol": "ZZTOP"}}


class WsSessionTest(WsPtyTest):
    scratch_prefix = "pelloran-pty-ws-"

    def start(self, peer, url=None):
        config = os.path.join(self.dir, "pelloran.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[agent]\n[display]\ndisplay_mode = \"compact\"\n")
        url = url or "ws://127.0.0.1:%d/alerts" % peer.port
        p = PtyProcess([BIN, "--config", config, "--websocket-url", url],
                       env={"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}, cwd=self.dir)
        self.procs.append(p)
        return p

    def log_time(self, message):
        """The wall-clock time of the first log line with this message, None when there is none."""
        if not os.path.exists(self.log_path):
            return None
        with open(self.log_path, encoding="utf-8") as f:
            for line in f.read().splitlines():
                if line[28:].endswith(message):
                    stamp, _, micros = line[:27].rstrip("Z").partition(".")
                    return calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%S")) + int(micros) / 1e6
        return None

    def wait_log(self, p, level, message):
        expected = "%5s %s" % (level, message)
        p.wait_for(lambda: expected in self.log_messages(), timeout=10,
                   what="log line %r in\n%s" % (expected, "\n".join(self.log_messages())))

    def test_stop_keys_end_a_session_the_server_never_completes(self):
        cases = [
            # The server closes and then holds TCP open, sending nothing: the close is seen at
            # once, and q still ends the program.
            ("close never completed", b"q", False,
             [ROW, {"close": {"code": 1000, "reason": "bye", "keep_open": True}}],
             [("INFO", 'Alert WS: received Close frame from server: CloseFrame { code: 1000, reason: "bye" }'),
              ("ERROR", "WebSocket error: Connection closed by server")]),
            # A frame with a reserved opcode, the server holding TCP open afterwards.
            ("protocol error", b"\x1b", False,
             [ROW, {"silent": True}, {"raw": "8300"}],
             [("ERROR", "WebSocket error: WebSocket receive error: "
                        "The WebSocket frame contained an illegal opcode")]),
            # A server that stops answering: the stop's close frame is never answered either.
            ("silent server", b"\x03", True, [ROW, {"silent": True}], []),
        ]
        # (name, stop key, whether the stop finds the session open, steps, log lines first)
        for name, key, open_at_stop, steps, lines in cases:
            with self.subTest(name):
                peer = WsPeer(self.dir, {"connections": [{"steps": steps}]})
                self.peers.append(peer)
                p = self.start(peer)
                p.wait_screen("ZZTOP")
                p.wait_raw_mode()
                for level, message in lines:
                    self.wait_log(p, level, message)
                # The table goes on being drawn while the session is over or stalled.
                time.sleep(0.3)
                self.assertIsNone(p.proc.poll())
                started = time.monotonic()
                p.send(key)
                self.assertEqual(p.wait_exit(timeout=5), 0, p.stderr())
                self.assertLess(time.monotonic() - started, 3.0)
                self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-200:]))
                self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
                self.assertNotIn(TOP_BORDER, p.screen.text(), "region not cleared")
                self.assertEqual(p.screen.unknown, [], "unexpected control output")
                closing = " INFO Shutdown signal received, closing WebSocket"
                self.assertEqual(closing in self.log_messages(), open_at_stop, "\n".join(self.log_messages()))
                peer.stop()
                os.remove(self.log_path)

    def test_q_ends_the_program_once_the_close_frame_is_written(self):
        # (name, steps): the server answers at once, is flooding, or answers nothing at all.
        cases = [
            ("idle", [ROW]),
            ("flooding", [ROW, {"flood": {"count": 50000000}}]),
            ("cut off", [ROW, {"silent": True}]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.remove(self.log_path)
                peer = WsPeer(self.dir, {"connections": [{"steps": steps}]})
                self.peers.append(peer)
                p = self.start(peer)
                p.wait_screen("ZZTOP")
                p.wait_raw_mode()
                # A terminal takes a flood's frames as fast as they come; this reader's screen
                # model would not, and the closing texts would wait for it.
                p.discard_output = True
                settle = time.monotonic() + 0.5
                while time.monotonic() < settle:
                    p.pump()
                key_at = time.monotonic()
                p.send(b"q")
                self.assertEqual(p.wait_exit(timeout=10), 0, p.stderr())
                exit_wall = time.time()
                from_key = time.monotonic() - key_at
                closing_at = self.log_time("INFO Shutdown signal received, closing WebSocket")
                self.assertIsNotNone(closing_at, "\n".join(self.log_messages()))
                figures = "%.2f s from the key, %.2f s from the log line" % (from_key, exit_wall - closing_at)
                print("%s: %s" % (name, figures), file=sys.stderr)
                self.assertLess(from_key, 2.0, figures)
                # The key, the main loop and the stop watcher take a moment; the close itself is
                # no wait for the server.
                self.assertLess(exit_wall - closing_at, 1.0, figures)
                self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
                # The close frame left before the connection went (the cut-off server only
                # records frames; the others see the close).
                if name == "cut off":
                    frames = peer.wait_record("silent_frame")
                    self.assertEqual([f["opcode"] for f in frames][-1:], [8])
                else:
                    peer.wait_record("client_close")
                peer.stop()


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
