"""Runs a program in a real pseudo-terminal and keeps a small model of its screen.

The model understands what the program writes: printable UTF-8 text (one cell per character),
CR, LF, BEL, CSI n A (cursor up), CSI row;col H (cursor to a place; none: the top left), CSI K
(erase to end of line), CSI J (erase to the end of the screen), CSI ? 7 l and h (automatic wrapping off and on: this model clips at the margin anyway)
and SGR sequences (ignored). It is enough to check the lines a user would see, and strict: an
unknown escape sequence fails the test.
"""

import codecs
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time

COLUMNS = 140
ROWS = 60


class Screen:
    CSI = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")

    def __init__(self, rows=ROWS, columns=COLUMNS):
        self.rows = rows
        self.columns = columns
        self.lines = [[" "] * columns for _ in range(rows)]
        self.row = 0
        self.col = 0
        self.bells = 0
        self.autowrap = True
        self.pending = b""
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.unknown = []

    def _scroll(self):
        self.lines.pop(0)
        self.lines.append([" "] * self.columns)

    def _newline(self):
        if self.row == self.rows - 1:
            self._scroll()
        else:
            self.row += 1

    def _put(self, ch):
        if self.col >= self.columns:
            return  # the model clips instead of wrapping; wide lines are checked by length
        self.lines[self.row][self.col] = ch
        self.col += 1

    # What a terminal does for each control; a screen that models more overrides these.
    def _escape_seen(self):
        pass

    def _carriage_return(self):
        self.col = 0

    def _line_feed(self):
        self._newline()

    def _erase_line(self):
        for c in range(self.col, self.columns):
            self.lines[self.row][c] = " "

    def _erase_below(self):
        self._erase_line()
        for r in range(self.row + 1, self.rows):
            self.lines[r] = [" "] * self.columns

    def feed(self, data):
        data = self.pending + data
        self.pending = b""
        i = 0
        while i < len(data):
            b = data[i]
            if b == 0x1B:
                m = self.CSI.match(data, i)
                if m is None:
                    if len(data) - i < 16 and not re.search(rb"[A-Za-z]", data[i + 1:]):
                        self.pending = data[i:]
                        return
                    self.unknown.append(data[i:i + 8])
                    i += 1
                    continue
                params, final = m.group(1).decode(), m.group(2).decode()
                self._escape_seen()
                if final == "A":
                    self.row = max(0, self.row - int(params or "1"))
                elif final == "K":
                    self._erase_line()
                elif final == "J" and params in ("", "0"):
                    self._erase_below()
                elif final == "H" and "?" not in params:
                    row, _, col = params.partition(";")
                    self.row = min(max(int(row or "1"), 1), self.rows) - 1
                    self.col = min(max(int(col or "1"), 1), self.columns) - 1
                elif final in "hl" and params == "?7":
                    self.autowrap = final == "h"
                elif final != "m":
                    self.unknown.append(m.group(0))
                i = m.end()
                continue
            if b == 0x0D:
                self._carriage_return()
            elif b == 0x0A:
                self._line_feed()
            elif b == 0x07:
                self.bells += 1
            elif b < 0x20 or b == 0x7F:
                self.unknown.append(bytes([b]))
            else:
                # One character at a time through the incremental decoder.
                j = i + 1
                while j < len(data) and (data[j] & 0xC0) == 0x80:
                    j += 1
                for ch in self.decoder.decode(data[i:j]):
                    self._put(ch)
                i = j
                continue
            i += 1

    def text_lines(self):
        return ["".join(line).rstrip() for line in self.lines]

    def text(self):
        return "\n".join(self.text_lines())


def terminal_mode(fd):
    return termios.tcgetattr(fd)


class PtyProcess:
    """A program with its standard input and output on a pseudo-terminal and its standard error
    in a pipe (so its texts can be checked apart from the screen); `stdout` puts its standard
    output elsewhere (a pipe, say)."""

    def __init__(self, argv, env=None, cwd=None, stderr_to_tty=False, stdout=None):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        # The mode a user's shell leaves: cooked, echo on. Compared after the program ends.
        self.mode_before = terminal_mode(self.slave)
        self.screen = Screen()
        self.raw_output = b""
        # Set when only the program's timing matters: the output is read as fast as a terminal
        # takes it, and neither kept nor interpreted.
        self.discard_output = False
        self.stderr_chunks = []
        full_env = dict(os.environ)
        full_env.update({"TZ": "UTC", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "xterm-256color"})
        if env:
            full_env.update(env)
        self.proc = subprocess.Popen(
            argv,
            stdin=self.slave,
            stdout=self.slave if stdout is None else stdout,
            stderr=self.slave if stderr_to_tty else subprocess.PIPE,
            env=full_env,
            cwd=cwd,
            start_new_session=True,
            preexec_fn=self._make_controlling_tty,
        )
        if self.proc.stderr is not None:
            os.set_blocking(self.proc.stderr.fileno(), False)

    def _make_controlling_tty(self):
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def pump(self, timeout=0.05):
        fds = [self.master]
        if self.proc.stderr is not None:
            fds.append(self.proc.stderr.fileno())
        ready, _, _ = select.select(fds, [], [], timeout)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                continue
            if fd == self.master:
                if not self.discard_output:
                    self.raw_output += chunk
                    self.screen.feed(chunk)
            else:
                self.stderr_chunks.append(chunk)

    def stderr(self):
        return b"".join(self.stderr_chunks).decode("utf-8", "replace")

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump()
            if predicate():
                return
            if self.proc.poll() is not None:
                self.pump(0)
                if predicate():
                    return
                break
        raise AssertionError(
            f"timed out waiting for {what}\n--- screen ---\n{self.screen.text()}\n--- stderr ---\n{self.stderr()}")

    def wait_screen(self, text, timeout=10.0):
        self.wait_for(lambda: text in self.screen.text(), timeout, f"screen text {text!r}")

    def wait_raw_mode(self, timeout=10.0):
        def raw():
            mode = terminal_mode(self.slave)
            return not (mode[3] & termios.ICANON)
        self.wait_for(raw, timeout, "raw mode")

    def send(self, data):
        os.write(self.master, data)

    def wait_exit(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.pump()
            if self.proc.poll() is not None:
                for _ in range(5):
                    self.pump(0.01)
                return self.proc.returncode
        self.proc.kill()
        self.proc.wait()
        raise AssertionError(f"program did not exit\n--- screen ---\n{self.screen.text()}\n--- stderr ---\n{self.stderr()}")

    def mode_after(self):
        return terminal_mode(self.slave)

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        if self.proc.stderr is not None:
            self.proc.stderr.close()
        os.close(self.master)
        os.close(self.slave)
