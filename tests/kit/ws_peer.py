#!/usr/bin/python3
"""Scriptable TLS websocket server for tests (python3-websockets).

usage: ws_peer.py --port 0 --cert F --key F --path P --subprotocol S --user U --password W
                  --script F.json --record F.jsonl [--host H] [--ping-interval S]

Refuses a wrong path (404), a request that does not offer the subprotocol (400) and
missing or wrong Basic credentials (401, only when --user is given). Then plays the
script's steps on each connection:
  {"recv": true, "timeout_ms": 30000}  wait for one frame (closes 1011 when none comes)
  {"send": "text"}                     send a text frame
  {"reply": {...}}                     send that JSON object with the "uuid" of the frame
                                       the last "recv" took (an answer to it)
  {"sleep_ms": n}                      pause
  {"close": code, "reason": "..."}    close the connection with that code
  {"drop": true}                       cut the TCP connection without a close frame
  {"no_pong": true}                    stop answering pings from here on
  {"echo": true}                       echo every frame until the connection closes
Script: {"steps": [...]} for every connection, or {"connections": [[...], [...]]}: the
n-th connection plays the n-th list (the last list repeats). After its steps a
connection stays open and records what arrives until the client closes.

Standard input takes JSON lines that act on every open connection at once:
{"send": "text"} (with "repeat": n, the same frame n times in a row), {"close": code},
{"drop": true}. The peer exits when standard input
(a pipe) closes, on SIGTERM or SIGINT. Prints "READY <port>" once listening.

Record (JSON lines):
  {"event": "handshake", "conn": n (0 when refused), "status": 101|400|401|404,
   "path", "subprotocol" (chosen), "offered": [...], "user", "headers": {lower-case: value}}
  {"event": "frame", "conn": n, "text": "..."} or {"event": "frame", "conn": n, "binary_b64": "..."}
  {"event": "sent", "conn": n, "text": "..."}
  {"event": "closed", "conn": n, "code": c}
"""

import argparse
import asyncio
import base64
import binascii
import http
import json
import os
import signal
import ssl
import stat
import sys
import threading

import websockets
import websockets.legacy.server


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--path", default="/cameracontrol/websocket")
    p.add_argument("--subprotocol", default="")
    p.add_argument("--user", default=None)
    p.add_argument("--password", default="")
    p.add_argument("--script", default="")
    p.add_argument("--record", default="")
    p.add_argument("--ping-interval", type=float, default=0)
    return p.parse_args()


ARGS = None
SCRIPT = {}
RECORD = None
OPEN = {}          # conn number -> protocol
COUNTER = [0]


def record(entry):
    if RECORD is None:
        return
    RECORD.write(json.dumps(entry, ensure_ascii=False) + "\n")
    RECORD.flush()


def lower_headers(headers):
    out = {}
    for k, v in headers.raw_items():
        k = k.lower()
        out[k] = out[k] + ", " + v if k in out else v
    return out


def basic_user(headers):
    """(user, password) of a Basic Authorization header, or (None, None)."""
    value = headers.get("Authorization", "")
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "basic":
        return None, None
    try:
        user, sep, password = base64.b64decode(token.strip(), validate=True).decode("utf-8").partition(":")
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return None, None
    if not sep:
        return None, None
    return user, password


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    async def process_request(self, path, headers):
        offered = [p.strip() for h in headers.get_all("Sec-WebSocket-Protocol") for p in h.split(",") if p.strip()]
        user, password = basic_user(headers)
        self.orv_offered = offered
        self.orv_user = user or ""
        self.orv_headers = lower_headers(headers)
        status = None
        if path.split("?", 1)[0] != ARGS.path:
            status = http.HTTPStatus.NOT_FOUND, [], b"no such path\n"
        elif ARGS.subprotocol and ARGS.subprotocol not in offered:
            status = http.HTTPStatus.BAD_REQUEST, [], b"subprotocol required\n"
        elif ARGS.user is not None and (user != ARGS.user or password != ARGS.password):
            status = (http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", 'Basic realm="camera"')],
                      b"unauthorized\n")
        if status is not None:
            record({"event": "handshake", "conn": 0, "status": int(status[0]), "path": path,
                    "subprotocol": "", "offered": offered, "user": self.orv_user,
                    "headers": self.orv_headers})
        return status


def steps_for(conn):
    if "connections" in SCRIPT and SCRIPT["connections"]:
        lists = SCRIPT["connections"]
        return lists[min(conn, len(lists)) - 1]
    return SCRIPT.get("steps", [])


def record_frame(conn, msg):
    if isinstance(msg, str):
        record({"event": "frame", "conn": conn, "text": msg})
    else:
        record({"event": "frame", "conn": conn, "binary_b64": base64.b64encode(msg).decode("ascii")})


async def send(ws, conn, text):
    await ws.send(text)
    record({"event": "sent", "conn": conn, "text": text})


async def no_pong(data=b""):
    return None


def uuid_of(msg):
    try:
        value = json.loads(msg)
    except (TypeError, ValueError):
        return None
    return value.get("uuid") if isinstance(value, dict) else None


async def play(ws, conn):
    last = None
    for step in steps_for(conn):
        if step.get("recv"):
            timeout = step.get("timeout_ms", 30000) / 1000.0
            try:
                msg = await asyncio.wait_for(ws.recv(), timeout)
            except asyncio.TimeoutError:
                await ws.close(1011, "no frame")
                return
            record_frame(conn, msg)
            last = msg
        elif "send" in step:
            await send(ws, conn, step["send"])
        elif "reply" in step:
            await send(ws, conn, json.dumps(dict(step["reply"], uuid=uuid_of(last))))
        elif "sleep_ms" in step:
            await asyncio.sleep(step["sleep_ms"] / 1000.0)
        elif "close" in step:
            await ws.close(int(step["close"]), step.get("reason", ""))
            return
        elif step.get("drop"):
            ws.transport.abort()
            return
        elif step.get("no_pong"):
            ws.pong = no_pong
        elif step.get("echo"):
            async for msg in ws:
                record_frame(conn, msg)
                await ws.send(msg)
            return
    async for msg in ws:
        record_frame(conn, msg)


async def handler(ws, path=None):
    COUNTER[0] += 1
    conn = COUNTER[0]
    OPEN[conn] = ws
    record({"event": "handshake", "conn": conn, "status": 101, "path": ws.path,
            "subprotocol": ws.subprotocol or "", "offered": ws.orv_offered, "user": ws.orv_user,
            "headers": ws.orv_headers})
    try:
        await play(ws, conn)
    except websockets.ConnectionClosed:
        pass
    except Exception as e:  # a broken script step must not kill the server
        print("ws_peer: connection %d: %r" % (conn, e), file=sys.stderr, flush=True)
    finally:
        OPEN.pop(conn, None)
        try:
            await asyncio.wait_for(ws.wait_closed(), 5)
        except asyncio.TimeoutError:
            ws.transport.abort()
        record({"event": "closed", "conn": conn, "code": ws.close_code})


async def command(line):
    try:
        cmd = json.loads(line)
    except ValueError:
        print("ws_peer: bad command %r" % line, file=sys.stderr, flush=True)
        return
    for conn, ws in list(OPEN.items()):
        try:
            if "send" in cmd:
                for _ in range(int(cmd.get("repeat", 1))):
                    await send(ws, conn, cmd["send"])
            elif "close" in cmd:
                await ws.close(int(cmd["close"]), cmd.get("reason", ""))
            elif cmd.get("drop"):
                ws.transport.abort()
        except websockets.ConnectionClosed:
            pass


def watch_stdin(loop):
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return

    def reader():
        buf = b""
        try:
            while True:
                chunk = os.read(0, 4096)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.strip():
                        asyncio.run_coroutine_threadsafe(command(line.decode("utf-8", "replace")), loop)
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=reader, daemon=True).start()


async def main():
    global ARGS, SCRIPT, RECORD
    ARGS = parse_args()
    if ARGS.script:
        with open(ARGS.script, encoding="utf-8") as f:
            SCRIPT = json.load(f)
    if ARGS.record:
        RECORD = open(ARGS.record, "a", encoding="utf-8")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    ctx.set_alpn_protocols(["http/1.1"])
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, lambda: os._exit(0))
    loop.add_signal_handler(signal.SIGINT, lambda: os._exit(0))
    server = await websockets.serve(
        handler, ARGS.host, ARGS.port, ssl=ctx, create_protocol=Protocol,
        subprotocols=[ARGS.subprotocol] if ARGS.subprotocol else None,
        ping_interval=ARGS.ping_interval or None, close_timeout=5)
    port = server.sockets[0].getsockname()[1]
    print("READY %d" % port, flush=True)
    os.dup2(2, 1)  # nobody reads stdout after READY
    watch_stdin(loop)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
