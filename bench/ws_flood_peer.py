#!/usr/bin/python3
"""A WebSocket feed that sends pre-encoded rows as fast as the socket takes them, so that the
end-to-end benchmark measures pelloran rather than the peer's per-message cost.

Listens on 127.0.0.1 (free port), prints "PORT <n>", and to its one client sends a row with the
symbol BEGIN, --rows rows of varied kinds and tiers (the rows of tests/peers/ws_server.py),
and a row with the symbol ENDMK, then reads and discards until the client closes.
"""

import argparse
import base64
import hashlib
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import ws_server  # noqa: E402  (the realistic rows)

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def text_frame(text):
    payload = text.encode()
    n = len(payload)
    if n < 126:
        header = bytes([0x81, n])
    elif n < 65536:
        header = bytes([0x81, 126]) + n.to_bytes(2, "big")
    else:
        header = bytes([0x81, 127]) + n.to_bytes(8, "big")
    return header + payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100000)
    opts = parser.parse_args()

    frames = [text_frame(ws_server.alert_message(ws_server.make_row(i))) for i in range(33)]
    begin = text_frame(ws_server.alert_message(ws_server.make_row(0, {"symbol": "BEGIN"})))
    end = text_frame(ws_server.alert_message(ws_server.make_row(1, {"symbol": "ENDMK"})))

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    print("PORT %d" % server.getsockname()[1], flush=True)

    conn, _ = server.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            return 1
        request += chunk
    key = b""
    for line in request.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    conn.sendall(begin)
    batch = 1000
    sent = 0
    while sent < opts.rows:
        n = min(batch, opts.rows - sent)
        conn.sendall(b"".join(frames[(sent + i) % len(frames)] for i in range(n)))
        sent += n
    conn.sendall(end)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BrokenPipeError, ConnectionResetError):
        sys.exit(0)
