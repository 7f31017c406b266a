#!/usr/bin/env python3
"""A local HTTP server for the download tests, standard library only.

It serves the files under --root on 127.0.0.1, on a port the system chooses.
The first path segment of a request chooses how it answers; the rest of the
path names the file under the root. The segment is a comma-separated list of
options (use "plain" for none):

  plain          ranges honoured: "Range: bytes=N-" gets 206 with Content-Range,
                 or 416 with "Content-Range: bytes */SIZE" past the end
  norange        the whole file with 200 whatever the Range
  416            always 416 with "Content-Range: bytes */SIZE"
  416bare        always 416 without Content-Range
  wrongstart     a Range request gets 206 with the whole file ("bytes 0-...")
  partial=N      206 with the bytes from the requested offset (0 without a
                 Range) up to byte N, "Content-Range: bytes OFFSET-(N-1)/SIZE"
  bare206        206 with the whole file and no Content-Range, whatever the Range
  announce=N     announces Content-Length N whatever the file's size, sends
                 the file and closes
  redirect       302 to the same path without this option
  nolength       no Content-Length: the body ends when the connection closes
  close=N        announces the whole length, closes after N body bytes
  pace=B:MS      the body in pieces of B bytes, MS milliseconds apart
  hold=NAME:N    after N body bytes, waits until the test releases NAME
  status=CODE    answers CODE with a short text body
  goto=URL       302 to URL (percent-encoded in the segment)

Run as a program, it talks to the test through its standard streams, one
JSON object a line on standard output:

  {"event": "listening", "port": P}         once, when it takes connections
  {"event": "request", "path": ..., "range": ..., "accept_encoding": ...,
   "user_agent": ...}                       for every request (null: absent)
  {"event": "held", "name": NAME}           a response waits at its gate

  {"event": "mark", "id": ID}               answers "mark ID"

and on standard input "release NAME" opens the gate NAME (for this and any
later response), and "mark ID" is answered after every request reported so
far; the server ends when standard input closes. With
--tls-cert and --tls-key it speaks HTTPS with that certificate.

Imported, make_handler() and start_server() give the same server to wrap,
for example with TLS: start_server(state, wrap_socket=context.wrap_socket
with server_side=True).
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK = 256 * 1024


class ServerState:
    """What all requests share: the root, the gates, the event lines."""

    def __init__(self, root, report=None):
        self.root = os.path.realpath(root)
        self._gates = threading.Condition()
        self._released = set()
        self._report = report or (lambda event: None)
        self._report_lock = threading.Lock()

    def report(self, **event):
        with self._report_lock:
            self._report(event)

    def release(self, name):
        with self._gates:
            self._released.add(name)
            self._gates.notify_all()

    def wait_released(self, name):
        with self._gates:
            self._gates.wait_for(lambda: name in self._released)

    def file_path(self, rest):
        """The file under the root, or None for anything outside it."""
        path = os.path.realpath(os.path.join(self.root, rest))
        if os.path.commonpath([path, self.root]) != self.root or not os.path.isfile(path):
            return None
        return path


def parse_options(segment):
    options = {}
    for item in segment.split(","):
        if not item or item == "plain":
            continue
        key, _, value = item.partition("=")
        options[key] = value
    return options


def requested_offset(range_header):
    """N of "bytes=N-"; None for no Range or any other form."""
    if not range_header or not range_header.startswith("bytes="):
        return None
    first, dash, last = range_header[len("bytes="):].partition("-")
    if not dash or last or not first.isdigit():
        return None
    return int(first)


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "VelquinTestServer"

        def log_message(self, format, *args):
            pass

        def do_GET(self):
            try:
                self.answer()
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True  # the client went away (a killed test child)

        def answer(self):
            path = urllib.parse.urlsplit(self.path).path
            state.report(event="request", path=path, range=self.headers.get("Range"),
                         accept_encoding=self.headers.get("Accept-Encoding"),
                         user_agent=self.headers.get("User-Agent"))
            segment, _, rest = path.lstrip("/").partition("/")
            options = parse_options(urllib.parse.unquote(segment))

            if "redirect" in options:
                del options["redirect"]
                kept = ",".join(k if not v else f"{k}={v}" for k, v in options.items()) or "plain"
                self.answer_text(302, "moved", [("Location", f"/{kept}/{rest}")])
                return
            if "goto" in options:
                self.answer_text(302, "moved", [("Location", options["goto"])])
                return
            if "status" in options:
                self.answer_text(int(options["status"]), "refused")
                return
            file = state.file_path(urllib.parse.unquote(rest))
            if file is None:
                self.answer_text(404, "no such file")
                return
            size = os.path.getsize(file)
            if "416" in options:
                self.answer_text(416, "", [("Content-Range", f"bytes */{size}")])
                return
            if "416bare" in options:
                self.answer_text(416, "")
                return

            offset = requested_offset(self.headers.get("Range"))
            if "norange" in options:
                offset = None
            if "bare206" in options:
                self.send_body(file, 206, 0, size, options, [])
            elif "partial" in options:
                start, end = offset or 0, int(options["partial"])
                self.send_body(file, 206, start, end, options,
                               [("Content-Range", f"bytes {start}-{end - 1}/{size}")])
            elif offset is not None and "wrongstart" in options:
                self.send_body(file, 206, 0, size, options,
                               [("Content-Range", f"bytes 0-{size - 1}/{size}")])
            elif offset is not None and offset >= size:
                self.answer_text(416, "", [("Content-Range", f"bytes */{size}")])
            elif offset is not None:
                self.send_body(file, 206, offset, size, options,
                               [("Content-Range", f"bytes {offset}-{size - 1}/{size}")])
            else:
                self.send_body(file, 200, 0, size, options, [])

        def answer_text(self, status, text, fields=()):
            body = text.encode()
            self.send_response(status)
            for name, value in fields:
                self.send_header(name, value)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def send_body(self, file, status, start, size, options, fields):
            self.send_response(status)
            for name, value in fields:
                self.send_header(name, value)
            self.send_header("Content-Type", "application/octet-stream")
            if "nolength" in options:
                self.send_header("Connection", "close")
                self.close_connection = True
            elif "announce" in options:
                self.send_header("Content-Length", options["announce"])
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size - start))
            self.end_headers()

            stop = size
            if "close" in options:
                stop = min(size, start + int(options["close"]))
            piece, pause = CHUNK, 0.0
            if "pace" in options:
                piece_text, _, pause_text = options["pace"].partition(":")
                piece, pause = int(piece_text), int(pause_text) / 1000.0
            gate, gate_at = None, None
            if "hold" in options:
                gate, _, at = options["hold"].partition(":")
                gate_at = start + int(at)

            with open(file, "rb") as source:
                position = start
                while position < stop:
                    end = min(stop, position + piece)
                    if gate is not None and position < gate_at <= end:
                        end = gate_at
                    if end > position:
                        self.connection.sendfile(source, position, end - position)
                        position = end
                    if gate is not None and position == gate_at:
                        state.report(event="held", name=gate)
                        state.wait_released(gate)
                        gate = None
                    if pause and position < stop:
                        time.sleep(pause)  # the pacing under test, not a wait for anything
            if stop < size or "nolength" in options or "announce" in options:
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def start_server(state, host="127.0.0.1", port=0, wrap_socket=None):
    """The server, serving on its own thread; its port is server.server_port."""
    server = Server((host, port), make_handler(state))
    if wrap_socket is not None:
        server.socket = wrap_socket(server.socket)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, thread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the folder whose files are served")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM key of the certificate")
    args = parser.parse_args()

    wrap_socket = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        wrap_socket = lambda listening: context.wrap_socket(listening, server_side=True)

    def report(event):
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()

    state = ServerState(args.root, report)
    server, _ = start_server(state, wrap_socket=wrap_socket)
    state.report(event="listening", port=server.server_port)
    for line in sys.stdin:
        command, _, name = line.strip().partition(" ")
        if command == "release":
            state.release(name)
        elif command == "mark":
            state.report(event="mark", id=name)
    server.shutdown()


if __name__ == "__main__":
    main()
