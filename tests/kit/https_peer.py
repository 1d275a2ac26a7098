#!/usr/bin/python3
"""Scriptable HTTPS server for tests: answers from a script, records every request.

usage: https_peer.py --port 0 --cert F --key F --script F.json --record F.jsonl [--host H]

Prints "READY <port>" on stdout once listening. Exits when its standard input (a pipe)
closes, on SIGTERM or SIGINT, so it never outlives the test that started it.

Script: {"routes": [{"method": "POST", "path": "/x", "status": 201, "headers": {},
          "body": "text", "body_file": "path", "delay_ms": 0, "chunk_bytes": 0,
          "chunk_delay_ms": 0, "chunked": false, "drop": false, "drop_after_bytes": -1,
          "times": -1}],
         "default": {"status": 404}}
The first route whose method ("*" or missing: any) and path match and whose "times" is
not used up answers. "body" may also be any JSON value (sent as JSON text, typed
application/json unless the route's headers say otherwise). A path "*" matches every path, one ending in "*" is a prefix; the
query string is ignored unless the route path has one. "drop" closes the connection
without an answer; "drop_after_bytes" sends the headers and that many body bytes, then
closes; "chunk_bytes"/"chunk_delay_ms" send the body slowly ("chunked" uses chunked
transfer encoding instead of Content-Length). HEAD gets the headers and Content-Length
but no body.
Record: one JSON line per request: {"method", "path", "headers": {lower-case: value},
"header_order": [lower-case names as sent], "body_b64"}, written before the answer.
"""

import argparse
import base64
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import stat
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--script", default="")
    p.add_argument("--record", default="")
    return p.parse_args()


class Routes:
    def __init__(self, script):
        self.lock = threading.Lock()
        self.routes = [dict(r) for r in script.get("routes", [])]
        self.default = dict(script.get("default", {"status": 404}))

    @staticmethod
    def _path_matches(pattern, path):
        if "?" not in pattern:
            path = path.split("?", 1)[0]
        if pattern == "*":
            return True
        if pattern.endswith("*"):
            return path.startswith(pattern[:-1])
        return path == pattern

    def pick(self, method, path):
        with self.lock:
            for r in self.routes:
                m = r.get("method", "*")
                if m != "*" and m.upper() != method and not (method == "HEAD" and m.upper() == "GET"):
                    continue
                if not self._path_matches(r.get("path", "*"), path):
                    continue
                times = r.get("times", -1)
                if times == 0:
                    continue
                if times > 0:
                    r["times"] = times - 1
                return r
            return self.default


class Recorder:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, entry):
        if self.file is None:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            self.file.write(line)
            self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestPeer/1"
    timeout = 60  # an idle or stuck client never pins a thread for ever

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def version_string(self):
        return self.server_version

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            data = bytearray()
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    break
                size = int(line.split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers up to the empty line
                        t = self.rfile.readline(65537)
                        if not t or t in (b"\r\n", b"\n"):
                            break
                    break
                data += self.rfile.read(size)
                self.rfile.readline(65537)
            return bytes(data)
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def _handle(self):
        method = self.command.upper()
        body = self._read_body() if method not in ("GET", "HEAD") or self.headers.get("Content-Length") \
            or self.headers.get("Transfer-Encoding") else b""
        headers = {}
        for k, v in self.headers.items():
            k = k.lower()
            headers[k] = headers[k] + ", " + v if k in headers else v
        self.server.recorder.write({"method": method, "path": self.path, "headers": headers,
                                    "header_order": [k.lower() for k in self.headers.keys()],
                                    "body_b64": base64.b64encode(body).decode("ascii")})
        route = self.server.routes.pick(method, self.path)

        delay = route.get("delay_ms", 0)
        if delay > 0:
            time.sleep(delay / 1000.0)
        if route.get("drop", False):
            self.close_connection = True
            self._hard_close()
            return

        default_type = "application/octet-stream"
        if "body_file" in route and route["body_file"]:
            with open(route["body_file"], "rb") as f:
                payload = f.read()
        else:
            payload = route.get("body", "")
            if isinstance(payload, str):
                payload = payload.encode("utf-8")
            else:
                payload = json.dumps(payload).encode("utf-8")
                default_type = "application/json"

        chunked = bool(route.get("chunked", False))
        self.send_response(int(route.get("status", 200)))
        extra = route.get("headers", {})
        for k, v in extra.items():
            self.send_header(k, str(v))
        lower = {k.lower() for k in extra}
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "content-length" not in lower:
            self.send_header("Content-Length", str(len(payload)))
        if "content-type" not in lower and payload:
            self.send_header("Content-Type", default_type)
        self.end_headers()
        if method == "HEAD":
            self.wfile.flush()
            return

        limit = route.get("drop_after_bytes", -1)
        if limit is not None and limit >= 0:
            payload = payload[:limit]
        step = route.get("chunk_bytes", 0) or len(payload) or 1
        pause = route.get("chunk_delay_ms", 0) / 1000.0
        for i in range(0, len(payload), step):
            piece = payload[i:i + step]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            if pause > 0 and i + step < len(payload):
                time.sleep(pause)
        if limit is not None and limit >= 0:
            self.close_connection = True
            self._hard_close()
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _hard_close(self):
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (OSError, ssl.SSLError, ValueError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Refused handshakes (tests of certificate checks) land here: not worth a trace.
        err = sys.exc_info()[1]
        print("https_peer: %s: %s" % (client_address, err), file=sys.stderr, flush=True)


def watch_stdin():
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return False
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return False

    def reader():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=reader, daemon=True).start()
    return True


def main():
    args = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    script = {}
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            script = json.load(f)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])

    server = Server((args.host, args.port), Handler, bind_and_activate=True)
    # The TLS handshake runs in the connection's own thread, so a silent client cannot
    # stall the accept loop.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.routes = Routes(script)
    server.recorder = Recorder(args.record)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

    print("READY %d" % server.server_address[1], flush=True)
    os.dup2(2, 1)  # nobody reads stdout after READY
    watch_stdin()
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
