"""A network of the test's own for the program: a network namespace with nothing but a loopback,
where nftables can drop one address (a black hole: no answer, no reset) or refuse it with a
reset, and a forwarder that makes a peer of the host's loopback (the shared broker) appear at an
address inside it. The program runs inside through `wrap()`; the test stays outside.

A hosts file and a resolv.conf of the test's own can be bound over the system's for the program
(a mount namespace of its own), so that a host name is looked up at a resolver of the test's own:
`SilentResolver` hears every question and answers none.

Needs root (CI runs as root); `NetworkNamespace.available()` says whether one can be made here.
"""

import ctypes
import os
import selectors
import shlex
import socket
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class NetworkNamespace:
    def __init__(self):
        # A holder process keeps the namespace alive; it goes with the holder.
        self.holder = subprocess.Popen(["unshare", "--net", "--", "sleep", "600"])
        self.path = "/proc/%d/ns/net" % self.holder.pid
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                if os.readlink(self.path) != own:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            self.close()
            raise OSError("no network namespace could be made")
        self.run("ip", "link", "set", "lo", "up")
        self.nft("add table ip pelloran_test\n"
                 "add chain ip pelloran_test out { type filter hook output priority -300; }\n")

    @staticmethod
    def available():
        if os.geteuid() != 0:
            return False
        try:
            ns = NetworkNamespace()
        except (OSError, subprocess.CalledProcessError):
            return False
        ns.close()
        return True

    def run(self, *argv):
        subprocess.run(["nsenter", "--net=" + self.path, "--", *argv], check=True, capture_output=True,
                       timeout=10)

    def nft(self, script):
        subprocess.run(["nsenter", "--net=" + self.path, "--", "nft", "-f", "-"], input=script.encode(),
                       check=True, capture_output=True, timeout=10)

    def drop(self, address):
        """Every packet to `address` vanishes: a connect waits for its time limit."""
        self.nft("flush chain ip pelloran_test out\n"
                 "add rule ip pelloran_test out ip daddr %s drop\n" % address)

    def refuse(self, address, port):
        """A connect to `address`:`port` is answered with a reset; so is every packet of a
        connection that is still open."""
        self.nft("flush chain ip pelloran_test out\n"
                 "add rule ip pelloran_test out ip daddr %s tcp dport %d reject with tcp reset\n" %
                 (address, port))

    def heal(self):
        self.nft("flush chain ip pelloran_test out\n")

    def socket(self, kind, address, port):
        """A socket bound inside the namespace (a socket stays in the namespace it was made in)."""
        made = {}

        def make():
            fd = os.open(self.path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    made["error"] = OSError(ctypes.get_errno(), "setns")
                    return
            finally:
                os.close(fd)
            s = socket.socket(socket.AF_INET, kind)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            made["socket"] = s

        # setns moves the calling thread only: a thread of its own, which ends right after.
        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in made:
            raise made["error"]
        return made["socket"]

    def wrap(self, argv, binds=()):
        """The command line that runs `argv` inside, with each (file, over) of `binds` bound over
        the system's file for it alone."""
        inner = ["nsenter", "--net=" + self.path, "--", *argv]
        if not binds:
            return inner
        mounts = " && ".join("mount --bind %s %s" % (shlex.quote(f), shlex.quote(over)) for f, over in binds)
        return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                mounts + ' && exec "$@"', "sh", *inner]

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait()


class Forwarder:
    """Accepts on a listening socket (inside the namespace) and forwards each connection to a port
    of the host's loopback. `cut()` closes every connection it carries."""

    def __init__(self, listener, target_port):
        self.listener = listener
        self.listener.listen(16)
        self.listener.setblocking(False)
        self.target_port = target_port
        self._lock = threading.Lock()
        self._pairs = []
        self._cut = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def cut(self):
        with self._lock:
            self._cut = True

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._close_pairs()
        self.listener.close()

    def _close_pairs(self):
        with self._lock:
            pairs, self._pairs, self._cut = self._pairs, [], False
        for a, b in pairs:
            for s in (a, b):
                try:
                    s.close()
                except OSError:
                    pass

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                cut = self._cut
            if cut:
                self._close_pairs()
            with self._lock:
                pairs = list(self._pairs)
            sel = selectors.DefaultSelector()
            sel.register(self.listener, selectors.EVENT_READ)
            peer = {}
            for a, b in pairs:
                peer[a], peer[b] = b, a
                sel.register(a, selectors.EVENT_READ)
                sel.register(b, selectors.EVENT_READ)
            events = sel.select(timeout=0.05)
            sel.close()
            for key, _ in events:
                s = key.fileobj
                if s is self.listener:
                    try:
                        client, _ = self.listener.accept()
                        server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                    except OSError:
                        continue
                    with self._lock:
                        self._pairs.append((client, server))
                    continue
                try:
                    data = s.recv(65536)
                    if data:
                        peer[s].sendall(data)
                        continue
                except OSError:
                    pass
                with self._lock:
                    self._pairs = [p for p in self._pairs if s not in p]
                for x in (s, peer[s]):
                    try:
                        x.close()
                    except OSError:
                        pass


class SilentResolver:
    """A name server inside the namespace that reads every question and answers none."""

    def __init__(self, namespace, address):
        self.socket = namespace.socket(socket.SOCK_DGRAM, address, 53)
        self.questions = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.socket.settimeout(0.1)
        while not self._stop.is_set():
            try:
                self.socket.recv(4096)
                self.questions += 1
            except OSError:
                continue

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self.socket.close()
