#!/usr/bin/python3
"""The program in conditions a trader meets over a long day: a terminal narrower than the table,
resized while it runs, a feed that sends huge texts or floods garbage, a log path that is not a
plain file, and signals of every kind from outside.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH, and an injectable size cap for feed content in the log, read from
PELLORAN_TEST_LOG_FEED_CAP), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import fcntl
import os
import re
import resource
import signal
import stat
import struct
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_driver import PtyProcess, Screen  # noqa: E402
from terminal_session_test import WsPtyTest  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
PEER = os.environ.get("PELLORAN_WS_PEER", "")
TOP_BORDER = "┌─ ALERTS " + "─" * 91 + "┐"
TOP_BORDER_START = "┌─ ALERTS "
COMPACT = "[agent]\n[display]\ndisplay_mode = \"compact\"\nupdate_interval_ms = 50\n"


class WrappingScreen(Screen):
    """A screen that behaves like a real terminal at its right margin: a character written past
    the last column wraps to the next line (scrolling at the bottom) unless automatic wrapping is
    off, and lines that leave the top go into a scrollback. On a resize it either cuts lines (as xterm does) or reflows them
    (as most other terminals do: a line wider than the new width takes several rows)."""

    def __init__(self, rows, columns, reflow=False):
        super().__init__(rows, columns)
        self.reflow = reflow
        self.scrollback = []
        self.wrap_pending = False
        # Whether a row continues on the next one (it was wrapped, not ended by LF).
        self.continued = [False] * rows

    def _scroll(self):
        self.scrollback.append("".join(self.lines[0]).rstrip())
        self.lines.pop(0)
        self.lines.append([" "] * self.columns)
        self.continued.pop(0)
        self.continued.append(False)

    def _put(self, ch):
        if self.wrap_pending:
            self.continued[self.row] = True
            self._newline()
            self.col = 0
            self.wrap_pending = False
        self.lines[self.row][self.col] = ch
        if self.col == self.columns - 1:
            # Without automatic wrapping the next character takes the last column again.
            self.wrap_pending = self.autowrap
        else:
            self.col += 1

    def _escape_seen(self):
        self.wrap_pending = False

    def _carriage_return(self):
        super()._carriage_return()
        self.wrap_pending = False

    def _line_feed(self):
        self.wrap_pending = False
        super()._line_feed()

    def _erase_line(self):
        super()._erase_line()
        self.continued[self.row] = False

    def _erase_below(self):
        super()._erase_below()
        for r in range(self.row + 1, self.rows):
            self.continued[r] = False

    def resize(self, rows, columns):
        if self.reflow:
            self._reflow(rows, columns)
        else:
            for r in range(self.rows):
                line = self.lines[r][:columns]
                self.lines[r] = line + [" "] * (columns - len(line))
            self.columns = columns
            # Rows leave at the top when the cursor would fall off the bottom.
            while self.row >= rows:
                self._scroll()
                self.row -= 1
            self.lines = self.lines[:rows] + [[" "] * columns for _ in range(rows - len(self.lines))]
            self.continued = self.continued[:rows] + [False] * (rows - len(self.continued))
            self.rows = rows
            self.col = min(self.col, columns - 1)
        self.wrap_pending = False

    def _reflow(self, rows, columns):
        # Logical lines (rows joined where they were wrapped), the cursor as an offset in one.
        logical = []
        cursor = None
        current = []
        for r in range(self.rows):
            if r == self.row:
                cursor = (len(logical), len(current) + self.col)
            current.extend(self.lines[r])
            if not self.continued[r]:
                logical.append(current)
                current = []
        if current:
            logical.append(current)
        new_lines, new_continued = [], []
        cursor_at = (0, 0)
        for n, cells in enumerate(logical):
            text = "".join(cells).rstrip()
            keep = len(text)
            if cursor is not None and cursor[0] == n:
                keep = max(keep, cursor[1] + 1)
            chunks = [cells[k:k + columns] for k in range(0, max(keep, 1), columns)]
            for k, chunk in enumerate(chunks):
                if cursor is not None and cursor[0] == n and k == min(cursor[1] // columns, len(chunks) - 1):
                    cursor_at = (len(new_lines), cursor[1] - k * columns)
                new_lines.append(chunk + [" "] * (columns - len(chunk)))
                new_continued.append(k < len(chunks) - 1)
        # Blank rows below the cursor carry nothing; the rest keeps the cursor on screen.
        last = max(cursor_at[0], max((i for i, l in enumerate(new_lines) if "".join(l).strip()), default=0))
        new_lines, new_continued = new_lines[:last + 1], new_continued[:last + 1]
        while len(new_lines) > rows:
            self.scrollback.append("".join(new_lines.pop(0)).rstrip())
            new_continued.pop(0)
            cursor_at = (cursor_at[0] - 1, cursor_at[1])
        while len(new_lines) < rows:
            new_lines.append([" "] * columns)
            new_continued.append(False)
        self.lines, self.continued = new_lines, new_continued
        self.rows, self.columns = rows, columns
        self.row, self.col = max(cursor_at[0], 0), min(cursor_at[1], columns - 1)


class RobustPty(PtyProcess):
    """PtyProcess with a real terminal's margins, a chosen size, every signal at its default
    action and no core files."""

    def __init__(self, argv, rows=40, columns=140, reflow=False, **kwargs):
        self.start_rows, self.start_columns = rows, columns
        super().__init__(argv, **kwargs)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.screen = WrappingScreen(rows, columns, reflow)

    def _make_controlling_tty(self):
        # What the harness itself ignores or blocks must not change what a signal does here.
        for sig in range(1, signal.NSIG):
            if sig in (signal.SIGKILL, signal.SIGSTOP):
                continue
            try:
                signal.signal(sig, signal.SIG_DFL)
            except (OSError, ValueError):
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", self.start_rows, self.start_columns, 0, 0))
        super()._make_controlling_tty()

    def close(self):
        if not getattr(self, "closed", False):
            self.closed = True
            super().close()

    def resize(self, rows, columns):
        """The terminal changes size between two frames: everything written so far lands in the
        old geometry first, nothing written later in it.

        The program is held still meanwhile. A terminal that takes its new size while a frame for
        the old one is still on the way shows that frame in the wrong geometry, a race that no
        program can see; on a busy machine this harness would lose it often enough to fail."""
        os.kill(self.proc.pid, signal.SIGSTOP)
        try:
            self.pump(0.01)
            while self.master_ready():
                self.pump(0)
            self.screen.resize(rows, columns)
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        finally:
            os.kill(self.proc.pid, signal.SIGCONT)

    def master_ready(self):
        import select
        r, _, _ = select.select([self.master], [], [], 0)
        return bool(r)

    def wait_exit_unread(self, timeout):
        """Waits for the program to end without reading its terminal; returns the seconds it
        took, or None when it did not end within `timeout`."""
        started = time.monotonic()
        while time.monotonic() - started < timeout:
            if self.proc.poll() is not None:
                return time.monotonic() - started
            time.sleep(0.02)
        return None

    def output_for(self, seconds):
        """Reads for `seconds` and returns how many bytes the program wrote to the terminal."""
        before = len(self.raw_output)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(0.02)
        return len(self.raw_output) - before


class RobustnessTest(WsPtyTest):
    scratch_prefix = "pelloran-robust-"

    def launch(self, argv, env=None, **kwargs):
        full_env = {"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}
        full_env.update(env or {})
        p = RobustPty(argv, env=full_env, cwd=self.dir, **kwargs)
        self.procs.append(p)
        return p

    def start(self, args, env=None, config=COMPACT, **kwargs):
        return self.launch([BIN, "--config", self.write_config(config)] + args, env, **kwargs)

    def ws_url(self, peer):
        return "ws://127.0.0.1:%d/alerts" % peer.port

    def log_text(self):
        if not os.path.exists(self.log_path) or not stat.S_ISREG(os.lstat(self.log_path).st_mode):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def assert_stopped_cleanly(self, p):
        self.assertEqual(p.wait_exit(), 0, p.stderr())
        if p.proc.stderr is None:
            self.assertIn("Pelloran stopped", p.screen.text())
        else:
            self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-200:]))
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        self.assertEqual(p.screen.unknown, [], "unexpected control output")

    def assert_one_table(self, p, columns):
        lines = p.screen.text_lines()
        for line in lines:
            self.assertLessEqual(len(line), columns, line)
        tops = [i for i, line in enumerate(lines) if line.startswith(TOP_BORDER_START)]
        bottoms = [i for i, line in enumerate(lines) if line.startswith("└")]
        self.assertEqual(len(tops), 1, "\n".join(lines))
        self.assertEqual(len(bottoms), 1, "\n".join(lines))
        self.assertLess(tops[0], bottoms[0])
        return lines, tops[0], bottoms[0]

    # --- item: every fatal signal restores the terminal -----------------------------------

    def test_every_fatal_signal_restores_the_terminal(self):
        # Signals whose default action ends the process: each must leave the terminal as the
        # shell had it, and still end the process by that signal.
        fatal = ["SIGQUIT", "SIGILL", "SIGTRAP", "SIGSYS", "SIGXCPU", "SIGUSR1", "SIGUSR2", "SIGALRM",
                 "SIGVTALRM", "SIGPROF", "SIGXFSZ", "SIGTERM", "SIGHUP", "SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE",
                 "SIGSTKFLT", "SIGPWR", "SIGIO", "SIGRTMIN", "SIGRTMAX"]
        for name in fatal:
            sig = getattr(signal, name, None)
            if sig is None:
                continue
            with self.subTest(signal=name):
                p = self.start(["--websocket-url", "ws://127.0.0.1:9/none"])
                p.wait_raw_mode()
                os.kill(p.proc.pid, sig)
                p.wait_exit()
                self.assertEqual(p.proc.returncode, -sig)
                self.assertEqual(p.mode_after(), p.mode_before, "terminal left raw")
                p.close()

    def test_signals_that_are_errors_or_ignored_do_not_end_the_program(self):
        # A write to a closed pipe is an error of the write, not a death; a signal the user had
        # ignored before starting (nohup) stays ignored.
        p = self.start(["--websocket-url", "ws://127.0.0.1:9/none"])
        p.wait_raw_mode()
        os.kill(p.proc.pid, signal.SIGPIPE)
        time.sleep(0.5)
        self.assertIsNone(p.proc.poll(), "a write-error signal ended the program")
        p.send(b"q")
        self.assert_stopped_cleanly(p)

        # A launcher that ignores SIGHUP and then becomes the program, as nohup does.
        launcher = ("import os, signal, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
                    "os.execv(sys.argv[1], sys.argv[1:])")
        q = self.launch(["/usr/bin/python3", "-c", launcher, BIN, "--config", self.write_config(COMPACT),
                         "--websocket-url", "ws://127.0.0.1:9/none"])
        q.wait_raw_mode()
        os.kill(q.proc.pid, signal.SIGHUP)
        time.sleep(0.5)
        self.assertIsNone(q.proc.poll(), "SIGHUP ignored at start ended the program")
        q.send(b"q")
        self.assert_stopped_cleanly(q)

    def test_a_stop_in_a_group_no_shell_can_continue_is_survived(self):
        # The program leads a session of its own here, so its process group is orphaned: the
        # system discards a stop that no shell could ever continue. The program runs on, raw,
        # with one table, instead of stopping itself some other way.
        peer = self.peer({"connections": [{"steps": [{"rows": {"count": 3, "interval": 0.01}}]}]})
        p = self.start(["--websocket-url", self.ws_url(peer)])
        p.wait_raw_mode()
        p.wait_for(lambda: "3 alerts" in p.screen.text(), what="three rows")
        os.kill(p.proc.pid, signal.SIGTSTP)
        p.output_for(0.5)
        self.assertIsNone(p.proc.poll())
        with open("/proc/%d/stat" % p.proc.pid) as f:
            self.assertNotEqual(f.read().rsplit(")", 1)[1].split()[0], "T", "the program stopped")
        p.wait_raw_mode()
        self.assert_one_table(p, 140)
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    # --- item: the log file cannot hang, redirect or fill the machine -----------------------

    def test_log_path_that_is_a_fifo_neither_blocks_nor_is_written(self):
        os.mkfifo(self.log_path, 0o600)
        p = self.start(["--websocket-url", "ws://127.0.0.1:9/none"])
        p.wait_raw_mode(timeout=10)
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.log_path).st_mode))

    def test_flood_of_unparseable_messages_is_thinned_in_the_log(self):
        garbage = "not json " + "x" * 200
        count = 1000
        peer = self.peer({"connections": [{"steps": [{"send": garbage}] * count + [{"sleep": 1.5}]
                                           + [{"close": {"code": 4000, "reason": "bye"}}]}]})
        p = self.start(["--websocket-url", self.ws_url(peer)])
        p.wait_raw_mode()
        p.wait_for(lambda: "Connection closed by server" in self.log_text(), timeout=30,
                   what="the close after the flood")
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        log = self.log_text()
        failures = log.count("Failed to parse WebSocket message: ")
        # The burst passes whole, then about 20 a second over the few seconds of the flood.
        self.assertGreaterEqual(failures, 200)
        self.assertLess(failures, 400, "flood not thinned")
        summaries = re.findall(r"… (\d+) similar messages not logged in the last (\d+) s", log)
        self.assertTrue(summaries, log[-2000:])
        self.assertEqual(sum(int(n) for n, _ in summaries) + failures, count)
        # The connection's own lines are never thinned.
        self.assertIn("WebSocket error: Connection closed by server", log)

    def test_feed_content_stops_at_the_size_cap_but_connection_lines_go_on(self):
        cap = 20000
        peer = self.peer({"connections": [
            {"steps": [{"send": "garbage " + "y" * 300}] * 150 + [{"close": {"code": 4000, "reason": "bye"}}]},
            {"steps": [{"send": "more garbage"}] * 5 + [{"close": {"code": 4000, "reason": "bye"}}]},
        ]})
        p = self.start(["--websocket-url", self.ws_url(peer)],
                       env={"PELLORAN_TEST_LOG_FEED_CAP": str(cap)})
        p.wait_raw_mode()
        p.wait_for(lambda: self.log_text().count("Connection closed by server") >= 2, timeout=30,
                   what="two sessions")
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        log = self.log_text()
        self.assertIn("messages about the feed's content are no longer logged until the next start", log)
        self.assertEqual(log.count("no longer logged until the next start"), 1)
        self.assertNotIn("more garbage", log)
        self.assertLess(len(log.encode()), cap + 4096)
        self.assertIn("Reconnecting to WebSocket...", log)
        self.assertEqual(log.count("WebSocket error: Connection closed by server"), 2)

    # --- item: an output nobody reads holds neither the keys nor the stop ------------------------

    def test_output_that_stops_being_read_holds_neither_keys_nor_the_stop(self):
        # A feed of rows and a redraw every 50 ms fill a terminal or a pipe that nobody reads
        # within a fraction of a second. The stop must still come at once, the closing texts
        # wait 2 s at most, and the terminal is given back as it was.
        for output, stop in [("terminal", "q"), ("terminal", "SIGINT"), ("pipe", "q"), ("pipe", "SIGINT")]:
            with self.subTest(output=output, stop=stop):
                peer = self.peer({"connections": [{"steps": [{"rows": {"count": 20000, "interval": 0.002}}]}]})
                reader = writer = None
                if output == "pipe":
                    reader, writer = os.pipe()
                p = self.start(["--websocket-url", self.ws_url(peer)], stdout=writer)
                if writer is not None:
                    os.close(writer)
                try:
                    p.wait_raw_mode()
                    if output == "terminal":
                        p.wait_screen(" alerts (compact) ")
                    time.sleep(1.5)  # nobody reads meanwhile: the output is full long before
                    self.assertFalse(fcntl.fcntl(p.slave, fcntl.F_GETFL) & os.O_NONBLOCK,
                                     "the terminal the shell shares was made non-blocking")
                    if stop == "q":
                        p.send(b"q")
                    else:
                        os.kill(p.proc.pid, signal.SIGINT)
                    took = p.wait_exit_unread(10)
                    self.assertIsNotNone(took, "the program did not end while its output was not read")
                    self.assertLess(took, 4.5)
                    self.assertEqual(p.proc.returncode, 0)
                    self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
                    self.assertFalse(fcntl.fcntl(p.slave, fcntl.F_GETFL) & os.O_NONBLOCK)
                    p.wait_exit()
                    self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-200:]))
                finally:
                    if reader is not None:
                        os.close(reader)
                    p.close()
                    peer.stop()

    def test_frames_come_back_whole_after_the_terminal_stalled(self):
        # Frames that did not fit are finished or replaced, never cut by the start of another:
        # once the terminal reads again it shows one whole table with the latest rows.
        peer = self.peer({"connections": [{"steps": [{"rows": {"count": 1500, "interval": 0.002}}]}]})
        p = self.start(["--websocket-url", self.ws_url(peer)], columns=140,
                       config=COMPACT + "max_alerts = 100000\n")
        p.wait_raw_mode()
        p.wait_screen(" alerts (compact) ")
        time.sleep(1.5)
        p.wait_for(lambda: " 1500 alerts " in p.screen.text(), timeout=20, what="every row counted")
        p.output_for(0.3)
        lines, top, bottom = self.assert_one_table(p, 140)
        self.assertEqual(bottom - top, 5)
        self.assertTrue(all(len(lines[i]) == 102 and lines[i][-1] in "│┐┘" for i in range(top, bottom + 1)),
                        "\n".join(lines[top:bottom + 1]))
        self.assertEqual(p.screen.unknown, [])
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    # --- item: the table keeps its shape in any terminal -------------------------------------

    def test_narrow_terminal_never_wraps_or_scrolls(self):
        peer = self.peer({"connections": [{"steps": [
            {"row": {"symbol": "NARROW", "tier": "A", "tier_display": "A"}},
            {"news": {"symbol": "NARROW", "keywords": ["fda", "merger"], "articles": []}},
        ]}]})
        p = self.start(["--websocket-url", self.ws_url(peer)], columns=80, stderr_to_tty=True)
        p.wait_screen("NARROW")
        p.wait_raw_mode()
        scrolled = len(p.screen.scrollback)
        p.output_for(1.5)  # some 30 redraws
        self.assertEqual(len(p.screen.scrollback), scrolled, "redraws pushed lines into the scrollback")
        lines, top, bottom = self.assert_one_table(p, 80)
        self.assertEqual(bottom - top, 2 + 3)  # header, three body lines, status line
        self.assertEqual(lines[top], TOP_BORDER[:80])
        self.assertIn("Alert Types:", p.screen.text(), "the legend left the screen")
        self.assertTrue(next(line for line in lines if "NARROW" in line).startswith("│ ("))
        p.send(b"q")
        self.assert_stopped_cleanly(p)
        self.assertNotIn(TOP_BORDER_START, p.screen.text(), "region not cleared")

    def test_resize_between_frames_leaves_nothing_stale(self):
        for reflow in (False, True):
            with self.subTest(reflow=reflow):
                peer = self.peer({"connections": [{"steps": [
                    {"rows": {"count": 3, "interval": 0.01}}]}]})
                p = self.start(["--websocket-url", self.ws_url(peer)], columns=140, reflow=reflow)
                p.wait_raw_mode()
                p.wait_for(lambda: "3 alerts" in p.screen.text(), what="three rows")
                for columns in (90, 60, 130, 45, 100, 70):
                    p.resize(40, columns)
                    p.output_for(0.12)
                p.output_for(0.4)
                lines, top, bottom = self.assert_one_table(p, 70)
                self.assertEqual(bottom - top, 5)
                self.assertEqual(sum(1 for line in lines if line.startswith("│")), 4, "\n".join(lines))
                p.resize(40, 140)
                p.output_for(0.4)
                lines, top, bottom = self.assert_one_table(p, 140)
                self.assertEqual(lines[top], TOP_BORDER)
                # Wide enough again: every line whole, up to its right bar.
                self.assertEqual(len(lines[bottom]), 102)
                self.assertTrue(all(lines[i][-1] in "│┐┘" for i in range(top, bottom + 1)),
                                "\n".join(lines[top:bottom + 1]))
                p.send(b"q")
                self.assert_stopped_cleanly(p)
                p.close()

    def test_huge_symbol_is_cut_and_keeps_the_screen(self):
        peer = self.peer({"connections": [{"steps": [
            {"row": {"symbol": "W" * 1_000_000, "tier": "A", "tier_display": "A",
                     "company_name": "C" * 100_000}},
            {"row": {"symbol": "SMALL"}},
        ]}]})
        p = self.start(["--websocket-url", self.ws_url(peer)], columns=140, stderr_to_tty=True)
        p.wait_screen("SMALL", timeout=20)
        scrolled = len(p.screen.scrollback)
        written = p.output_for(1.0)  # some 20 redraws
        self.assertLess(written, 20 * 8000, "each redraw still carries the huge text")
        self.assertEqual(len(p.screen.scrollback), scrolled)
        self.assertIn("Starting Pelloran", p.screen.text())
        lines, top, bottom = self.assert_one_table(p, 140)
        row = next(line for line in lines if "WWWW" in line)
        self.assertEqual(len(row), 140, row)
        p.send(b"q")
        self.assert_stopped_cleanly(p)


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
