#!/usr/bin/python3
"""What a hostile feed's texts leave on the terminal and in the log: the characters that steer a
terminal's bidirectional algorithm (embeddings, overrides, isolates and marks) never reach
either as raw bytes; on screen each is one replacement character, in the log an escape.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import terminal_session_test as session  # noqa: E402

BIDI = ["\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
        "\u2066", "\u2067", "\u2068", "\u2069", "\u200e", "\u200f", "\u061c"]
REPLACEMENT = "\ufffd"


class FeedTextTest(session.SessionTest):
    scratch_prefix = "pelloran-pty-text-"

    def test_bidi_controls_reach_neither_the_terminal_nor_the_log(self):
        rlo, lri, pdi = "\u202e", "\u2066", "\u2069"
        peer = self.peer({"connections": [{"steps": [
            # One control in every text the table draws from a row, the kind letter included.
            {"row": {"symbol": rlo + "EVIL", "tier": "A", "tier_display": "\u202d",
                     "volume_display": "1.2M\u202c", "country": "U\u202aS", "float_display": "1M\u202b",
                     "company_name": "Acme " + lri + "Corp" + pdi, "sector": "Tech\u200f",
                     "industry": "Soft\u061cware", "data_source": "\u200edemo"}},
            {"row": {"symbol": "NEWSY", "alert_type_code": rlo, "has_breaking_news": True,
                     "news_headline": "Head" + rlo + "line", "breaking_news_keywords": ["k\u2067w"]}},
            {"news": {"symbol": "NEWSY", "keywords": ["\u2068up"],
                      "articles": [{"provider": "wire", "article_id": "a-2",
                                    "headline": "Late " + rlo + "news", "article_time": "2026-01-02T03:04:05Z",
                                    "matched_keywords": []}]}},
            # A message that does not read is logged whole.
            {"send": "not json " + rlo + " at all"},
            {"row": {"symbol": "LAST"}},
        ]}]})
        p = self.start(["--websocket-url", self.ws_url(peer), "--standard"])
        p.wait_screen("LAST")
        p.wait_screen("Late " + REPLACEMENT + "news")
        p.wait_raw_mode()
        # Every byte the program wrote to its terminal.
        written = p.raw_output.decode("utf-8", "strict")
        for c in BIDI:
            self.assertNotIn(c, written, "U+%04X reached the terminal" % ord(c))
        screen = p.screen.text_lines()
        evil = next(line for line in screen if "EVIL" in line)
        self.assertIn(" " + REPLACEMENT + "EVIL ", evil)
        for shown in ["1.2M" + REPLACEMENT, "U" + REPLACEMENT + "S", "1M" + REPLACEMENT]:
            self.assertIn(shown, evil)
        # The kind letter's cell of a row whose code was a control.
        newsy = next(line for line in screen if "NEWSY" in line)
        self.assertIn("  " + REPLACEMENT + " NEWSY", newsy)
        self.assertIn(REPLACEMENT + "up", newsy)
        company = screen[screen.index(evil) + 1]
        self.assertIn("Acme " + REPLACEMENT + "Corp" + REPLACEMENT + " | Tech" + REPLACEMENT + "/Soft"
                      + REPLACEMENT + "ware | " + REPLACEMENT + "demo", company)
        # One replacement for one control: the columns keep their widths.
        for line in (evil, company, newsy):
            self.assertEqual(len(line), 102, line)

        p.send(b"q")
        self.assert_stopped_cleanly(p)
        with open(self.log_path, "rb") as f:
            log = f.read().decode("utf-8", "strict")
        for c in BIDI:
            self.assertNotIn(c, log, "U+%04X reached the log" % ord(c))
        self.assertIn("not json \\u{202e} at all", log)


if __name__ == "__main__":
    if not session.BIN or not session.PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
