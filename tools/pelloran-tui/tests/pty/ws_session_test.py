#!/usr/bin/python3
"""The program in a pseudo-terminal against WebSocket servers that misbehave: they close and
never finish the closing handshake, break the protocol, or fall silent. A stop key must still
end the program at once, with the terminal restored.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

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

    def start(self, peer):
        config = os.path.join(self.dir, "pelloran.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("[agent]\n[display]\ndisplay_mode = \"compact\"\n")
        p = PtyProcess([BIN, "--config", config, "--websocket-url", "ws://127.0.0.1:%d/alerts" % peer.port],
                       env={"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}, cwd=self.dir)
        self.procs.append(p)
        return p

    def log_messages(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, encoding="utf-8") as f:
            # "2026-01-02T03:04:05.123456Z  INFO message": the level and the message.
            return [line[28:] for line in f.read().splitlines()]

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


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
