#!/usr/bin/python3
"""The whole daemon online: from a saved configuration to "Connected" against the kit's
TLS websocket peer, and what it does there.

Run inside the kit's sandbox with a private device root:
  tests/kit/sandbox --build B -- tests/daemon/private-devroot B -- \
      /usr/bin/python3 tests/dispatch/daemon_online.py B SCENARIO

Scenarios:
  connected   saved Ethernet configuration -> Connected; the peer checks path,
              subprotocol and Basic credentials; SIGTERM in Connected gives exit 0 and
              the modules go in order (CameraControl first, the motion detector before
              the clip manager)
  reconnect   the peer drops the connection; the camera is back in Connected on its own
  auth-retry  the first "connection" answer refuses (code 5); the camera asks again with
              a new uuid about 1 s later and gets in
  motion      armed, a moving object in the simulation folder: "eventDetected" at the
              peer, the alarm prompt on the audio output, the clip at the HTTPS peer and
              readable by ffprobe
"""

import base64
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
MAC = "AA:BB:CC:10:20:30"
USER = "camuser"
PASSWORD = "Cam-pass-1!"
PATH = "/cameracontrol/websocket"
SUBPROTOCOL = "pro-camera-control-service"


def fail(text):
    print("FAIL: " + text, flush=True)
    raise SystemExit(1)


def check(cond, text):
    if not cond:
        fail(text)
    print("ok: " + text, flush=True)


class Peer:
    """One kit peer process, started from an argument vector, ready once it prints READY."""

    def __init__(self, argv, timeout=30):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        deadline = time.time() + timeout
        line = ""
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if line.startswith("READY"):
                self.port = int(line.split()[1])
                return
            if not line and self.proc.poll() is not None:
                break
        fail("peer did not start: %s (%r)" % (argv, line))

    def command(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def records(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


class Daemon:
    def __init__(self, build):
        self.build = build
        self.devroot = os.path.join(build, "devroot")
        self.bin = os.path.join(build, "platform", "host", "bin")
        self.log_path = os.path.join(self.devroot, "tmp", "log", "orvanto.INFO")
        self.proc = None

    def setenv(self, key, value):
        subprocess.run([os.path.join(self.bin, "fw_setenv"), key, value], check=True)

    def start(self):
        exe = os.path.join(self.build, "src", "main", "orvanto")
        self.proc = subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     cwd=self.devroot)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return [ANSI.sub("", l.rstrip("\n")) for l in f]
        except FileNotFoundError:
            return []

    def wait_log(self, needle, timeout, after=0):
        """Index of the first line at or after `after` holding needle."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.log()
            for i in range(after, len(lines)):
                if needle in lines[i]:
                    return i
            if self.proc.poll() is not None:
                fail("daemon ended (status %s) waiting for %r" % (self.proc.returncode, needle))
            time.sleep(0.1)
        tail = "\n".join(self.log()[-30:])
        fail("no %r in the log within %s s; log tail:\n%s" % (needle, timeout, tail))

    def stop(self, timeout=3.0):
        self.proc.send_signal(signal.SIGTERM)
        start = time.time()
        try:
            status = self.proc.wait(timeout + 2)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("daemon did not end within %.1f s of SIGTERM" % (timeout + 2))
        return status, time.time() - start

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


CONNECTED = "Transitioning FSM from <Advertising connected> to <Connected>"


def ok_answer(code=0, description=None):
    a = {"type": "response", "msg": "connection_OK", "uuid": "peer-answer", "retry": False, "errorCode": code}
    if description is not None:
        a["errorDescription"] = description
    return json.dumps(a)


def frames(record_path):
    out = []
    for r in records(record_path):
        if r.get("event") == "frame" and "text" in r:
            try:
                out.append((r["conn"], json.loads(r["text"])))
            except ValueError:
                out.append((r["conn"], {"unparsed": r["text"]}))
    return out


def connection_requests(record_path):
    return [(c, f) for c, f in frames(record_path) if f.get("msg") == "connection" and f.get("type") == "request"]


def main():
    build, scenario = os.path.abspath(sys.argv[1]), sys.argv[2]
    kit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit")
    ca = os.path.join(build, "testca")
    work = tempfile.mkdtemp(prefix="online-")
    daemon = Daemon(build)
    peers = []

    if scenario == "reconnect":
        steps = {"steps": [{"recv": True}, {"send": ok_answer()}]}
    elif scenario == "auth-retry":
        steps = {"connections": [[{"recv": True}, {"send": ok_answer(5)}, {"recv": True}, {"send": ok_answer()}]]}
    else:
        steps = {"steps": [{"recv": True}, {"send": ok_answer()}]}
    script = os.path.join(work, "ws.json")
    with open(script, "w") as f:
        json.dump(steps, f)
    ws_record = os.path.join(work, "ws.jsonl")
    ws = Peer([sys.executable, os.path.join(kit, "ws_peer.py"), "--port", "0", "--host", "127.0.0.1",
               "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
               "--path", PATH, "--subprotocol", SUBPROTOCOL, "--user", USER, "--password", PASSWORD,
               "--script", script, "--record", ws_record])
    peers.append(ws)

    https_record = os.path.join(work, "https.jsonl")
    if scenario == "motion":
        hs = os.path.join(work, "https.json")
        with open(hs, "w") as f:
            json.dump({"routes": [{"method": "POST", "path": "/videoclips/camera", "status": 201, "body": "{}"}],
                       "default": {"status": 404}}, f)
        peers.append(Peer([sys.executable, os.path.join(kit, "https_peer.py"), "--port", "443", "--host",
                           "127.0.0.1", "--cert", os.path.join(ca, "server.pem"), "--key",
                           os.path.join(ca, "server.key"), "--script", hs, "--record", https_record]))

    # A camera set up earlier over Ethernet: no code, no commissioning.
    daemon.setenv("dovrak_mac", MAC)
    daemon.setenv("server_addr", "localhost")
    daemon.setenv("server_port", str(ws.port))
    daemon.setenv("server_user", USER)
    daemon.setenv("server_pass", PASSWORD)
    daemon.setenv("persistent_config", '{"ethernet":true}')
    daemon.setenv("system_alarmed", "1" if scenario == "motion" else "0")
    daemon.setenv("alarm_active", "0")

    try:
        daemon.start()
        daemon.wait_log("Software version: 0.2.2", 60)
        at = daemon.wait_log(CONNECTED, 120)
        hs = [r for r in records(ws_record) if r.get("event") == "handshake"]
        check(hs and hs[0]["status"] == 101 and hs[0]["path"] == PATH and hs[0]["subprotocol"] == SUBPROTOCOL
              and hs[0]["user"] == USER, "handshake with path, subprotocol and Basic credentials accepted")
        reqs = connection_requests(ws_record)
        check(reqs and reqs[0][1].get("args") == {"mac": MAC} and UUID.match(reqs[0][1].get("uuid", "")),
              "\"connection\" request with the camera MAC and a uuid")
        check(any("Connection of signaling channel stablished" in l for l in daemon.log()), "channel established")

        if scenario == "reconnect":
            ws.command({"drop": True})
            lost = daemon.wait_log("Detected WebSocket disconnection", 30, at + 1)
            daemon.wait_log(CONNECTED, 60, lost + 1)
            reqs = connection_requests(ws_record)
            check(len({c for c, _ in reqs}) >= 2 and reqs[-1][1]["uuid"] != reqs[0][1]["uuid"],
                  "a second connection authenticated with a new uuid, back in Connected")
        elif scenario == "auth-retry":
            lines = daemon.log()
            refused = [i for i, l in enumerate(lines) if "Error in authentication: (Empty error description)" in l]
            check(refused and refused[0] < at, "refusal logged before Connected")
            reqs = connection_requests(ws_record)
            check(len(reqs) == 2 and reqs[0][0] == reqs[1][0] and reqs[0][1]["uuid"] != reqs[1][1]["uuid"],
                  "the request was sent again on the same connection with a new uuid")
        elif scenario == "motion":
            os.makedirs(os.path.join(daemon.devroot, "sim"), exist_ok=True)
            with open(os.path.join(daemon.devroot, "sim", "motion"), "w") as f:
                f.write("1\n")
            daemon.wait_log("Reporting motion event to video server!", 60, at)
            events = [f for _, f in frames(ws_record) if f.get("msg") == "eventDetected"]
            check(events and events[0]["type"] == "report" and events[0]["args"] == {"cause": "motion", "mac": MAC}
                  and UUID.match(events[0]["uuid"]), "\"eventDetected\" {cause: motion, mac} at the peer")
            daemon.wait_log("System alarmed, playing alarm sound", 10, at)
            with open(os.path.join(daemon.devroot, "sim", "motion"), "w") as f:
                f.write("0\n")
            check_alarm_played(daemon)
            check_clip_uploaded(https_record, work)

        lines_before = len(daemon.log())
        status, took = daemon.stop()
        check(status == 0, "SIGTERM in Connected gives exit status 0 (took %.1f s)" % took)
        lines = daemon.log()[lines_before - 1:]
        check_destruction_order(lines)
    finally:
        daemon.kill()
        for p in peers:
            p.stop()


def index_of(lines, needle):
    for i, l in enumerate(lines):
        if needle in l:
            return i
    return -1


def check_destruction_order(lines):
    cc = index_of(lines, "Camera control destroyed")
    md = index_of(lines, "Motion detector destroyed")
    cm = index_of(lines, "Ending Clip Manager capture thread loop")
    check(cc >= 0 and md >= 0 and cm >= 0, "CameraControl, motion detector and clip manager destroyed")
    check(cc < md < cm, "CameraControl first, the motion detector before the clip manager")


def check_alarm_played(daemon):
    # The host audio output records each file it plays (simulation folder).
    played = os.path.join(daemon.devroot, "sim", "played")
    deadline = time.time() + 15
    while time.time() < deadline:
        if os.path.exists(played) and "alarm.wav" in open(played).read():
            check(True, "the alarm prompt plays on the audio output")
            return
        time.sleep(0.2)
    fail("the alarm prompt never reached the audio output")


def check_clip_uploaded(record_path, work):
    deadline = time.time() + 120
    while time.time() < deadline:
        posts = [r for r in records(record_path) if r.get("method") == "POST" and r.get("path") == "/videoclips/camera"]
        for r in posts:
            body = base64.b64decode(r.get("body_b64", ""))
            ts = extract_ts(body)
            if ts:
                clip = os.path.join(work, "clip.ts")
                with open(clip, "wb") as f:
                    f.write(ts)
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                        "csv=p=0", clip], capture_output=True, text=True)
                codecs = probe.stdout.split()
                check(probe.returncode == 0 and "hevc" in codecs, "the clip reached the HTTPS peer and ffprobe "
                      "reads it (%s)" % ",".join(codecs))
                return
        time.sleep(1)
    fail("no clip segment reached the HTTPS peer")


def extract_ts(body):
    """The MPEG-TS part of a multipart upload: from the first sync byte run to the boundary."""
    start = body.find(b"\x47")
    while start >= 0:
        if len(body) > start + 376 and body[start + 188] == 0x47 and body[start + 376] == 0x47:
            break
        start = body.find(b"\x47", start + 1)
    if start < 0:
        return None
    end = body.find(b"\r\n--", start)
    return body[start:end if end > 0 else len(body)]


if __name__ == "__main__":
    main()
