"""A connected camera serving the server's live-stream and firmware-update orders, one
daemon run through them in turn: a stream through the register tunnel that a real
player reads, a tunnel that cannot reach the video server, an update whose bundle has
the wrong MD5, an update cancelled during a slow download, and an update that installs
and ends in the reboot stand-in."""
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import Bench  # noqa: E402
from peer_records import json_lines  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:22:44"
MARKER = "test-update-marker-7"
CONNECTION_OK = json.dumps({"type": "response", "msg": "connection_OK", "uuid": "c0", "retry": False,
                            "errorCode": 0})


class Cloud:
    """The camera-control server (the kit's TLS websocket peer on localhost:8443) and
    what the camera told it."""

    def __init__(self, bench, work):
        self.record = os.path.join(work, "ws.jsonl")
        script = os.path.join(work, "ws-script.json")
        with open(script, "w") as f:
            json.dump({"steps": [{"recv": True, "timeout_ms": 120000}, {"send": CONNECTION_OK}]}, f)
        self.proc, _ = bench.start_peer(
            "ws_peer.py", "--port", 8443, "--host", "127.0.0.1", "--cert", bench.test_ca("server.pem"),
            "--key", bench.test_ca("server.key"), "--subprotocol", "pro-camera-control-service",
            "--user", "camuser", "--password", "campass1", "--script", script, "--record", self.record)

    def send(self, msg, uuid, args=None):
        frame = {"type": "request", "msg": msg, "uuid": uuid}
        if args is not None:
            frame["args"] = args
        self.command({"send": json.dumps(frame)})

    def command(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def handshakes(self):
        try:
            with open(self.record) as f:
                return sum(1 for line in f if '"handshake"' in line and '"status": 101' in line)
        except OSError:
            return 0

    def frames(self):
        """Every message the camera sent, in order (the peer may be writing the next one)."""
        return [json.loads(e["text"]) for e in json_lines(self.record) if e.get("event") == "frame" and "text" in e]

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [f for f in self.frames() if predicate(f)]
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError("no %s within %s s; camera sent:\n%s" % (what, timeout, "\n".join(
            json.dumps(f) for f in self.frames()[-10:])))

    def answer_to(self, uuid, timeout=20):
        return self.wait(lambda f: f.get("type") == "response" and f.get("uuid") == uuid, timeout,
                         "answer to %s" % uuid)

    def reports(self, msg):
        return [f for f in self.frames() if f.get("type") == "report" and f.get("msg") == msg]

    def reports_once(self, msg, count, timeout=10):
        """The reports of this kind once at least `count` have arrived. A report the camera
        sends just before a state change can still be on its way when the change is seen."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.reports(msg)
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.05)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_video_server(script, record):
    """The kit's fake video server; returns (port, splice port, process). Stopped by the bench."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(BENCH.kit, "video_server_peer.py"), "--script", script,
                             "--record", record], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    BENCH.peers.append(proc)
    words = proc.stdout.readline().split()
    if len(words) != 3 or words[0] != "READY":
        raise AssertionError("video_server_peer.py did not start: %r" % words)
    return int(words[1]), int(words[2]), proc


def ffprobe(url):
    run = subprocess.run(["timeout", "60", "ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                          "stream=codec_name,width,height,sample_rate", url], capture_output=True, text=True)
    return run.stdout + run.stderr


def make_bundle(work):
    """A real bundle: the signature marker, one application and a manifest with its SHA-256."""
    app = b"#!/bin/sh\necho new firmware tool\n"
    manifest = {"applications": [{"path": "apps/hello", "dest": "/usr/bin", "compressed": False,
                                  "hash": hashlib.sha256(app).hexdigest()}]}
    path = os.path.join(work, "bundle.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dovrsign.txt", MARKER)
        z.writestr("manifest.json", json.dumps(manifest))
        z.writestr("apps/hello", app)
    # Padding that makes a slowed download last long enough to be cancelled.
    slow = os.path.join(work, "slow.zip")
    with zipfile.ZipFile(slow, "w", zipfile.ZIP_STORED) as z:
        z.writestr("dovrsign.txt", MARKER)
        z.writestr("padding", os.urandom(2 * 1024 * 1024))
    with open(path, "rb") as f:
        return path, slow, hashlib.md5(f.read()).hexdigest(), app


class StreamAndUpdate(unittest.TestCase):
    reports_before = 0  # "connectionError" reports before the stream rows that count them
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stream-update.")
        BENCH.set_setting("persistent_config", '{"ethernet":true}')
        BENCH.set_setting("dovrak_mac", MAC)
        BENCH.set_setting("server_addr", "localhost")
        BENCH.set_setting("server_port", "8443")
        BENCH.set_setting("server_user", "camuser")
        BENCH.set_setting("server_pass", "campass1")
        BENCH.set_setting("update_marker", MARKER)
        BENCH.sim_folder()
        cls.bundle, cls.slow, cls.md5, cls.app = make_bundle(cls.work)
        cls.files_record = os.path.join(cls.work, "https.jsonl")
        script = os.path.join(cls.work, "https-script.json")
        with open(script, "w") as f:
            json.dump({"routes": [
                {"method": "*", "path": "/fw/bundle.zip", "status": 200, "body_file": cls.bundle},
                {"method": "*", "path": "/fw/slow.zip", "status": 200, "body_file": cls.slow,
                 "chunk_bytes": 4096, "chunk_delay_ms": 100},
            ], "default": {"status": 404}}, f)
        _, cls.files_port = BENCH.start_peer("https_peer.py", "--port", 0, "--cert", BENCH.test_ca("server.pem"),
                                             "--key", BENCH.test_ca("server.key"), "--script", script,
                                             "--record", cls.files_record)
        cls.cloud = Cloud(BENCH, cls.work)
        cls.daemon = BENCH.daemon().start()
        cls.daemon.wait_state("Connected", 90)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()
        BENCH.close()

    def url(self, name):
        return "https://localhost:%d/fw/%s" % (self.files_port, name)

    def assert_services_back(self, since):
        d = self.daemon
        d.wait_for(r"Starting Clip Capture thread loop", 20, since)
        self.assertEqual(d.index_of(r"Cannot restart the", since), -1)
        out = ffprobe("rtsp://127.0.0.1:554/ch0")
        self.assertIn("codec_name=hevc\nwidth=1920\nheight=1080", out)

    def wait_state(self, name, timeout, since):
        """Waits for the transition into the state from log line `since` on."""
        return self.daemon.wait_for(r"Transitioning FSM from <[^>]*> to <%s>$" % re.escape(name), timeout, since)

    def update_states_since(self, since):
        return [re.search(r"to <([^>]*)>$", line).group(1) for line in self.daemon.lines()[since:]
                if "Transitioning FSM" in line]

    def test_1_stream_through_the_tunnel(self):
        d = self.daemon
        record = os.path.join(self.work, "video.jsonl")
        script = os.path.join(self.work, "video-script.json")
        with open(script, "w") as f:
            json.dump({"connections": [{"answer": "ok", "then": "splice"}]}, f)
        port, splice, _ = start_video_server(script, record)
        since = len(d.lines())
        reports_at_start = len(self.cloud.reports("connectionError"))
        self.cloud.send("startStream", "s1", {"mac": MAC.lower(), "port": str(port)})
        self.wait_state("Streaming", 30, since)
        self.assertEqual(self.update_states_since(since), ["Waiting for stream ok", "Waiting for tunnel ok",
                                                           "Streaming"])
        answer = self.cloud.answer_to("s1")
        self.assertEqual(answer["errorCode"], 0)
        self.assertNotIn("errorDescription", answer)
        with open(record) as f:
            register = [json.loads(l) for l in f if '"register"' in l]
        self.assertEqual(len(register), 1)
        self.assertTrue(base64.b64decode(register[0]["data_b64"]).startswith(
            b"REGISTER rtsp://127.0.11.2:554/ch0 RTSP/1.0\r\n"))
        out = ffprobe("rtsp://127.0.0.1:%d/ch0" % splice)
        self.assertIn("codec_name=hevc\nwidth=1920\nheight=1080", out)
        self.assertIn("codec_name=pcm_alaw\nsample_rate=8000", out)
        # The relayed traffic is measured once a second.
        d.wait_for(r"'Measured' uplink: [0-9.]+[ kMG]bps$", 5, since)
        # The player has gone; whether the tunnel noticed depends on how the video
        # server's side closed, so the stream is ended on the server's order if needed.
        if d.index_of(r"to <Connected>$", since) < 0:
            self.cloud.send("endStream", "e0", {"mac": MAC})
            self.cloud.answer_to("e0")
        self.wait_state("Connected", 10, since)
        # Each failure the camera logged is reported; all of them must be in before the
        # later tests count theirs.
        failure = re.compile(r"\[Warning\] Register tunnel finished unexpectedly")
        logged = len([l for l in d.lines()[since:] if failure.search(l)])
        reports = self.cloud.reports_once("connectionError", reports_at_start + logged)
        self.assertEqual(len(reports), reports_at_start + logged)
        self.__class__.reports_before = len(reports)

    def test_1b_end_stream(self):
        d = self.daemon
        script = os.path.join(self.work, "video-hold.json")
        with open(script, "w") as f:
            json.dump({"connections": [{"answer": "ok", "then": "hold"}]}, f)
        port, _, _ = start_video_server(script, os.path.join(self.work, "video-hold.jsonl"))
        since = len(d.lines())
        self.cloud.send("startStream", "s1b", {"mac": MAC, "port": port})
        self.assertEqual(self.cloud.answer_to("s1b")["errorCode"], 0)
        self.wait_state("Streaming", 10, since)
        self.cloud.send("endStream", "e1", {"mac": MAC})
        answer = self.cloud.answer_to("e1")
        self.assertEqual(answer["errorCode"], 0)
        self.assertNotIn("errorDescription", answer)
        self.wait_state("Connected", 10, since)
        self.assertEqual(self.update_states_since(since), ["Waiting for stream ok", "Waiting for tunnel ok",
                                                           "Streaming", "Connected"])
        self.assertEqual(len(self.cloud.reports("connectionError")), self.reports_before)

    def test_1c_video_server_closes_the_stream(self):
        d = self.daemon
        script = os.path.join(self.work, "video-close.json")
        with open(script, "w") as f:
            json.dump({"connections": [{"answer": "ok", "then": "close_on_command"}]}, f)
        port, _, video = start_video_server(script, os.path.join(self.work, "video-close.jsonl"))
        since = len(d.lines())
        self.cloud.send("startStream", "s1c", {"mac": MAC, "port": port})
        self.assertEqual(self.cloud.answer_to("s1c")["errorCode"], 0)
        # The video server closes the stream once the camera streams, however long that took.
        self.wait_state("Streaming", 30, since)
        video.stdin.write("close\n")
        video.stdin.flush()
        self.wait_state("Connected", 15, since)
        self.assertEqual(self.update_states_since(since), ["Waiting for stream ok", "Waiting for tunnel ok",
                                                           "Streaming", "Connected"])
        reports = self.cloud.reports_once("connectionError", self.reports_before + 1)
        self.assertEqual(len(reports), self.reports_before + 1)
        self.assertEqual(reports[-1]["args"], {
            "mac": MAC,
            "cause": "Register tunnel finished unexpectedly. Exit status: Video Socket suddenly closed while receiving"})

    def test_2_closed_video_server_port(self):
        d = self.daemon
        since = len(d.lines())
        self.cloud.send("startStream", "s2", {"mac": MAC, "port": free_port()})
        answer = self.cloud.answer_to("s2", 30)
        self.assertEqual(answer["errorCode"], 7)
        self.assertEqual(answer["errorDescription"], "Unable to start Register Tunnel")
        reports = self.cloud.reports_once("connectionError", self.reports_before + 2)
        self.assertEqual(len(reports), self.reports_before + 2)
        self.assertEqual(reports[-1]["args"], {
            "mac": MAC, "cause": "Register tunnel finished unexpectedly. Exit status: Video server retries overflow"})
        self.wait_state("Connected", 10, since)
        self.assertEqual(self.update_states_since(since), ["Waiting for stream ok", "Waiting for tunnel ok",
                                                           "Connected"])

    def test_3_wrong_md5(self):
        d = self.daemon
        since = len(d.lines())
        before = len(self.cloud.reports("reflashStatus"))
        self.cloud.send("reflashStart", "r1", {"url": self.url("bundle.zip"), "size": 100, "newVersion": "0.3.0",
                                               "md5": "0" * 32})
        self.assertEqual(self.cloud.answer_to("r1")["errorCode"], 0)
        self.wait_state("Connected", 60, since)
        reports = [r["args"] for r in self.cloud.reports_once("reflashStatus", before + 2)[before:]]
        self.assertEqual(reports, [{"error": False, "status": 0},
                                   {"error": True, "status": 1, "errorDescription": "MD5 hash differs"}])
        self.assertEqual(self.update_states_since(since), ["Updating firmware", "Connected"])
        self.assertFalse(os.path.exists(BENCH.path("/usr/bin/hello.tmp")))
        self.assert_services_back(since)

    def test_4_cancel_during_a_slow_download(self):
        d = self.daemon
        since = len(d.lines())
        before = len(self.cloud.reports("reflashStatus"))
        self.cloud.send("reflashStart", "r2", {"url": self.url("slow.zip"), "size": 3000, "newVersion": "0.3.1",
                                               "md5": "1" * 32})
        self.assertEqual(self.cloud.answer_to("r2")["errorCode"], 0)
        self.wait_state("Updating firmware", 10, since)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.files_record) as f:
                if any('"GET"' in l and "slow.zip" in l for l in f):
                    break
            time.sleep(0.05)
        else:
            self.fail("the bundle download never started")
        # The channel drops mid-download: the camera asks for a reconnection once (not on
        # every pass of the update loop), reconnects while the download goes on, and
        # serves the server on the new connection.
        handshakes = self.cloud.handshakes()
        self.cloud.command({"drop": True})
        d.wait_for(r"Detected WebSocket disconnection$", 10, since)
        deadline = time.monotonic() + 15
        while self.cloud.handshakes() == handshakes and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(self.cloud.handshakes(), handshakes, "no reconnection during the update")
        self.cloud.send("appVersion", "v1")
        self.assertEqual(self.cloud.answer_to("v1")["args"], {"version": "0.2.2"})
        self.assertEqual(len([l for l in d.lines()[since:] if "Detected WebSocket disconnection" in l]), 1)
        self.assertEqual(self.update_states_since(since), ["Updating firmware", "Connecting signaling channel to server"])
        frames_before = len(self.cloud.frames())
        # Answered while the download goes on: a cancel taken only once the bundle was in
        # would come after its check and its reports (none may come, below).
        self.cloud.send("cancelUpdate", "x1")
        answer = self.cloud.answer_to("x1")
        self.assertEqual(answer["errorCode"], 0)
        # The camera never authenticated on this connection: it does so before Connected.
        request = self.cloud.wait(lambda f: f.get("type") == "request" and f.get("msg") == "connection" and
                                  f in self.cloud.frames()[frames_before:], 10, "connection request")
        self.cloud.command({"send": CONNECTION_OK})
        self.wait_state("Connected", 10, since)
        self.assertEqual(self.update_states_since(since)[2:],
                         ["Connecting signaling channel to server", "Authenticating", "Advertising connected",
                          "Connected"])
        self.assertRegex(request["uuid"], r"^[0-9a-f-]{36}$")
        self.assertEqual(self.cloud.reports("reflashStatus")[before:], [])
        self.assert_services_back(since)

    def test_5_update_installs_and_reboots(self):
        d = self.daemon
        since = len(d.lines())
        before = len(self.cloud.frames())
        reflash_before = len(self.cloud.reports("reflashStatus"))
        self.cloud.send("reflashStart", "r3", {"url": self.url("bundle.zip"), "size": 100, "newVersion": "0.3.0",
                                               "md5": self.md5})
        d.wait_for(r"\[Warning\] Reboot issued!$", 60, since)
        deadline = time.monotonic() + 20
        while "reboot" not in BENCH.standin_runs() and time.monotonic() < deadline:
            time.sleep(0.05)
        # The last progress report goes out just before the reboot.
        self.cloud.reports_once("reflashStatus", reflash_before + 4)
        frames = self.cloud.frames()[before:]
        self.assertEqual(frames[0]["type"], "response")
        self.assertEqual((frames[0]["uuid"], frames[0]["errorCode"]), ("r3", 0))
        self.assertEqual([f["args"] for f in frames[1:] if f.get("msg") == "reflashStatus"],
                         [{"error": False, "status": s} for s in (0, 1, 2, 3)])
        with open(BENCH.path("/usr/bin/hello.tmp"), "rb") as f:
            self.assertEqual(f.read(), self.app)
        with open(BENCH.path("/mnt/UDISK/.updated_files")) as f:
            self.assertIn("/usr/bin/hello.tmp", f.read())
        copies = [n for n in os.listdir(BENCH.path("/mnt/UDISK")) if n.startswith("orvanto_")]
        self.assertEqual(len(copies), 1, copies)
        self.assertRegex(copies[0], r"^orvanto_\d\d_\d\d_\d{4}__\d\d_\d\d_\d\d\.info$")
        with open(os.path.join(BENCH.path("/mnt/UDISK"), copies[0])) as f:
            self.assertIn("Updater finished with exit res: Update OK", f.read())
        self.assertEqual(BENCH.standin_runs().count("reboot"), 1)
        # The reboot stand-in returns; a stop still ends the daemon.
        self.assertEqual(d.stop(), 0)
        self.assertEqual(BENCH.standin_runs().count("reboot"), 1)


if __name__ == "__main__":
    BENCH = Bench.from_args()
    unittest.main()
