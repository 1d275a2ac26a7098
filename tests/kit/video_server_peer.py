#!/usr/bin/python3
"""Fake remote video server for the register tunnel: takes the camera's connection,
records its REGISTER request, answers from a script, then drives the tunnel.

usage: video_server_peer.py --script F.json --record F.jsonl [--host H]

Prints "READY <port> <splice_port>" on stdout once listening. Exits when its standard
input (a pipe) closes, on SIGTERM or SIGINT, so it never outlives the test. The line
"close" on standard input ends the connections that wait for it ("close_on_command").

Script: {"connections": [{"answer": A, "then": T, "delay_ms": 0}, ...]}
The nth accepted connection follows entry n; the last entry serves every later one.
  answer: "ok"      read the REGISTER, answer "RTSP/1.0 200 OK"
          "refuse"  read the REGISTER, answer "RTSP/1.0 403 Forbidden"
          "text"    read the REGISTER, answer with a line that is not RTSP
          "silent"  read the REGISTER, never answer (then "hold")
          "close"   read the REGISTER, close the connection instead of answering
          "reset"   read the REGISTER, reset the connection instead of answering
          "ok_options" answer "RTSP/1.0 200 OK" with an OPTIONS request in the same
                    write, record the reply to it, then hold
          "none"    expect no REGISTER: go straight to "then"
  then:   "hold"    keep the connection until the camera closes it
          "close"   after delay_ms, close the connection (FIN)
          "close_on_command"  close the connection (FIN) once standard input
                    brings the line "close"
          "reset"   after delay_ms, reset the connection (RST)
          "options" send an RTSP OPTIONS request through the tunnel and record the reply,
                    then hold
          "stall"   play the stream through the tunnel (DESCRIBE, SETUP of both
                    tracks interleaved, PLAY), then stop reading for good; the
                    listening socket then has a small receive buffer
          "splice"  accept one client on the splice port and relay bytes both ways
                    between it and the tunnel (a real RTSP player through the tunnel);
                    when the player leaves, the tunnel is closed in order (FIN)
Record: one JSON line per event: {"event": "accepted"|"register"|"reply"|"closed"|
"spliced"|"playing", "conn": n, "data_b64": ...}; "register" carries the request bytes up to and
with the blank line; "reply" the first bytes that came back for OPTIONS; "closed" the
number of other bytes the camera sent in "bytes".
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

OPTIONS = b"OPTIONS rtsp://127.0.0.1/ch0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"
ANSWERS = {
    "ok": b"RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
    "refuse": b"RTSP/1.0 403 Forbidden\r\nCSeq: 2\r\n\r\n",
    "text": b"welcome, camera\n",
}

record_lock = threading.Lock()
close_command = threading.Event()
record_file = None


def record(event, conn, data=None, **extra):
    line = {"event": event, "conn": conn}
    if data is not None:
        line["data_b64"] = base64.b64encode(data).decode()
    line.update(extra)
    with record_lock:
        record_file.write(json.dumps(line) + "\n")
        record_file.flush()


def read_until_blank_line(sock, timeout):
    """Bytes up to and with the first CRLF CRLF; None when the peer closes first."""
    data = b""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return data
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, OSError):
            return data
        if not chunk:
            return None if not data else data
        data += chunk
    return data


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def hold(sock, conn):
    total = 0
    sock.settimeout(None)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            total += len(chunk)
    except OSError:
        pass
    record("closed", conn, bytes=total)
    sock.close()


def splice(sock, conn, listener):
    listener.settimeout(300)
    try:
        client, _ = listener.accept()
    except OSError:
        sock.close()
        return
    record("spliced", conn)
    sock.settimeout(None)
    client.settimeout(None)
    pair = {sock: client, client: sock}
    player_left = False
    try:
        while True:
            readable, _, _ = select.select(list(pair), [], [])
            for s in readable:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    player_left = s is client
                    raise EOFError
                try:
                    pair[s].sendall(chunk)
                except OSError:
                    player_left = pair[s] is client
                    raise EOFError
    except (EOFError, OSError):
        pass
    client.close()
    if player_left:
        close_orderly(sock)
    else:
        sock.close()


def close_orderly(sock, timeout=10):
    """Ends the tunnel as a video server does when its player leaves: a FIN, then what
    the camera still sends is read until it closes. Closing with media unread would
    reset the connection instead, and the camera takes a reset for a network fault."""
    deadline = time.monotonic() + timeout
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(timeout)
        while sock.recv(65536) and time.monotonic() < deadline:
            pass
    except OSError:
        pass
    sock.close()


def request(sock, text):
    sock.sendall(text.encode())
    return (read_until_blank_line(sock, 60) or b"").decode("latin-1")


def stall(sock, conn):
    url = "rtsp://127.0.0.1/ch0"
    request(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n\r\n" % url)
    reply = request(sock, "SETUP %s/track0 RTSP/1.0\r\nCSeq: 4\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
    session = ""
    for line in reply.split("\r\n"):
        if line.lower().startswith("session:"):
            session = line.split(":", 1)[1].split(";")[0].strip()
    request(sock, "SETUP %s/track1 RTSP/1.0\r\nCSeq: 5\r\nSession: %s\r\n"
                  "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n" % (url, session))
    sock.sendall(("PLAY %s RTSP/1.0\r\nCSeq: 6\r\nSession: %s\r\nRange: npt=0.000-\r\n\r\n"
                  % (url, session)).encode())
    record("playing", conn, session=session)
    # Never read again; keep the socket until the camera closes it.
    while True:
        time.sleep(3600)


def serve(sock, conn, step, listener):
    record("accepted", conn)
    answer = step.get("answer", "ok")
    then = step.get("then", "hold")
    delay = step.get("delay_ms", 0) / 1000.0
    if answer != "none":
        request = read_until_blank_line(sock, 60)
        if request is None:
            record("closed", conn, bytes=0)
            sock.close()
            return
        record("register", conn, request)
        if answer == "close":
            sock.close()
            return
        if answer == "reset":
            reset(sock)
            return
        if answer == "silent":
            hold(sock, conn)
            return
        if answer == "ok_options":
            sock.sendall(ANSWERS["ok"] + OPTIONS)
            reply = read_until_blank_line(sock, 60)
            record("reply", conn, reply or b"")
            hold(sock, conn)
            return
        sock.sendall(ANSWERS[answer])
    if then == "hold":
        hold(sock, conn)
    elif then == "close":
        time.sleep(delay)
        sock.close()
    elif then == "close_on_command":
        close_command.wait()
        sock.close()
    elif then == "reset":
        time.sleep(delay)
        reset(sock)
    elif then == "options":
        time.sleep(delay)
        sock.sendall(OPTIONS)
        reply = read_until_blank_line(sock, 60)
        record("reply", conn, reply or b"")
        hold(sock, conn)
    elif then == "splice":
        splice(sock, conn, listener)
    elif then == "stall":
        stall(sock, conn)


def main():
    global record_file
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--host", default="127.0.0.1")
    args = p.parse_args()
    with open(args.script) as f:
        steps = json.load(f)["connections"]
    record_file = open(args.record, "a")

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if any(step.get("then") == "stall" for step in steps):
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.bind((args.host, 0))
    server.listen(8)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(1)

    # os._exit: the connection threads are never joined.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def watch_stdin():
        try:
            for line in sys.stdin.buffer:
                if line.strip() == b"close":
                    close_command.set()
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("READY %d %d" % (server.getsockname()[1], listener.getsockname()[1]), flush=True)

    conn = 0
    while True:
        sock, _ = server.accept()
        step = steps[min(conn, len(steps) - 1)]
        conn += 1
        threading.Thread(target=serve, args=(sock, conn, step, listener), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
