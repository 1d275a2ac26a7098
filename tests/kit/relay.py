#!/usr/bin/python3
"""Byte relay between a TCP port and a Unix socket, both ways, one thread pair per
connection. A Unix socket in the file system is reachable from every network
namespace that sees the file, so two relays carry a host port into a sandbox:

    host:      relay.py --tcp-listen 127.0.0.1:8554 --unix-connect SOCK
    sandbox:   relay.py --unix-listen SOCK --tcp-connect 127.0.0.1:554

Listens only on loopback addresses. Prints "READY" once listening; exits on SIGTERM,
SIGINT or when its standard input (a pipe) closes, and removes the socket it made.
"""

import argparse
import ipaddress
import os
import socket
import stat
import sys
import threading

from peer_exit import leave_on_stop


def host_port(text):
    host, _, port = text.rpartition(":")
    if not ipaddress.ip_address(host).is_loopback:
        raise argparse.ArgumentTypeError("%s is not a loopback address" % host)
    return host, int(port)


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    # Pass the end on, so the other side sees it and the other pump ends too.
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def carry(client, connect):
    try:
        upstream = connect()
    except OSError as e:
        print("relay: cannot reach the other side: %s" % e, file=sys.stderr, flush=True)
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()


def main():
    p = argparse.ArgumentParser()
    src = p.add_mutually_exclusive_group(required=True)
    src.add_argument("--tcp-listen", type=host_port)
    src.add_argument("--unix-listen")
    dst = p.add_mutually_exclusive_group(required=True)
    dst.add_argument("--tcp-connect", type=host_port)
    dst.add_argument("--unix-connect")
    args = p.parse_args()

    made = None
    if args.tcp_listen:
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(args.tcp_listen)
    else:
        made = args.unix_listen
        if os.path.exists(made) and stat.S_ISSOCK(os.lstat(made).st_mode):
            os.unlink(made)  # left by a run that was killed
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(made)
        os.chmod(made, 0o600)
    server.listen(16)

    def connect():
        if args.tcp_connect:
            return socket.create_connection(args.tcp_connect, timeout=5)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(args.unix_connect)
        return s

    def connected():
        s = connect()
        s.settimeout(None)
        return s

    def leave(*_):
        if made:
            try:
                os.unlink(made)
            except OSError:
                pass
        os._exit(0)

    leave_on_stop(leave)
    print("READY", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=carry, args=(client, connected), daemon=True).start()


if __name__ == "__main__":
    main()
