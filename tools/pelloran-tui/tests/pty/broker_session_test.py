#!/usr/bin/python3
"""The program on its default feed, the broker, as a user runs it: in a pseudo-terminal, with
evaluated alerts published to the loopback broker of the `rabbitmq` fixture.

Environment: PELLORAN_BIN (the program with an injectable log path), PELLORAN_RABBITMQ_DIR (the
fixture's broker folder), PELLORAN_SOURCE_DIR (for the broker script and the publisher).

Each test publishes to an exchange of its own (all on the known-exchange list), which no test of
the other programs uses either, so that tests running side by side never see each other's alerts.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from freezing_proxy import FreezingProxy  # noqa: E402
from network_namespace import Forwarder, NetworkNamespace, SilentResolver  # noqa: E402
from pty_driver import PtyProcess  # noqa: E402

BIN = os.environ.get("PELLORAN_BIN", "")
BROKER_DIR = os.environ.get("PELLORAN_RABBITMQ_DIR", "")
SOURCE_DIR = os.environ.get("PELLORAN_SOURCE_DIR", "")
TOP_BORDER = "┌─ ALERTS " + "─" * 91 + "┐"
# Where the broker appears in a network of the test's own (network_namespace.py).
OWN_NETWORK_BROKER = "127.0.1.5"
RECONNECT_WARNING = "RabbitMQ connection is dead, attempting to reconnect..."
RECONNECT_FAILED = "Failed to reconnect to RabbitMQ"
SESSION_AGAIN = " INFO Reconnecting to RabbitMQ..."


def broker_port():
    with open(os.path.join(BROKER_DIR, "port"), encoding="utf-8") as f:
        return int(f.read().strip())


def ctl(*args):
    return subprocess.run([os.path.join(SOURCE_DIR, "tests/peers/rabbitmq-broker"), "ctl", BROKER_DIR, *args],
                          check=True, capture_output=True, text=True, timeout=60).stdout


def publish(exchange, *, symbols=None, body=None, pad_to=None):
    command = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests/peers/publish_alerts.py"),
               "--port", str(broker_port()), "--exchange", exchange]
    if symbols:
        command += ["--symbols", ",".join(symbols)]
    if pad_to:
        command += ["--pad-to", str(pad_to)]
    if body is not None:
        command += ["--body", body]
    subprocess.run(command, check=True, capture_output=True, timeout=30)


def delete_exchange(exchange):
    """Deletes the exchange with its bindings, as an administrator does."""
    ctl("eval", 'rabbit_exchange:delete(rabbit_misc:r(<<"/">>, exchange, <<"%s">>), false, <<"test">>).' % exchange)


def reset_peak(pid):
    """Starts the process's peak resident memory (VmHWM) again from its current resident memory."""
    with open("/proc/%d/clear_refs" % pid, "w", encoding="ascii") as f:
        f.write("5")


def memory_kb(pid):
    """The resident memory of a process and its peak so far, in kB, as /proc counts them."""
    fields = {}
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


def queue_messages(*queues):
    """The messages each queue holds, ready or unacknowledged (None for a queue that is not
    there), from one look at the broker; for one queue, its count alone."""
    counts = dict.fromkeys(queues)
    for line in ctl("list_queues", "name", "messages", "-q").splitlines():
        name, _, count = line.partition("\t")
        if name in counts:
            counts[name] = int(count)
    found = tuple(counts[queue] for queue in queues)
    return found[0] if len(queues) == 1 else found


class BrokerSessionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pelloran-broker-pty-")
        self.log_path = os.path.join(self.dir, "pelloran.log")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, exchange, url=None, env=None, wrap=None):
        config = os.path.join(self.dir, "pelloran.toml")
        with open(config, "w", encoding="utf-8") as f:
            f.write('[agent]\n[rabbitmq]\nalerts_exchange = "%s"\n[display]\ndisplay_mode = "compact"\n'
                    'display_lines = 8\n' % exchange)
        url = url or "amqp://guest:guest@127.0.0.1:%d/%%2f" % broker_port()
        argv = [BIN, "--config", config, "--rabbitmq-url", url]
        p = PtyProcess(wrap(argv) if wrap else argv,
                       env=dict({"PELLORAN_TEST_LOG_PATH": self.log_path, "NO_COLOR": "1"}, **(env or {})),
                       cwd=self.dir)
        self.procs.append(p)
        return p

    def log_text(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def wait_log(self, p, text, timeout=20.0):
        p.wait_for(lambda: text in self.log_text(), timeout, "log line %r\n%s" % (text, self.log_text()))

    def own_network(self):
        """A network of the test's own in which the shared broker is at OWN_NETWORK_BROKER:5672."""
        if not NetworkNamespace.available():
            self.skipTest("no network namespace can be made here (needs root, unshare and nft)")
        ns = NetworkNamespace()
        self.addCleanup(ns.close)
        forwarder = Forwarder(ns.socket(socket.SOCK_STREAM, OWN_NETWORK_BROKER, 5672), broker_port())
        self.addCleanup(forwarder.close)
        return ns, forwarder

    def consuming(self, p, exchange):
        queue = exchange + ".pelloran-terminal"
        self.wait_log(p, "Connected to RabbitMQ, consuming from " + queue)
        return queue

    def assert_stopped_cleanly(self, p):
        self.assertEqual(p.wait_exit(), 0, p.stderr())
        self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-300:]))
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        self.assertNotIn(TOP_BORDER, p.screen.text(), "region not cleared")

    def shows_after_publishing(self, p, exchange, symbol, timeout):
        """Publishes `symbol` once a second until its row appears."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            publish(exchange, symbols=[symbol])
            try:
                p.wait_screen(symbol, timeout=1.0)
                return time.monotonic()
            except AssertionError:
                continue
        self.fail("%s never shown\n%s\n%s" % (symbol, p.screen.text(), self.log_text()))

    def test_published_alerts_become_rows_and_q_stops(self):
        exchange = "quorvalin.news"
        p = self.start(exchange)
        queue = self.consuming(p, exchange)
        p.wait_raw_mode()
        # Index 0 of the publisher's samples is a high-of-day break at $2.50.
        publish(exchange, symbols=["ROWA", "ROWB"])
        p.wait_screen("ROWA")
        p.wait_screen("ROWB")
        rows = [line for line in p.screen.text_lines() if "ROWA" in line]
        self.assertEqual(len(rows), 1)
        self.assertIn(" ROWA ", rows[0])
        self.assertIn("$2.50", rows[0])
        self.assertEqual(queue_messages(queue), 0)

        p.send(b"q")
        self.assert_stopped_cleanly(p)
        err = p.stderr()
        self.assertIn("Connection: RabbitMQ (amqp://guest:***@127.0.0.1:%d/%%2f)\n" % broker_port(), err)
        log = self.log_text()
        self.assertIn(" INFO Consumer created for queue: pelloran-terminal", log)
        self.assertIn(" INFO Consuming from queue: " + queue, log)
        self.assertIn(" INFO Started periodic binding maintenance task (every 30 seconds)", log)
        self.assertIn(" INFO Shutdown signal received", log)
        self.assertNotIn("guest:guest", log)

    def test_consumer_queue_that_cannot_be_set_up_ends_with_the_error(self):
        # Queues may be bound only to the known exchanges: with any other the program cannot
        # do its job, and says so after the stop instead of showing an empty table forever.
        p = self.start("pelloran.not-a-known-exchange")
        code = p.wait_exit()
        err = p.stderr()
        self.assertEqual(code, 1, err)
        self.assertIn("\nPelloran stopped\nError: Failed to setup fanout consumer queue", err)
        self.assertIn("\nCaused by:\n", err)
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        self.assertIn(" ERROR ", self.log_text())

    def test_unreadable_body_is_logged_and_dead_lettered(self):
        exchange = "quorvalin.news.content"
        p = self.start(exchange)
        queue = self.consuming(p, exchange)
        p.wait_raw_mode()
        publish(exchange, body="<not an alert>")
        publish(exchange, symbols=["AFTER"])
        p.wait_screen("AFTER")
        self.wait_log(p, "ERROR Failed to parse evaluated alert: expected value at line 1 column 1")
        deadline = time.monotonic() + 10
        while queue_messages(queue + ".dlq") != 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(queue_messages(queue + ".dlq"), 1)
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_large_bodies_are_bounded_and_their_memory_given_back(self):
        # A body up to the feed's message limit is shown with its texts cut; one above it is
        # rejected before it is assembled and goes to the dead-letter queue. Either way what it
        # took is given back. (The sanitizer's quarantine would hold freed memory for a while:
        # it is turned off, so that the figures are the program's own.)
        exchange = "quorvalin.universe.updates"
        limit = 16 * 1024 * 1024
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
        p = self.start(exchange, env=env)
        queue = self.consuming(p, exchange)
        p.wait_raw_mode()
        publish(exchange, symbols=["WARM"])
        p.wait_screen("WARM")
        figures = []
        cases = [("SHOWN", "NEXTA", 12 * 1024 * 1024, True), ("REFUSED", "NEXTB", 100 * 1024 * 1024, False)]
        for symbol, after, size, shown in cases:
            with self.subTest(body=size):
                reset_peak(p.proc.pid)
                rss_before, peak_before = memory_kb(p.proc.pid)
                refused = "ERROR Failed to parse evaluated alert: message body of %d bytes exceeds the limit " \
                          "of %d bytes" % (size, limit)
                publish(exchange, symbols=[symbol], pad_to=size)
                p.wait_for(lambda: symbol in p.screen.text() or refused in self.log_text(), 60, symbol)
                # What follows is handled once the large one is done with.
                publish(exchange, symbols=[after])
                p.wait_screen(after)
                rss_after, peak_after = memory_kb(p.proc.pid)
                figures.append("%d MiB body: peak +%d kB, resident +%d kB" %
                               (size >> 20, peak_after - peak_before, rss_after - rss_before))
                sys.stderr.write(figures[-1] + "\n")
                if shown:
                    self.assertIn(symbol, p.screen.text())
                    self.assertNotIn(refused, self.log_text())
                else:
                    self.assertIn(refused, self.log_text())
                    self.assertNotIn(symbol, p.raw_output.decode("utf-8", "replace"))
                    deadline = time.monotonic() + 10
                    while queue_messages(queue + ".dlq") != 1 and time.monotonic() < deadline:
                        time.sleep(0.2)
                    self.assertEqual(queue_messages(queue + ".dlq"), 1)
                # At most the body and the record read from it at once; nothing above a few
                # frames is held once it has been handled.
                self.assertLess((peak_after - peak_before) * 1024, 2.5 * min(size, limit), figures)
                self.assertLess((rss_after - rss_before) * 1024, 4 * 1024 * 1024, figures)
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_queue_deleted_under_the_program_is_consumed_again_within_one_pause(self):
        exchange = "quorvalin.news.context"
        p = self.start(exchange)
        queue = self.consuming(p, exchange)
        p.wait_raw_mode()
        ctl("delete_queue", queue)
        deleted = time.monotonic()
        shown = self.shows_after_publishing(p, exchange, "BACK", timeout=15)
        # The pause after the stream ended, then the repair and the consume again at once (the
        # publisher tries once a second).
        self.assertLess(shown - deleted, 7.5)
        log = self.log_text()
        self.assertIn(" WARN Consumer stream ended", log)
        self.assertIn("Failed to connect consumer: RabbitMQ error: Failed to start consuming: ", log)
        self.assertIn("Queue %s not found, re-creating with DLQ" % queue, log)
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_alerts_come_back_one_check_period_after_the_exchange_is_declared_again(self):
        # The broker tells a consumer nothing when its binding goes with the exchange: declared
        # again at once by the publisher, the exchange drops every alert until the binding check
        # binds the queue again. Every alert the broker confirmed more than one check period
        # after the exchange came back reaches the screen.
        exchange = "quorvalin.watchlist.updates"
        period = 3.0
        p = self.start(exchange, env={"PELLORAN_TEST_BINDING_CHECK_MS": str(int(period * 1000))})
        self.consuming(p, exchange)
        p.wait_raw_mode()
        delete_exchange(exchange)
        symbols = ["XRD%02d" % i for i in range(int(4 * (period + 4)))]
        publisher = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests/peers/publish_alerts.py"), "--port",
             str(broker_port()), "--exchange", exchange, "--symbols", ",".join(symbols), "--rate", "4",
             "--confirm", "--times"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while publisher.poll() is None and time.monotonic() < deadline:
                p.pump()
        finally:
            if publisher.poll() is None:
                publisher.kill()
            out, err = publisher.communicate(timeout=10)
        self.assertEqual(publisher.returncode, 0, err)
        times = dict(line.split() for line in out.splitlines())
        declared = float(times.pop("declared"))
        # The check that binds again starts at most one period after the exchange came back; it
        # takes a few milliseconds of its own.
        due = [s for s in symbols if float(times[s]) > declared + period + 0.5]
        self.assertGreaterEqual(len(due), 8, out)
        shown = lambda: [s for s in due if s.encode() in p.raw_output]
        try:
            p.wait_for(lambda: len(shown()) == len(due), 10, "every alert published after the check")
        except AssertionError:
            self.fail("not shown: %s\n%s" % (sorted(set(due) - set(shown())), self.log_text()))
        self.assertIn(" INFO Started periodic binding maintenance task (every 3 seconds)", self.log_text())
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_exchange_found_missing_by_the_check_is_repaired_with_a_warning(self):
        # Between the deletion and the next declaration the check sees what is missing: it
        # declares the exchange, binds again and says that alerts may have been lost.
        exchange = "quorvalin.config.updates"
        p = self.start(exchange, env={"PELLORAN_TEST_BINDING_CHECK_MS": "2000"})
        queue = self.consuming(p, exchange)
        p.wait_raw_mode()
        delete_exchange(exchange)
        self.wait_log(p, " WARN Binding queue %s -> exchange %s was missing and has been repaired; alerts "
                         "published while it was missing may have been lost" % (queue, exchange), timeout=10)
        log = self.log_text()
        self.assertIn(" INFO Exchange %s not found, re-creating" % exchange, log)
        self.assertIn(" INFO Re-established binding: queue %s -> exchange %s" % (queue, exchange), log)
        publish(exchange, symbols=["REPAIRED"])
        p.wait_screen("REPAIRED")
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_closed_connections_and_a_broker_restart_are_survived(self):
        # Runs alone: both faults hit every client of the broker.
        exchange = "quorvalin.candles"
        p = self.start(exchange)
        self.consuming(p, exchange)
        p.wait_raw_mode()
        ctl("close_all_connections", "test")
        self.shows_after_publishing(p, exchange, "CLOSED", timeout=15)
        self.assertIn("Consumer error: ", self.log_text())

        ctl("stop_app")
        ctl("start_app")
        ctl("await_startup")
        self.shows_after_publishing(p, exchange, "RESTART", timeout=25)
        self.assertIn("Successfully reconnected to RabbitMQ", self.log_text())
        p.send(b"q")
        self.assert_stopped_cleanly(p)

    def test_stop_on_a_frozen_broker_is_bounded_and_keeps_the_acknowledgements(self):
        # A broker whose process is stopped, played by a proxy so that the shared broker never
        # stops: the connection stays open, what the program sends is kept, nothing comes back.
        # In the second case the broker still delivers but reads nothing, so the acknowledgements
        # of the rows shown are held until it thaws, after the program has gone.
        cases = [("quorvalin.luld", "reads and writes nothing", False),
                 ("quorvalin.ticks", "reads nothing", True)]
        for exchange, what, still_delivers in cases:
            with self.subTest(broker=what):
                queue = exchange + ".pelloran-terminal"
                # Nothing left from an earlier run on the same broker may count.
                for name in (queue, queue + ".dlq"):
                    subprocess.run([os.path.join(SOURCE_DIR, "tests/peers/rabbitmq-broker"), "ctl", BROKER_DIR,
                                    "delete_queue", name], capture_output=True, timeout=60)
                proxy = FreezingProxy(broker_port())
                try:
                    p = self.start(exchange, url="amqp://guest:guest@127.0.0.1:%d/%%2f" % proxy.port)
                    queue = self.consuming(p, exchange)
                    p.wait_raw_mode()
                    symbols = ["FRZ%s%d" % (what[0].upper(), i) for i in range(3)]
                    if still_delivers:
                        proxy.freeze(upstream=True, downstream=False)
                        publish(exchange, symbols=symbols)
                    else:
                        publish(exchange, symbols=symbols)
                    for symbol in symbols:
                        p.wait_screen(symbol)
                    if not still_delivers:
                        time.sleep(0.3)
                        proxy.freeze()
                    started = time.monotonic()
                    p.send(b"q")
                    self.assertEqual(p.wait_exit(timeout=40), 0, p.stderr())
                    stopped = time.monotonic() - started
                    sys.stderr.write("broker that %s: the program ended %.2f s after q\n" % (what, stopped))
                    self.assertLess(stopped, 3.5)
                    self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-300:]))
                    self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
                    if still_delivers:
                        self.assertGreater(proxy.held_bytes(), 0)

                    proxy.thaw()
                    deadline = time.monotonic() + 10
                    while proxy.held_bytes() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(proxy.held_bytes(), 0)
                    # Every alert shown was acknowledged. The broker takes the acknowledgements
                    # it has just been handed in its own time, so the queue is given until then;
                    # an alert whose acknowledgement was lost goes back to the queue when the
                    # connection's close is taken and is dead-lettered once the queue's message
                    # time-to-live of 5 s has passed, which the checks after it span.
                    deadline = time.monotonic() + 10
                    while queue_messages(queue, queue + ".dlq") != (0, 0) and time.monotonic() < deadline:
                        time.sleep(0.2)
                    for _ in range(3):
                        self.assertEqual(queue_messages(queue, queue + ".dlq"), (0, 0), self.log_text())
                        time.sleep(2)
                finally:
                    proxy.close()

    def test_a_stop_while_reconnecting_into_a_black_holed_broker_is_prompt(self):
        # The broker's address first refuses, then drops every packet, so that each reconnect
        # waits for the connect's 10 s limit, with the pool's connection held by whoever
        # connects. A stop then ends the program within 2 s, whether the consumer's next session
        # waits for the binding check's connect (a check every 200 ms makes it the one that
        # connects) or connects itself (no check in the way).
        ns, forwarder = self.own_network()
        exchange = "quorvalin.market-data"
        url = "amqp://guest:guest@%s:5672/%%2f" % OWN_NETWORK_BROKER
        cases = [("waiting for the binding check's connect", "200", True),
                 ("in its own connect", "600000", False)]
        for what, check_ms, behind_another in cases:
            with self.subTest(consumer=what):
                ns.heal()
                open(self.log_path, "w").close()
                p = self.start(exchange, url=url, env={"PELLORAN_TEST_BINDING_CHECK_MS": check_ms}, wrap=ns.wrap)
                self.consuming(p, exchange)
                p.wait_raw_mode()
                # What the program sends to a refused address (here the acknowledgement of an alert) is
                # answered with a reset.
                ns.refuse(OWN_NETWORK_BROKER, 5672)
                publish(exchange, symbols=["RESET"])
                self.wait_log(p, "ERROR Consumer error: ", timeout=10)
                forwarder.cut()
                self.wait_log(p, "ERROR Failed to connect consumer: RabbitMQ error: %s: could not connect to "
                                 "%s:5672: " % (RECONNECT_FAILED, OWN_NETWORK_BROKER), timeout=15)
                ns.drop(OWN_NETWORK_BROKER)
                log = self.log_text()
                sessions_seen = log.count(SESSION_AGAIN)
                # The next session of the consumer, and who holds the connection then.
                deadline = time.monotonic() + 40
                while True:
                    self.assertLess(time.monotonic(), deadline, "no session in the wanted state\n" + log)
                    p.wait_for(lambda: self.log_text().count(SESSION_AGAIN) > sessions_seen, 20, "a new session")
                    log = self.log_text()
                    sessions_seen = log.count(SESSION_AGAIN)
                    before = log[:log.rfind(SESSION_AGAIN)]
                    another_connecting = before.count(RECONNECT_WARNING) > before.count(RECONNECT_FAILED)
                    settled = time.monotonic() + 0.3
                    while time.monotonic() < settled:
                        p.pump()
                    after = self.log_text()[len(before):]
                    connecting_itself = RECONNECT_WARNING in after
                    if behind_another and another_connecting and not connecting_itself:
                        break
                    if not behind_another and connecting_itself:
                        break
                started = time.monotonic()
                p.send(b"q")
                code = p.wait_exit(timeout=30)
                took = time.monotonic() - started
                sys.stderr.write("stop with the consumer %s: the program ended %.2f s after q\n" % (what, took))
                self.assertEqual(code, 0, p.stderr())
                self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-300:]))
                self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
                self.assertLess(took, 2.0, self.log_text())
                log = self.log_text()
                # The system's own words for what failed.
                self.assertIn(" ERROR Consumer error: Connection reset by peer", log)
                self.assertIn(" ERROR Failed to connect consumer: RabbitMQ error: %s: could not connect to "
                              "%s:5672: Connection refused" % (RECONNECT_FAILED, OWN_NETWORK_BROKER), log)

    def test_a_stop_while_a_reconnect_looks_up_the_broker_at_a_silent_resolver_is_prompt(self):
        # The broker is named by a host name, found in the program's own hosts file at first.
        # Then the name goes from the hosts file, the connection is cut, and every lookup goes to
        # a resolver that hears the question and never answers (30 s for glibc, as configured):
        # the binding check, every 200 ms, is the one looking the name up when the consumer's
        # next session starts. A stop then ends the program within 2 s; the lookup is left
        # behind, not waited for.
        ns, forwarder = self.own_network()
        resolver = SilentResolver(ns, "127.0.1.53")
        self.addCleanup(resolver.close)
        hosts = os.path.join(self.dir, "hosts")
        resolv_conf = os.path.join(self.dir, "resolv.conf")
        with open(hosts, "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n%s broker.test\n" % OWN_NETWORK_BROKER)
        with open(resolv_conf, "w", encoding="ascii") as f:
            f.write("nameserver 127.0.1.53\noptions timeout:10 attempts:3\n")
        exchange = "quorvalin.pattern-alerts"
        wrap = lambda argv: ns.wrap(argv, binds=[(hosts, "/etc/hosts"), (resolv_conf, "/etc/resolv.conf")])
        p = self.start(exchange, url="amqp://guest:guest@broker.test:5672/%2f",
                       env={"PELLORAN_TEST_BINDING_CHECK_MS": "200"}, wrap=wrap)
        self.consuming(p, exchange)
        p.wait_raw_mode()
        # Rewritten in place: the bound file is the same one.
        with open(hosts, "r+", encoding="ascii") as f:
            f.truncate(0)
            f.write("127.0.0.1 localhost\n")
        sessions_seen = self.log_text().count(SESSION_AGAIN)
        forwarder.cut()
        p.wait_for(lambda: self.log_text().count(SESSION_AGAIN) > sessions_seen, 20, "a new session")
        settled = time.monotonic() + 0.3
        while time.monotonic() < settled:
            p.pump()
        log = self.log_text()
        before = log[:log.rfind(SESSION_AGAIN)]
        self.assertGreater(before.count(RECONNECT_WARNING), before.count(RECONNECT_FAILED), log)
        self.assertNotIn(RECONNECT_WARNING, log[len(before):], "the consumer is not behind the check")
        self.assertGreater(resolver.questions, 0, "the lookup never reached the silent resolver")
        started = time.monotonic()
        p.send(b"q")
        code = p.wait_exit(timeout=60)
        took = time.monotonic() - started
        sys.stderr.write("stop during a lookup that is never answered: the program ended %.2f s after q\n" % took)
        self.assertEqual(code, 0, p.stderr())
        self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-300:]))
        self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        self.assertLess(took, 2.0, self.log_text())

    def test_interrupt_during_a_hanging_broker_connect_stops_normally(self):
        # A peer that accepts and never answers: the AMQP handshake would wait for its time-out.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        accepted = []
        done = threading.Event()

        def accept():
            listener.settimeout(0.2)
            while not done.is_set():
                try:
                    accepted.append(listener.accept()[0])
                except OSError:
                    continue

        thread = threading.Thread(target=accept)
        thread.start()
        try:
            p = self.start("quorvalin.l2", url="amqp://guest:guest@127.0.0.1:%d/%%2f" % listener.getsockname()[1])
            p.wait_for(lambda: "Connection: RabbitMQ" in p.stderr(), 10, "banner")
            p.wait_for(lambda: accepted, 10, "the connect")
            time.sleep(0.3)
            started = time.monotonic()
            os.killpg(p.proc.pid, signal.SIGINT)
            self.assertEqual(p.wait_exit(timeout=5), 0, p.stderr())
            self.assertLess(time.monotonic() - started, 3.0)
            self.assertTrue(p.stderr().endswith("\nPelloran stopped\n"), repr(p.stderr()[-300:]))
            self.assertEqual(p.mode_after(), p.mode_before, "terminal mode not restored")
        finally:
            done.set()
            thread.join()
            for s in accepted:
                s.close()
            listener.close()


if __name__ == "__main__":
    unittest.main()
