#!/usr/bin/python3
"""A local cloud for one camera, made of the kit's peers, on the loopback of the
namespace it runs in (tests/kit/sandbox):

  - https_peer.py on 127.0.0.1:443: commissioning (POST /cameracommissioning/ -> 201),
    clip uploads (POST /videoclips/camera -> 201) and a firmware bundle
    (GET/HEAD /firmware/bundle.zip);
  - ws_peer.py on 127.0.0.1:8443: the camera-control server; it accepts the camera's
    "connection" request (same uuid, errorCode 0) each time the camera connects;
  - video_server_peer.py on an ephemeral port: takes the camera's register tunnel and
    splices the first client of its splice port into it (an RTSP player through the
    tunnel).

One camera request at a time goes in through the Unix socket STATE/cloud.sock (the
file is reachable from outside the sandbox): a JSON line
    {"msg": "getStatus", "args": {...}, "timeout": 20}
is sent to the camera and answered with {"answer": <the camera's response>} or
{"error": "text"}. Without "args", startStream and endStream get the camera's MAC and
the video server's port, reflashStart the bundle served here. {"cloud": "info"} tells
the ports, the camera's MAC and the record files; {"cloud": "drop"} cuts the control
channel without a close frame; {"cloud": "flood", "count": N, "bytes": B} sends N
getStatus requests of about B bytes each at once, without waiting for answers;
{"cloud": "requests", "msg": M, "first": I, "count": N, "uuid_bytes": B} sends N
requests named M (no arguments) at once, with the distinct uuids "u<I>-", "u<I+1>-",
... padded with "x" to B bytes, without waiting for answers.

usage: local_cloud.py --build BUILD --state DIR [--ws-port 8443] [--https-port 443]
Prints "READY <info json>" once everything listens; exits on SIGTERM, SIGINT or when
its standard input (a pipe) closes, taking its peers with it. Reports the camera
sends are printed as "cloud: report <msg> <args>".
"""

import argparse
import hashlib
import json
import os
import socket
import stat
import subprocess
import sys
import threading
import time
import zipfile

from peer_exit import leave_on_stop

KIT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
DEMO_VERSION = "0.3.0"


# ---- client side (scripts/camctl, tests)

def ask(sock_path, request, timeout=30.0):
    """Sends one control line to the cloud and returns its decoded answer line."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout + 5)
    try:
        s.connect(sock_path)
        s.sendall((json.dumps(request) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    if not data:
        raise RuntimeError("the cloud closed the request without an answer")
    return json.loads(data)


# ---- the cloud

def setting(build, key):
    run = subprocess.run([os.path.join(build, "platform", "host", "bin", "fw_printenv"), "-n", key],
                         capture_output=True, text=True)
    return run.stdout[:-1] if run.returncode == 0 and run.stdout.endswith("\n") else (
        run.stdout if run.returncode == 0 else "")


def make_bundle(path, marker):
    """A bundle the camera's updater accepts: signature marker, manifest with the
    file's hash, one small file installed under /usr/share/orvanto-demo."""
    payload = ("orvanto demo bundle %s\n" % DEMO_VERSION).encode()
    manifest = {"applications": [{"path": "apps/demo.txt", "dest": "/usr/share/orvanto-demo",
                                  "compressed": False, "hash": hashlib.sha256(payload).hexdigest()}]}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dovrsign.txt", marker)
        z.writestr("manifest.json", json.dumps(manifest, indent=2))
        z.writestr("apps/demo.txt", payload)
    with open(path, "rb") as f:
        data = f.read()
    return {"size": max(1, (len(data) + 1023) // 1024), "md5": hashlib.md5(data).hexdigest()}


class Cloud:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.state = os.path.abspath(args.state)
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        self.peers = []
        self.lock = threading.Lock()          # ws peer's standard input
        self.request_lock = threading.Lock()  # one camera request at a time
        self.waiting = {}                     # uuid -> [event, answer]
        self.mac = None
        self.counter = 0
        self.ca = os.path.join(self.build, "testca")
        self.rec = {name: os.path.join(self.state, name + ".jsonl") for name in ("https", "ws", "video")}
        for path in self.rec.values():
            open(path, "w").close()

        user = setting(self.build, "server_user") or setting(self.build, "default_server_user")
        password = setting(self.build, "server_pass") or setting(self.build, "default_server_pass")
        marker = setting(self.build, "update_marker")

        firmware = os.path.join(self.state, "firmware")
        os.makedirs(firmware, exist_ok=True)
        self.bundle = make_bundle(os.path.join(firmware, "bundle.zip"), marker)
        self.bundle.update(url="https://localhost:%d/firmware/bundle.zip" % args.https_port
                           if args.https_port != 443 else "https://localhost/firmware/bundle.zip",
                           newVersion=DEMO_VERSION)

        https_script = self._write("https.json", {"routes": [
            {"method": "POST", "path": "/cameracommissioning/", "status": 201},
            {"method": "POST", "path": "/videoclips/camera", "status": 201, "body": "{}"},
            {"method": "GET", "path": "/firmware/bundle.zip", "status": 200,
             "body_file": os.path.join(firmware, "bundle.zip")}], "default": {"status": 404}})
        _, self.https_port = self._start(["https_peer.py", "--port", args.https_port] + self._tls() +
                                         ["--script", https_script, "--record", self.rec["https"]])
        video_script = self._write("video.json", {"connections": [{"answer": "ok", "then": "splice"}]})
        _, ready = self._start(["video_server_peer.py", "--script", video_script, "--record", self.rec["video"]],
                               fields=2)
        self.video_port, self.splice_port = ready
        ws_args = ["ws_peer.py", "--port", args.ws_port] + self._tls() + [
            "--subprotocol", "pro-camera-control-service", "--record", self.rec["ws"]]
        if user:
            ws_args += ["--user", user, "--password", password]
        self.ws, self.ws_port = self._start(ws_args)
        threading.Thread(target=self._follow_ws, daemon=True).start()

        self.sock_path = os.path.join(self.state, "cloud.sock")
        if os.path.exists(self.sock_path) and stat.S_ISSOCK(os.lstat(self.sock_path).st_mode):
            os.unlink(self.sock_path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.sock_path)
        os.chmod(self.sock_path, 0o600)
        self.server.listen(8)

    def _tls(self):
        return ["--cert", os.path.join(self.ca, "server.pem"), "--key", os.path.join(self.ca, "server.key")]

    def _write(self, name, doc):
        path = os.path.join(self.state, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def _start(self, argv, fields=1):
        cmd = [PYTHON, os.path.join(KIT, argv[0])] + [str(a) for a in argv[1:]]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.peers.append(proc)
        line = proc.stdout.readline().split()
        if not line or line[0] != "READY" or len(line) < 1 + fields:
            raise RuntimeError("%s did not start" % argv[0])
        ports = [int(x) for x in line[1:1 + fields]]
        return proc, ports[0] if fields == 1 else ports

    def info(self):
        return {"https_port": self.https_port, "ws_port": self.ws_port, "video_port": self.video_port,
                "splice_port": self.splice_port, "camera_mac": self.mac, "socket": self.sock_path,
                "records": self.rec, "bundle": self.bundle}

    # ---- the control channel

    def _send(self, command):
        with self.lock:
            self.ws.stdin.write(json.dumps(command) + "\n")
            self.ws.stdin.flush()

    def _follow_ws(self):
        """Reads what the camera sends (the peer's record) and answers "connection"."""
        offset, partial = 0, b""
        while True:
            with open(self.rec["ws"], "rb") as f:
                f.seek(offset)
                data = f.read()
            offset += len(data)
            lines = (partial + data).split(b"\n")
            partial = lines.pop()
            for line in lines:
                try:
                    event = json.loads(line)
                    if event.get("event") == "frame" and "text" in event:
                        self._frame(json.loads(event["text"]))
                except ValueError:
                    continue
            time.sleep(0.02)

    def _frame(self, msg):
        kind, name, uuid = msg.get("type"), msg.get("msg"), msg.get("uuid")
        if kind == "request" and name == "connection":
            mac = (msg.get("args") or {}).get("mac")
            if isinstance(mac, str):
                self.mac = mac
            self._send({"send": json.dumps({"type": "response", "msg": "connection_OK", "uuid": uuid,
                                            "retry": False, "errorCode": 0})})
        elif kind == "response" and uuid in self.waiting:
            self.waiting[uuid][1] = msg
            self.waiting[uuid][0].set()
        elif kind == "report":
            print("cloud: report %s %s" % (name, json.dumps(msg.get("args", {}), sort_keys=True)), flush=True)

    def request(self, msg, args, timeout):
        if self.mac is None:
            return {"error": "the camera has not connected to the cloud yet"}
        if args is None and msg in ("startStream", "endStream"):
            args = {"mac": self.mac}
            if msg == "startStream":
                args["port"] = self.video_port
        if args is None and msg == "reflashStart":
            args = {k: self.bundle[k] for k in ("url", "size", "newVersion", "md5")}
        with self.request_lock:
            self.counter += 1
            uuid = "cloud-%d-%d" % (os.getpid(), self.counter)
            done = threading.Event()
            self.waiting[uuid] = [done, None]
            request = {"type": "request", "msg": msg, "uuid": uuid}
            if args is not None:
                request["args"] = args
            try:
                self._send({"send": json.dumps(request)})
                if not done.wait(timeout):
                    return {"error": "no answer from the camera within %g s" % timeout}
                return {"answer": self.waiting[uuid][1]}
            finally:
                self.waiting.pop(uuid, None)

    def _serve(self, conn):
        try:
            conn.settimeout(10)
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
                if len(data) > 65536:
                    return
            conn.settimeout(None)
            try:
                line = json.loads(data)
                if not isinstance(line, dict):
                    raise ValueError("not an object")
            except ValueError as e:
                reply = {"error": "bad request line: %s" % e}
            else:
                if line.get("cloud") == "info":
                    reply = {"info": self.info()}
                elif line.get("cloud") == "drop":
                    self._send({"drop": True})
                    reply = {"info": self.info()}
                elif line.get("cloud") == "flood":
                    pad = "x" * max(0, int(line.get("bytes", 1000)) - 100)
                    for i in range(int(line.get("count", 1))):
                        self._send({"send": json.dumps({"type": "request", "msg": "getStatus",
                                                        "uuid": "flood-%d" % i, "args": {"pad": pad}})})
                    reply = {"info": self.info()}
                elif line.get("cloud") == "requests":
                    first, size = int(line.get("first", 0)), int(line.get("uuid_bytes", 36))
                    for i in range(first, first + int(line.get("count", 1))):
                        head = "u%d-" % i
                        self._send({"send": json.dumps({"type": "request", "msg": str(line.get("msg", "getStatus")),
                                                        "uuid": head + "x" * max(0, size - len(head))})})
                    reply = {"info": self.info()}
                elif isinstance(line.get("msg"), str):
                    reply = self.request(line["msg"], line.get("args"), float(line.get("timeout", 30)))
                else:
                    reply = {"error": "no request name"}
            conn.sendall((json.dumps(reply) + "\n").encode())
        except OSError:
            pass
        finally:
            conn.close()

    def serve(self):
        while True:
            conn, _ = self.server.accept()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def close(self):
        try:
            os.unlink(self.sock_path)
        except OSError:
            pass
        for proc in self.peers:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.peers:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--ws-port", type=int, default=8443)
    p.add_argument("--https-port", type=int, default=443)
    args = p.parse_args()
    cloud = Cloud(args)

    def leave(*_):
        cloud.close()
        os._exit(0)

    leave_on_stop(leave)
    print("READY %s" % json.dumps(cloud.info()), flush=True)
    cloud.serve()


if __name__ == "__main__":
    main()
