"""A loopback TCP forwarder that can freeze, as a peer whose process was stopped (SIGSTOP) looks
from outside: its connections stay open, what is sent to it is accepted and kept (by a stopped
process's kernel buffers, here by the proxy), and nothing comes back. Thawing hands on what was
kept, in order, and forwards as before.

Each direction freezes on its own: `freeze(upstream=True, downstream=False)` is a broker that stops
reading but still sends. Once a side has closed and everything it sent has been handed on, the
other side is told by a half-close, so a peer that thaws after its client left still reads all the
client sent, then the end of the stream.
"""

import selectors
import socket
import threading


class _Pipe:
    """One direction of one connection."""

    def __init__(self, source, sink):
        self.source = source
        self.sink = sink
        self.pending = bytearray()
        self.source_done = False
        self.sink_closed = False


class FreezingProxy:
    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._frozen_up = False
        self._frozen_down = False
        self._pipes = []  # (upstream pipe, downstream pipe)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def freeze(self, upstream=True, downstream=True):
        with self._lock:
            self._frozen_up = upstream
            self._frozen_down = downstream

    def thaw(self):
        self.freeze(False, False)

    def held_bytes(self):
        """What the client sent that the frozen side has not been given yet."""
        with self._lock:
            return sum(len(up.pending) for up, _ in self._pipes)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        for up, down in self._pipes:
            for s in (up.source, up.sink):
                try:
                    s.close()
                except OSError:
                    pass
        self.listener.close()

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        try:
            server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
        except OSError:
            client.close()
            return
        client.setblocking(False)
        server.setblocking(False)
        with self._lock:
            self._pipes.append((_Pipe(client, server), _Pipe(server, client)))

    def _run(self):
        while not self._stop.is_set():
            with self._lock:
                pipes = list(self._pipes)
                frozen_up, frozen_down = self._frozen_up, self._frozen_down
            directions = []
            for up, down in pipes:
                directions += [(up, frozen_up), (down, frozen_down)]
            masks = {}
            for pipe, frozen in directions:
                # Always read, as a kernel would, so the sender never notices the freeze.
                if not pipe.source_done:
                    masks[pipe.source] = masks.get(pipe.source, 0) | selectors.EVENT_READ
                if not frozen and pipe.pending and not pipe.sink_closed:
                    masks[pipe.sink] = masks.get(pipe.sink, 0) | selectors.EVENT_WRITE
            sel = selectors.DefaultSelector()
            sel.register(self.listener, selectors.EVENT_READ)
            for sock, mask in masks.items():
                sel.register(sock, mask)
            events = sel.select(timeout=0.05)
            sel.close()
            for key, mask in events:
                sock = key.fileobj
                if sock is self.listener:
                    self._accept()
                    continue
                for pipe, frozen in directions:
                    if mask & selectors.EVENT_READ and pipe.source is sock and not pipe.source_done:
                        try:
                            data = sock.recv(65536)
                        except BlockingIOError:
                            data = None
                        except OSError:
                            data = b""
                        if data == b"":
                            pipe.source_done = True
                        elif data:
                            with self._lock:
                                pipe.pending += data
                    if mask & selectors.EVENT_WRITE and pipe.sink is sock and not frozen and pipe.pending:
                        try:
                            sent = sock.send(pipe.pending)
                        except BlockingIOError:
                            sent = 0
                        except OSError:
                            pipe.sink_closed = True
                            sent = len(pipe.pending)
                        with self._lock:
                            del pipe.pending[:sent]
            # A side that has ended and whose bytes are all handed on is passed on as a half-close.
            for pipe, frozen in directions:
                if pipe.source_done and not pipe.pending and not pipe.sink_closed and not frozen:
                    try:
                        pipe.sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    pipe.sink_closed = True
