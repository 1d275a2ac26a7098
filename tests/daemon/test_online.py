"""The camera online, in one run of the whole daemon against the kit's TLS websocket
peer: a saved Ethernet configuration leads to "Connected" (the peer checks the path,
the subprotocol and the Basic credentials); the first "connection" answer refuses and
the camera asks again with a new uuid; the peer drops the connection and the camera
comes back to "Connected" on its own; armed, a moving object gives "eventDetected" at
the peer, the alarm prompt on the speaker and a clip that reaches the HTTPS peer and
that ffprobe reads; SIGTERM then ends it with exit 0, the modules going in order."""
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import multipart, run_tests  # noqa: E402
from peer_records import json_lines  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:10:20:30"
USER = "camuser"
PASSWORD = "Cam-pass-1!"
PATH = "/cameracontrol/websocket"
SUBPROTOCOL = "pro-camera-control-service"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CONNECTED = "Connected"


def answer(code, description=None):
    a = {"type": "response", "msg": "connection_OK", "uuid": "peer-answer", "retry": False, "errorCode": code}
    if description is not None:
        a["errorDescription"] = description
    return json.dumps(a)


def records(path):
    # The peers append while the test reads: only complete lines.
    return json_lines(path)


def frames(path):
    """(connection, message) of every text frame the peer received."""
    out = []
    for r in records(path):
        if r.get("event") == "frame" and "text" in r:
            out.append((r["conn"], json.loads(r["text"])))
    return out


class Online(unittest.TestCase):
    def test_online_life(self):
        work = tempfile.mkdtemp(prefix="online-")
        ws_record = os.path.join(work, "ws.jsonl")
        ws_script = os.path.join(work, "ws.json")
        with open(ws_script, "w") as f:
            json.dump({"connections": [
                # The first answer refuses without a description; the second accepts.
                [{"recv": True}, {"send": answer(5)}, {"recv": True}, {"send": answer(0)}],
                [{"recv": True}, {"send": answer(0)}],
            ]}, f)
        ws, ws_port = BENCH.start_peer("ws_peer.py", "--port", 0, "--cert", BENCH.test_ca("server.pem"),
                                       "--key", BENCH.test_ca("server.key"), "--path", PATH,
                                       "--subprotocol", SUBPROTOCOL, "--user", USER, "--password", PASSWORD,
                                       "--script", ws_script, "--record", ws_record)
        # Clips go to https://<server_addr>/videoclips/camera, port 443.
        https_record = os.path.join(work, "https.jsonl")
        https_script = os.path.join(work, "https.json")
        with open(https_script, "w") as f:
            json.dump({"routes": [{"method": "POST", "path": "/videoclips/camera", "status": 201, "body": "{}"}],
                       "default": {"status": 404}}, f)
        BENCH.start_peer("https_peer.py", "--port", 443, "--cert", BENCH.test_ca("server.pem"),
                         "--key", BENCH.test_ca("server.key"), "--script", https_script, "--record", https_record)

        # A camera set up earlier over Ethernet, armed: no code, no commissioning.
        for key, value in (("dovrak_mac", MAC), ("server_addr", "localhost"), ("server_port", str(ws_port)),
                           ("server_user", USER), ("server_pass", PASSWORD),
                           ("persistent_config", '{"ethernet":true}'), ("system_alarmed", "1"),
                           ("alarm_active", "0")):
            BENCH.set_setting(key, value)
        BENCH.sim("motion", "0")

        with BENCH.daemon() as d:
            # ---- saved configuration -> Connected, after one refused authentication
            d.wait_state(CONNECTED, 120)
            hs = [r for r in records(ws_record) if r.get("event") == "handshake"]
            self.assertEqual([(h["status"], h["path"], h["subprotocol"], h["user"]) for h in hs],
                             [(101, PATH, SUBPROTOCOL, USER)])
            requests = [(c, m) for c, m in frames(ws_record) if m.get("msg") == "connection"]
            self.assertEqual(len(requests), 2, requests)
            for conn, m in requests:
                self.assertEqual(conn, 1)
                self.assertEqual(m["type"], "request")
                self.assertEqual(m["args"], {"mac": MAC})
                self.assertRegex(m["uuid"], UUID)
            self.assertNotEqual(requests[0][1]["uuid"], requests[1][1]["uuid"])
            refused = d.index_of(r"Error in authentication: \(Empty error description\)$")
            self.assertGreaterEqual(refused, 0)
            self.assertGreater(d.index_of(r"Retrying authentication\.\.\.$", refused), refused)
            deadline = time.monotonic() + 10
            while "connected" not in BENCH.prompts() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn("connected", BENCH.prompts())
            states = d.states()
            self.assertEqual(states[-5:], ["Connecting signaling channel to server", "Authenticating",
                                           "Authenticating", "Advertising connected", "Connected"])

            # ---- the peer drops the connection: back to Connected on its own
            at = len(d.lines())
            ws.stdin.write(json.dumps({"drop": True}) + "\n")
            ws.stdin.flush()
            lost, _ = d.wait_for(r"Detected WebSocket disconnection$", 30, at)
            d.wait_for(r"Transitioning FSM from <Advertising connected> to <Connected>$", 60, lost)
            again = [(c, m) for c, m in frames(ws_record) if m.get("msg") == "connection"]
            self.assertEqual(len(again), 3)
            self.assertEqual(again[2][0], 2)
            self.assertNotIn(again[2][1]["uuid"], [m["uuid"] for _, m in again[:2]])

            # ---- armed, a moving object
            at = len(d.lines())
            BENCH.sim("motion", "1")
            d.wait_for(r"Reporting motion event to video server!$", 60, at)
            d.wait_for(r"System alarmed, playing alarm sound$", 10, at)
            deadline = time.monotonic() + 20
            events = []
            while not events and time.monotonic() < deadline:
                events = [m for _, m in frames(ws_record) if m.get("msg") == "eventDetected"]
                time.sleep(0.1)
            self.assertTrue(events, "no eventDetected at the peer")
            self.assertEqual(events[0]["type"], "report")
            self.assertEqual(events[0]["args"], {"cause": "motion", "mac": MAC})
            self.assertRegex(events[0]["uuid"], UUID)
            deadline = time.monotonic() + 15
            while "alarm" not in BENCH.prompts() and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertIn("alarm", BENCH.prompts())
            BENCH.sim("motion", "0")

            # The clip of that event reaches the HTTPS peer as the clip chain makes it.
            clip = None
            deadline = time.monotonic() + 120
            while clip is None and time.monotonic() < deadline:
                for r in records(https_record):
                    if r.get("method") != "POST" or r.get("path") != "/videoclips/camera":
                        continue
                    parts = multipart(base64.b64decode(r["body_b64"]), r["headers"]["content-type"])
                    if "file" in parts and "request" in parts:
                        clip = parts
                        break
                time.sleep(0.5)
            self.assertIsNotNone(clip, "no clip segment reached the HTTPS peer")
            json.loads(clip["request"][1])  # the segment's description travels with it
            path = os.path.join(work, clip["file"][0] or "clip.ts")
            with open(path, "wb") as f:
                f.write(clip["file"][1])
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", path], capture_output=True, text=True)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            self.assertIn("hevc", probe.stdout.split())
            stop_from = len(d.lines())

        # ---- SIGTERM in Connected
        self.assertEqual(d.exit_status, 0)
        finished = d.index_of(r"\[Information\] Program finished successfully!$", stop_from)
        self.assertGreaterEqual(finished, 0)
        channel = d.index_of(r"Camera control destroyed$", finished)
        motion = d.index_of(r"Motion detector destroyed$", finished)
        clips = d.index_of(r"Clip manager destroyed successfully$", finished)
        self.assertTrue(0 <= channel < motion < clips, (channel, motion, clips))
        self.assertFalse([l for l in d.lines() if PASSWORD in l], "the password reached the log")


if __name__ == "__main__":
    run_tests()
