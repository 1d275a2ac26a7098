#!/usr/bin/python3
"""A scripted edge device on 127.0.0.1 for the edge negotiation tests.

Prints "READY <port>" once it listens, and exits when its standard input closes.

  --mode reply    accept one connection, read the request (up to its NUL byte),
                  record it, send the reply (in two pieces with --split-at N), then
                  keep the connection open until the camera closes it
  --mode close    accept, read the request, close without a reply
  --mode silent   accept, read the request, never answer
  --mode backlog  listen with a backlog of 0 and fill the accept queue with
                  connections that are never accepted, so that further connection
                  attempts get no answer at all
  --reply-hex     the reply bytes, hex encoded
  --record FILE   where the request bytes go (written whole, then renamed)
  --host H --port P  where to listen (default 127.0.0.1, a free port); the whole
                  daemon talks to the edge device's fixed port
"""
import argparse
import os
import socket
import sys
import threading
import time


def exit_when_stdin_closes():
    try:
        while sys.stdin.buffer.read(1024):
            pass
    finally:
        os._exit(0)


def record(path, data):
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def read_request(conn):
    conn.settimeout(10)
    data = b""
    try:
        while b"\0" not in data and len(data) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def hold_until_closed(conn):
    conn.settimeout(60)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def fill_backlog(port):
    fillers = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
        except (socket.timeout, BlockingIOError):
            # This one was not answered: the queue is full.
            s.close()
            return fillers
        fillers.append(s)
    raise SystemExit("accept queue never filled")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True, choices=["reply", "close", "silent", "backlog"])
    ap.add_argument("--reply-hex", default="")
    ap.add_argument("--split-at", type=int, default=0)
    ap.add_argument("--record", default="")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    threading.Thread(target=exit_when_stdin_closes, daemon=True).start()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    port = srv.getsockname()[1]

    if args.mode == "backlog":
        srv.listen(0)
        fillers = fill_backlog(port)
        print("READY %d" % port, flush=True)
        while True:
            time.sleep(3600)
        del fillers

    srv.listen(8)
    print("READY %d" % port, flush=True)
    conn, _ = srv.accept()
    request = read_request(conn)
    record(args.record, request)

    if args.mode == "close":
        conn.close()
    elif args.mode == "silent":
        while True:
            time.sleep(3600)
    else:
        reply = bytes.fromhex(args.reply_hex)
        if 0 < args.split_at < len(reply):
            conn.sendall(reply[: args.split_at])
            time.sleep(0.5)
            conn.sendall(reply[args.split_at :])
        else:
            conn.sendall(reply)
        hold_until_closed(conn)
        conn.close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
