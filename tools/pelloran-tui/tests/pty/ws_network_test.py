#!/usr/bin/python3
"""The program in a pseudo-terminal on a network that misbehaves: a resolver that never answers,
a feed whose packets are dropped. Each test runs in a network and a mount namespace of its own
(as root), with a loopback of its own, its own nftables rules and its own /etc/resolv.conf, all
gone with the test's process.

Environment: PELLORAN_BIN (the program built with an injectable log path, read from
PELLORAN_TEST_LOG_PATH), PELLORAN_WS_PEER (tests/peers/ws_server.py).
"""

import ctypes
import json
import os
import select
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pty_driver import PtyProcess  # noqa: E402
from terminal_session_test import PEER, WsPeer, WsPtyTest  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
# A name only the test's resolver is asked about.
FEED_HOST = "feed.pelloran.test"
# The address of the feed that the partition cuts off (the rest of 127.0.0.0/8 keeps working).
FEED_ADDRESS = "127.0.1.5"


def enter_own_network():
    """Moves this process into a network and a mount namespace of its own, with its loopback up.
    Skips the test where the namespaces cannot be made."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET | CLONE_NEWNS) != 0:
        raise unittest.SkipTest("cannot make a network namespace here: %s" % os.strerror(ctypes.get_errno()))
    for command in (["mount", "--make-rprivate", "/"], ["ip", "link", "set", "lo", "up"]):
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise unittest.SkipTest("cannot set up the namespace (%s): %s" % (" ".join(command), done.stderr))


class SilentResolver:
    """A name server on 127.0.0.1:53 of the test's namespace that reads every query and answers
    none, named by an /etc/resolv.conf seen only in that namespace: glibc waits 10 s per try,
    three tries."""

    def __init__(self, test_dir):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.setblocking(False)
        conf = os.path.join(test_dir, "resolv.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:10 attempts:3\n")
        subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)

    def wait_query(self, timeout):
        """Waits for the next query; its arrival time (monotonic)."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise AssertionError("no lookup reached the resolver within %s s" % timeout)
        arrived = time.monotonic()
        self.drain()
        return arrived

    def drain(self):
        """Forgets the queries read so far."""
        while True:
            try:
                self.sock.recv(4096)
            except BlockingIOError:
                return

    def close(self):
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        self.sock.close()


class Partition:
    """nftables rules of the namespace that drop every packet to and from one address: no reset,
    no error on either side, as a cable pulled somewhere on the way. Packets are dropped where they
    come in from the loopback, not where they leave: a packet dropped on its way out is a local
    send error, which TCP retries every half second instead of backing off."""

    def __init__(self, address):
        self.address = address
        rules = (
            "table ip cut {\n"
            "  set cut { type ipv4_addr; }\n"
            "  chain prerouting { type filter hook prerouting priority -300; ip daddr @cut drop; ip saddr @cut drop; }\n"
            "}\n")
        subprocess.run(["nft", "-f", "-"], input=rules, text=True, check=True)

    def cut(self):
        subprocess.run(["nft", "add", "element", "ip", "cut", "cut", "{", self.address, "}"], check=True)

    def heal(self):
        subprocess.run(["nft", "flush", "set", "ip", "cut", "cut"], check=True)


class WsNetworkTest(WsPtyTest):
    scratch_prefix = "pelloran-pty-net-"

    def setUp(self):
        super().setUp()
        enter_own_network()

    def start(self, url):
        config = self.write_config("[agent]\n[display]\ndisplay_mode = \"compact\"\n")
        p = PtyProcess([BIN, "--config", config, "--websocket-url", url],
                       env={"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}, cwd=self.dir)
        self.procs.append(p)
        return p

    def wait_log_prefix(self, p, prefix, timeout):
        found = []

        def seen():
            found[:] = [m for m in self.log_messages() if m.startswith(prefix)]
            return bool(found)
        p.wait_for(seen, timeout=timeout, what="log line %r in\n%s" % (prefix, "\n".join(self.log_messages())))
        return found[0]

    def assert_stopped_cleanly(self, p):
        self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-200:]))
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")

    def test_a_stop_during_a_lookup_that_hangs_ends_at_once(self):
        resolver = SilentResolver(self.dir)
        try:
            peer = self.peer({"connections": [{"steps": [{"row": {"symbol": "ZZTOP"}}]}]})
            url = "ws://%s:%d/alerts" % (FEED_HOST, peer.port)

            # q three seconds into the lookup: the lookup is left to itself, nobody waits for it.
            p = self.start(url)
            p.wait_raw_mode()
            asked_at = resolver.wait_query(10)
            time.sleep(max(0.0, asked_at + 3 - time.monotonic()))
            key_at = time.monotonic()
            p.send(b"q")
            self.assertEqual(p.wait_exit(timeout=40), 0, p.stderr())
            stopped_after = time.monotonic() - key_at
            print("stop %.2f s into the lookup: exit %.2f s after the key" % (key_at - asked_at, stopped_after),
                  file=sys.stderr)
            self.assertLess(stopped_after, 2.0, "%.2f s into the lookup" % (key_at - asked_at))
            self.assert_stopped_cleanly(p)
            self.assertFalse(any("WebSocket error" in m for m in self.log_messages()), self.log_messages())
            p.close()
            self.procs.remove(p)
            os.remove(self.log_path)
            resolver.drain()

            # Left alone, the connect gives the lookup 10 s, says what did not finish, and pauses
            # as after any failure.
            p = self.start(url)
            p.wait_raw_mode()
            asked_at = resolver.wait_query(10)
            line = self.wait_log_prefix(p, "ERROR WebSocket error: ", 40)
            failed_after = time.monotonic() - asked_at
            self.assertEqual(line, "ERROR WebSocket error: Failed to resolve %s: no answer within 10 s" % FEED_HOST)
            self.assertGreater(failed_after, 9.0)
            self.assertLess(failed_after, 12.0)
            key_at = time.monotonic()
            p.send(b"q")
            self.assertEqual(p.wait_exit(timeout=10), 0, p.stderr())
            self.assertLess(time.monotonic() - key_at, 2.0)
            self.assert_stopped_cleanly(p)
        finally:
            resolver.close()

    def test_rows_come_back_soon_after_a_partition_heals(self):
        partition = Partition(FEED_ADDRESS)
        peer = WsPeer(self.dir, {"connections": [{"steps": [{"rows": {"count": 100000, "interval": 0.2}}]}]},
                      FEED_ADDRESS)
        self.peers.append(peer)
        partition.cut()
        p = self.start("ws://%s:%d/alerts" % (FEED_ADDRESS, peer.port))
        p.wait_raw_mode()
        started = time.monotonic()
        # Past the kernel's SYN retry 35 s into a connect: the next one only comes 69 s in
        # (linear retries for 5 s, then doubling gaps: 7, 11, 19, 35, 69 s).
        p.wait_for(lambda: time.monotonic() - started > 37, timeout=45, what="the partition's end")
        self.assertEqual(peer.records(), [], "the partition let something through")
        partition.heal()
        healed_at = time.monotonic()
        # The peer's first row is AAPL's.
        p.wait_screen("AAPL", timeout=60)
        back_after = time.monotonic() - healed_at
        print("rows back %.1f s after the partition healed" % back_after, file=sys.stderr)
        self.assertLess(back_after, 16.0, "rows back %.1f s after the partition healed" % back_after)
        # Each attempt in the partition ended after 10 s, saying what did not finish.
        errors = [m for m in self.log_messages() if m.startswith("ERROR ")]
        self.assertGreaterEqual(len(errors), 2, self.log_messages())
        self.assertEqual(set(errors), {"ERROR WebSocket error: Failed to connect to %s:%d: no answer within 10 s"
                                       % (FEED_ADDRESS, peer.port)})
        p.send(b"q")
        self.assertEqual(p.wait_exit(timeout=10), 0, p.stderr())
        self.assert_stopped_cleanly(p)


if __name__ == "__main__":
    if not BIN or not PEER:
        print("PELLORAN_BIN and PELLORAN_WS_PEER must be set", file=sys.stderr)
        sys.exit(2)
    if os.geteuid() != 0:
        print("skipped: the network namespaces need root", file=sys.stderr)
    unittest.main()
