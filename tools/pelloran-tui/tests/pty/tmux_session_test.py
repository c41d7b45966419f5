#!/usr/bin/python3
"""The program in a real terminal, tmux, started from an interactive shell as a user starts it:
stopped and taken back with the shell's job control, and resized in storms through widths
narrower than the table. What the checks read is what tmux shows (capture-pane), and the
terminal's modes as the shell sees them (stty).

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import os
import random
import shlex
import signal
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal_session_test import WsPtyTest  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
PEER = os.environ.get("PELLORAN_WS_PEER", "")
TOP_BORDER_START = "┌─ ALERTS "
PROMPT = "READY$ "
CONFIG = "[agent]\n[display]\ndisplay_mode = \"compact\"\nupdate_interval_ms = 50\n"


class Tmux:
    """A tmux server of the test's own (its socket in the scratch folder) with one window that
    runs an interactive bash."""

    def __init__(self, workdir, columns, rows):
        self.socket = os.path.join(workdir, "tmux.sock")
        self.run("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(columns), "-y", str(rows),
                 "env PS1=%s HISTFILE=/dev/null bash --norc --noprofile -i" % shlex.quote(PROMPT))
        self.shell_pid = int(self.run("display-message", "-p", "-t", "t", "#{pane_pid}").strip())
        self.tty = self.run("display-message", "-p", "-t", "t", "#{pane_tty}").strip()
        self.control = None

    def run(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), check=True, capture_output=True,
                              text=True, timeout=20).stdout

    def type(self, text, enter=True):
        self.run("send-keys", "-t", "t", "-l", text)
        if enter:
            self.run("send-keys", "-t", "t", "Enter")

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "t").split("\n")

    def wait_screen(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            if predicate(lines):
                return lines
            time.sleep(0.05)
        raise AssertionError("timed out waiting for %s\n--- screen ---\n%s" % (what, "\n".join(self.screen())))

    def local_flags(self):
        fd = os.open(self.tty, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)[3]
        finally:
            os.close(fd)

    def resize_storm(self, widths, seconds):
        """Resizes the window to each width in turn, spread over about `seconds`, through one
        control-mode client (a command per resize would be too slow for a storm)."""
        control = subprocess.Popen(["tmux", "-S", self.socket, "-C", "attach", "-t", "t"], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pause = seconds / len(widths)
            for width in widths:
                control.stdin.write(b"resize-window -t t -x %d\n" % width)
                control.stdin.flush()
                time.sleep(pause)
        finally:
            control.stdin.close()
            try:
                control.wait(5)
            except subprocess.TimeoutExpired:
                control.kill()
                control.wait()

    def kill(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True, timeout=20)


def tables(lines):
    """The tables on screen: (top border row, bottom border row) pairs, and the rows that look
    like part of a table outside them."""
    tops = [i for i, line in enumerate(lines) if line.startswith(TOP_BORDER_START)]
    bottoms = [i for i, line in enumerate(lines) if line.startswith("└")]
    return tops, bottoms


def one_table(lines):
    tops, bottoms = tables(lines)
    return len(tops) == 1 and len(bottoms) == 1 and tops[0] < bottoms[0]


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        # Gone, or reaped between the open and the read.
        return None


class TmuxSessionTest(WsPtyTest):
    scratch_prefix = "pelloran-tmux-"

    def setUp(self):
        super().setUp()
        self.tmux = None
        self.program = None

    def tearDown(self):
        if self.program is not None and process_state(self.program) is not None:
            try:
                os.kill(self.program, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.tmux is not None:
            self.tmux.kill()
        super().tearDown()

    def open_shell(self, columns=140, rows=50):
        self.tmux = Tmux(self.dir, columns, rows)
        self.tmux.wait_screen(lambda lines: any(line.startswith(PROMPT.rstrip()) for line in lines), 10, "the prompt")
        return self.tmux

    def stty_to(self, name):
        """The shell's own view of the terminal's modes, written to a file (a command of its own,
        so the shell has taken back the terminal from the job before)."""
        path = os.path.join(self.dir, name)
        self.tmux.type("stty -g > %s" % path)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                with open(path) as f:
                    return f.read().strip()
            time.sleep(0.05)
        self.fail("stty wrote nothing")

    def start_program(self, peer):
        config = self.write_config(CONFIG)
        self.tmux.type("PELLORAN_TEST_LOG_PATH=%s NO_COLOR=1 %s --config %s --websocket-url ws://127.0.0.1:%d/alerts"
                       % (self.log_path, BIN, config, peer.port))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open("/proc/%d/task/%d/children" % (self.tmux.shell_pid, self.tmux.shell_pid)) as f:
                children = [int(pid) for pid in f.read().split()]
            if children:
                self.program = children[0]
                break
            time.sleep(0.02)
        self.assertIsNotNone(self.program, "the shell started nothing")
        self.wait_raw(True)
        self.tmux.wait_screen(lambda lines: " 3 alerts " in "\n".join(lines), 10, "three rows")

    def raw(self):
        # The program's raw mode has no signals from keys; the shell's own line editing keeps them.
        return not (self.tmux.local_flags() & termios.ISIG)

    def wait_raw(self, wanted, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.raw() == wanted:
                return True
            time.sleep(0.02)
        return False

    def wait_state(self, wanted, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if (process_state(self.program) == "T") == wanted:
                return
            time.sleep(0.02)
        self.fail("the program is %s, not %s" % (process_state(self.program), "stopped" if wanted else "running"))

    def stop_with_q_and_compare_modes(self, before):
        # One key, no Enter: only a terminal in raw mode hands it over at once.
        self.tmux.type("q", enter=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process_state(self.program) not in (None, "Z"):
            time.sleep(0.02)
        self.assertIn(process_state(self.program), (None, "Z"),
                      "q did not stop the program\n" + "\n".join(self.tmux.screen()))
        lines = self.tmux.wait_screen(lambda lines: any(line.startswith("Pelloran stopped") for line in lines), 10,
                                      "the closing line")
        self.assertEqual(tables(lines), ([], []), "\n".join(lines))
        self.assertEqual(self.stty_to("after.stty"), before, "the terminal was not given back as it was")

    def test_stopped_and_taken_back_with_fg_it_shows_one_table_and_q_stops_it(self):
        peer = self.peer({"connections": [{"steps": [{"rows": {"count": 3, "interval": 0.01}}]}]})
        self.open_shell()
        before = self.stty_to("before.stty")
        self.start_program(peer)

        os.killpg(os.getpgid(self.program), signal.SIGTSTP)
        self.wait_state(True)
        lines = self.tmux.wait_screen(lambda lines: any("Stopped" in line for line in lines), 10, "the job stopped")
        self.assertFalse(self.raw(), "stopped with the terminal still raw")
        self.assertEqual(tables(lines), ([], []), "the table stayed under the shell\n" + "\n".join(lines))

        self.tmux.type("fg")
        self.wait_state(False)
        self.assertTrue(self.wait_raw(True, timeout=5), "raw mode not back after fg")
        lines = self.tmux.wait_screen(one_table, 5, "one table after fg")
        time.sleep(0.5)  # some more redraws: still one table, and no echo of anything
        lines = self.tmux.screen()
        self.assertTrue(one_table(lines), "\n".join(lines))
        self.stop_with_q_and_compare_modes(before)

    def test_resumed_in_the_background_it_leaves_the_terminal_alone_until_fg(self):
        peer = self.peer({"connections": [{"steps": [{"rows": {"count": 3, "interval": 0.01}},
                                                     {"sleep": 1.0},
                                                     {"rows": {"count": 2, "interval": 0.01}}]}]})
        self.open_shell()
        before = self.stty_to("before.stty")
        self.start_program(peer)

        os.killpg(os.getpgid(self.program), signal.SIGTSTP)
        self.wait_state(True)
        self.tmux.wait_screen(lambda lines: any("Stopped" in line for line in lines), 10, "the job stopped")
        self.tmux.type("bg")
        self.wait_state(False)
        # Running, and feeding, in the background: no frame, no change of mode, and no stop for
        # touching a terminal that is not its own.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            lines = self.tmux.screen()
            self.assertEqual(tables(lines), ([], []), "drawn from the background\n" + "\n".join(lines))
            self.assertFalse(self.raw(), "raw mode switched on from the background")
            self.assertNotEqual(process_state(self.program), "T", "stopped again in the background")
            time.sleep(0.05)
        self.tmux.type("echo typed-at-the-shell")
        self.tmux.wait_screen(lambda lines: any(line == "typed-at-the-shell" for line in lines), 10, "the echo")
        self.assertNotEqual(process_state(self.program), "T", "the shell's keys stopped it")

        self.tmux.type("fg")
        self.assertTrue(self.wait_raw(True, timeout=5), "raw mode not back after fg")
        lines = self.tmux.wait_screen(lambda lines: one_table(lines) and " 5 alerts " in "\n".join(lines), 5,
                                      "one table with the rows that came in the background")
        self.stop_with_q_and_compare_modes(before)

    @staticmethod
    def whole_table_problem(lines, columns):
        """None when the screen shows exactly one table, whole, with nothing of another one around
        it and every line within the width; else what is wrong."""
        tops, bottoms = tables(lines)
        if (len(tops), len(bottoms)) != (1, 1):
            return "%d top borders and %d bottom borders" % (len(tops), len(bottoms))
        stray = [line for i, line in enumerate(lines)
                 if line[:1] in ("│", "┌", "└", "─") and not tops[0] <= i <= bottoms[0]]
        if stray:
            return "parts of other tables: %r" % stray
        if bottoms[0] - tops[0] != 5:
            return "a table of %d lines" % (bottoms[0] - tops[0] + 1)
        if any(len(line) > columns for line in lines):
            return "lines wider than %d columns" % columns
        return None

    def assert_one_whole_table(self, columns):
        lines = self.tmux.screen()
        self.assertIsNone(self.whole_table_problem(lines, columns), "\n".join(lines))

    def test_a_resize_storm_through_narrow_widths_leaves_one_table(self):
        # A thousand resizes between 30 and 199 columns in a few seconds, while the table is
        # redrawn every 50 ms: tmux reflows every line wider than its new width (pushing the
        # table's first line out of view when the split lines outgrow the screen), tells the
        # program of only some of the widths, and frames drawn for one width land after the
        # next resize.
        peer = self.peer({"connections": [{"steps": [{"rows": {"count": 3, "interval": 0.01}}]}]})
        self.open_shell(columns=150, rows=50)
        self.start_program(peer)
        rng = random.Random(20240305)
        for seconds, final in ((2.5, 70), (2.5, 150)):
            widths = [rng.randint(30, 199) for _ in range(1000)] + [final]
            self.tmux.resize_storm(widths, seconds)
            # The table is drawn again once the resizes have stopped for a moment; then it stays.
            self.tmux.wait_screen(lambda lines: self.whole_table_problem(lines, final) is None, 10,
                                  "one whole table at the final width")
            time.sleep(0.5)
            self.assert_one_whole_table(final)
        self.tmux.type("q", enter=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process_state(self.program) not in (None, "Z"):
            time.sleep(0.02)
        self.assertIn(process_state(self.program), (None, "Z"), "q did not stop the program")
        lines = self.tmux.wait_screen(lambda lines: any(line.startswith("Pelloran stopped") for line in lines), 10,
                                      "the closing line")
        self.assertEqual(tables(lines), ([], []), "\n".join(lines))


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main()
