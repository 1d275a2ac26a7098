"""The camera-control server's requests against the whole daemon: a camera with a
saved Ethernet configuration reaches "Connected" against the kit's TLS websocket
peer, which then plays a conformance table of requests and compares every answer
byte for byte (the camera writes compact JSON with sorted keys). Also: a change of
resolution while an RTSP client plays, and pan/tilt steps answered after the move
of the simulated motor (and after 7 s when it stalls)."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import Bench  # noqa: E402
from peer_records import json_lines  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:11:22"
USER, PASSWORD = "camuser", "campass1"
RTSP = "rtsp://127.0.0.1:554/ch0"


def wire(uuid, msg, code, description=None, args=None):
    """The answer as the camera must write it."""
    answer = {"type": "response", "msg": msg, "uuid": uuid, "retry": False, "errorCode": code}
    if description is not None:
        answer["errorDescription"] = description
    if args is not None:
        answer["args"] = args
    return json.dumps(answer, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Server:
    """The websocket peer, driven through its standard input; what the camera sent is
    read back from its record."""

    def __init__(self, bench, record):
        self.record = record
        self.proc, self.port = bench.start_peer(
            "ws_peer.py", "--port", 0, "--cert", bench.test_ca("server.pem"), "--key", bench.test_ca("server.key"),
            "--subprotocol", "pro-camera-control-service", "--user", USER, "--password", PASSWORD,
            "--record", record)
        self.seen = 0
        self.counter = 0

    def frames(self):
        return [e["text"] for e in json_lines(self.record) if e.get("event") == "frame" and "text" in e]

    def next_frame(self, timeout):
        """The next text the camera sent, None when nothing came in time."""
        deadline = time.monotonic() + timeout
        while True:
            frames = self.frames()
            if len(frames) > self.seen:
                self.seen += 1
                return frames[self.seen - 1]
            if time.monotonic() > deadline:
                return None
            time.sleep(0.02)

    def send(self, text):
        self.proc.stdin.write(json.dumps({"send": text}) + "\n")
        self.proc.stdin.flush()

    def request(self, msg, args=None, timeout=5.0):
        """Sends one request; returns (uuid, the camera's answer text or None)."""
        self.counter += 1
        uuid = "c%03d" % self.counter
        request = {"type": "request", "msg": msg, "uuid": uuid}
        if args is not None:
            request["args"] = args
        self.send(json.dumps(request))
        return uuid, self.next_frame(timeout)


class Conformance(unittest.TestCase):
    def ask(self, msg, args, code, description=None, answer_args=None, timeout=5.0):
        uuid, got = self.server.request(msg, args, timeout)
        with self.subTest(msg=msg, args=args):
            self.assertEqual(got, wire(uuid, msg, code, description, answer_args))
        return got

    def position(self):
        _, got = self.server.request("getStatus", {"attributes": ["current_position"]})
        answer = json.loads(got)
        self.assertEqual(answer["errorCode"], 0, got)
        return answer["args"]["attributes"][0]["current_position"], got

    def wait_motor_idle(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            _, got = self.server.request("getStatus", {"attributes": ["current_position"]})
            if json.loads(got)["errorCode"] == 0:
                return
            time.sleep(0.2)
        self.fail("the motor stays busy")

    def test_conformance_table(self):
        bench = BENCH
        bench.sim_folder()
        record = bench.path("/sim/server-record.jsonl")
        self.server = Server(bench, record)
        bench.set_setting("dovrak_mac", MAC)
        bench.set_setting("persistent_config", json.dumps({"ethernet": True}))
        bench.set_setting("server_addr", "localhost")
        bench.set_setting("server_port", str(self.server.port))
        bench.set_setting("server_user", USER)
        bench.set_setting("server_pass", PASSWORD)

        with bench.daemon() as d:
            hello = json.loads(self.server.next_frame(90) or "null")
            self.assertEqual((hello["type"], hello["msg"], hello["args"]), ("request", "connection", {"mac": MAC}))
            self.server.send(json.dumps({"type": "response", "msg": "connection_OK", "uuid": hello["uuid"],
                                         "retry": False, "errorCode": 0}))
            d.wait_state("Connected", 30)

            self.attributes()
            self.commands()
            self.resolution_change_while_playing()
            self.stream_requests(d)
        self.assertEqual(d.exit_status, 0)

    # ---- getStatus, getConfig, setConfig (every attribute)

    def attributes(self):
        ask = self.ask
        ask("getStatus", {"attributes": ["fw_version", "nope", "fw_version", "wifi_level", "horiz_flip"]}, 0,
            answer_args={"attributes": [{"fw_version": "0.2.2"}, {"nope": None}, {"fw_version": "0.2.2"},
                                        {"wifi_level": "-52dBm"}, {"horiz_flip": None}]})
        ask("getStatus", {"attributes": []}, 0, answer_args={"attributes": []})
        ask("getStatus", None, 1, "Arguments in message not found")
        ask("getStatus", {"attributes": "fw_version"}, 1, "Attributes argument not found or with invalid type")
        ask("getConfig", {"attributes": ["horiz_flip", 3]}, 1, "Item at index 1 is not a string.")
        ask("getConfig", {"attributes": ["wifi_level", "img_res"]}, 0,
            answer_args={"attributes": [{"wifi_level": None}, {"img_res": "fhd"}]})

        def setting(element, result):
            name = sorted(element)[0]
            ask("setConfig", {"attributes": [element]}, 0, answer_args={"attributes": [{name: result}]})

        # Valid values, wrong kinds, refusals by the module, in the order of the table.
        setting({"horiz_flip": True}, True)
        ask("setConfig", {"attributes": [{"horiz_flip": 1}]}, 1,
            "Invalid arguments for set horizontal flip (expected boolean)")
        setting({"vert_flip": False}, True)
        ask("setConfig", {"attributes": [{"vert_flip": "true"}]}, 1,
            "Invalid arguments for set vertical flip (expected boolean)")
        ask("setConfig", {"attributes": [{"img_res": 720}]}, 1,
            "Invalid arguments for set image resultion (expected string)")
        setting({"img_res": "fhd"}, True)
        setting({"img_res": "qr"}, False)
        setting({"img_res": "4k"}, False)
        setting({"day_night_automatic": True}, True)
        setting({"day_night_automatic": "on"}, False)
        setting({"alarm_state": True}, True)
        setting({"alarm_state": False}, True)
        ask("setConfig", {"attributes": [{"alarm_state": "off"}]}, 1,
            "Invalid arguments for set alarm state (expected boolean)")
        setting({"motion_sensitivity": "high"}, True)
        setting({"motion_sensitivity": "medium"}, False)
        setting({"motion_sensitivity": 3}, False)
        setting({"videoclip_block_zone": [{"x": 3, "y": 4}, {"x": 1, "y": 2}]}, True)
        setting({"videoclip_block_zone": {"x": 1, "y": 2}}, False)
        setting({"home_position": None}, True)
        setting({"point_of_interest": 2}, True)
        setting({"point_of_interest": 6}, False)
        setting({"point_of_interest": "3"}, False)
        # Only the first member by sorted name; earlier elements keep their effect.
        ask("setConfig", {"attributes": [{"vert_flip": True, "horiz_flip": False}]}, 0,
            answer_args={"attributes": [{"horiz_flip": True}]})
        ask("setConfig", {"attributes": [{"vert_flip": True}, "x"]}, 1, "Item at index 1 is not a JSON object.")
        ask("setConfig", {"attributes": [{"nope": 1}]}, 0, answer_args={"attributes": [{"nope": None}]})
        ask("setConfig", None, 1, "Arguments in message not found")
        ask("setConfig", {"attributes": {"horiz_flip": True}}, 1, "Attributes argument not found or with invalid type")

        here, _ = self.position()
        ask("getConfig", {"attributes": ["horiz_flip", "vert_flip", "img_res", "day_night_automatic", "alarm_state",
                                         "motion_sensitivity", "videoclip_block_zone", "home_position"]}, 0,
            answer_args={"attributes": [{"horiz_flip": False}, {"vert_flip": True}, {"img_res": "fhd"},
                                        {"day_night_automatic": True}, {"alarm_state": False},
                                        {"motion_sensitivity": "high"},
                                        {"videoclip_block_zone": [{"x": 1, "y": 2}, {"x": 3, "y": 4}]},
                                        {"home_position": here}]})
        _, got = self.server.request("getConfig", {"attributes": ["point_of_interest"]})
        points = json.loads(got)["args"]["attributes"][0]["point_of_interest"]
        self.assertEqual(len(points), 5)
        self.assertEqual(points[1], here)
        # Whole degrees travel as floating-point numbers.
        self.assertIn('"x":%s' % json.dumps(float(here["x"])), got)
        self.assertEqual(BENCH.setting("flip_active"), "1")
        self.assertEqual(BENCH.setting("mirror_active"), "0")
        self.assertEqual(BENCH.setting("night_mode_auto"), "1")
        self.assertEqual(BENCH.setting("system_alarmed"), "0")
        self.assertEqual(json.loads(BENCH.setting("motion_detector"))["sensitivity"], "high")

    # ---- execCmd

    def commands(self):
        ask = self.ask
        ask("execCmd", None, 1, "Arguments in message not found")
        ask("execCmd", {"args": 1}, 1, "Command name argument not found or with invalid type")
        ask("execCmd", {"cmd_name": "zoom", "args": 2}, 1, "Command zoom is not implemented.")
        ask("execCmd", {"cmd_name": "panning", "args": 1}, 7, "Arguments are not valid (expected bool)")
        ask("execCmd", {"cmd_name": "pan_step", "args": "10"}, 7, "Arguments are not valid (expected number)")
        ask("execCmd", {"cmd_name": "tilt_step"}, 7, "Arguments are not valid (expected number)")
        ask("execCmd", {"cmd_name": "go_to_poi", "args": 2.0}, 7, "Arguments are not valid (expected int)")
        ask("execCmd", {"cmd_name": "go_to_poi", "args": 6}, 7, "Point of Interest out of range.")
        ask("execCmd", {"cmd_name": "go_to_poi", "args": -1}, 7, "Point of Interest out of range.")
        ask("execCmd", {"cmd_name": "trigger_videoclip"}, 0)
        ask("execCmd", {"cmd_name": "warm_reset", "args": [1]}, 0)

        # A step is answered after the move: the position right after the answer is
        # the new one (a move still running would answer "busy").
        start, _ = self.position()
        ask("execCmd", {"cmd_name": "pan_step", "args": 10}, 0, timeout=10)
        self.ask("getStatus", {"attributes": ["current_position"]}, 0,
                 answer_args={"attributes": [{"current_position": {"x": start["x"] + 10.0, "y": start["y"]}}]})
        ask("execCmd", {"cmd_name": "tilt_step", "args": 5}, 0, timeout=10)
        moved, _ = self.position()
        self.assertEqual(moved, {"x": start["x"] + 10.0, "y": start["y"] + 5.0})

        # Points of interest: answered at once, the move follows.
        ask("execCmd", {"cmd_name": "go_to_poi", "args": 2}, 0)
        self.wait_motor_idle()
        self.assertEqual(self.position()[0], start)  # point 2 was saved at the start position
        ask("execCmd", {"cmd_name": "go_to_poi", "args": 0}, 0)
        self.wait_motor_idle()
        ask("execCmd", {"cmd_name": "go_to_home"}, 0)
        self.wait_motor_idle()

        # Auto-panning refuses steps and position reads.
        ask("execCmd", {"cmd_name": "panning", "args": True}, 0)
        ask("execCmd", {"cmd_name": "pan_step", "args": 5}, 7, "Tried to change pan while motor is panning")
        ask("getStatus", {"attributes": ["current_position"]}, 7, "Motor is currently panning")
        ask("setConfig", {"attributes": [{"home_position": 1}]}, 7, "Motor is currently panning")
        ask("execCmd", {"cmd_name": "panning", "args": False}, 0)
        self.wait_motor_idle()

        # A stalled motor: code 7 after the 7 s limit, the move finishes once released.
        BENCH.sim("motor", "stall")
        began = time.monotonic()
        ask("execCmd", {"cmd_name": "tilt_step", "args": 2}, 7,
            "Waited too long for motor step to complete. Continuing anyway.", timeout=15)
        self.assertGreaterEqual(time.monotonic() - began, 6.9)
        ask("execCmd", {"cmd_name": "tilt_step", "args": 2}, 7, "Tried to change tilt while motor control is busy")
        BENCH.sim("motor", None)
        self.wait_motor_idle()

    # ---- img_res while an RTSP client plays

    def resolution_change_while_playing(self):
        player = subprocess.Popen(["ffmpeg", "-v", "error", "-progress", "pipe:1", "-rtsp_transport", "tcp", "-i", RTSP,
                                   "-t", "12", "-f", "null", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        playing = threading.Event()

        def progress():
            for line in player.stdout:
                frames = re.match(r"frame=(\d+)$", line.strip())
                if frames and int(frames.group(1)) > 0:
                    playing.set()

        reader = threading.Thread(target=progress, daemon=True)
        reader.start()
        try:
            # The change comes while the player takes frames, however long its start took.
            self.assertTrue(playing.wait(30), "the player got no frame")
            self.assertIsNone(player.poll(), "the player ended before the change")
            self.ask("setConfig", {"attributes": [{"img_res": "hd"}]}, 0, answer_args={"attributes": [{"img_res": True}]},
                     timeout=20)
            player.wait(60)
            errors = player.stderr.read()
        finally:
            if player.poll() is None:
                player.kill()
                player.wait()
            reader.join(10)
        self.assertEqual(player.returncode, 0, errors)
        probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                                "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", RTSP],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(probe.stdout.strip(), "hevc,1280,720", probe.stderr)
        stored = json.loads(BENCH.setting("video_config"))
        self.assertEqual(stored["main_stream"]["encoder_output_quality"], "hd")
        self.assertEqual(stored["secondary_stream"]["encoder_output_quality"], "hd")  # untouched default
        self.ask("getConfig", {"attributes": ["img_res"]}, 0, answer_args={"attributes": [{"img_res": "hd"}]})

    # ---- startStream, endStream (the accepted startStream last: it leaves "Connected")

    def stream_requests(self, d):
        ask = self.ask
        ask("endStream", None, 1, "Arguments in message not found")
        ask("endStream", {"mac": 7}, 1, "Mac argument not found or with invalid type")
        ask("endStream", {"mac": "AA:BB:CC:00:11:23"}, 7, "Mac is not the same as in the camera")
        ask("endStream", {"mac": MAC}, 7,
            "Received endStream request while not in Streaming state. Current state: Connected")
        ask("startStream", None, 1, "Arguments in message not found")
        ask("startStream", {"mac": 5, "port": 8554}, 1, "Mac argument not found or with invalid type")
        ask("startStream", {"mac": "AA:BB:CC:00:11:23", "port": True}, 7, "Mac is not the same as in the camera")
        ask("startStream", {"mac": MAC, "port": True}, 1, "Port argument not found or with invalid type")
        ask("startStream", {"mac": MAC}, 1, "Port argument not found or with invalid type")
        ask("startStream", {"mac": MAC, "port": "abc"}, 1, "stoi")
        ask("startStream", {"mac": MAC, "port": 0}, 1, "Port argument out of range")
        ask("startStream", {"mac": MAC, "port": 70000}, 1, "Port argument out of range")
        # Accepted: no answer now; the streaming states answer it later. Nothing listens
        # on 8554 here, so the tunnel gives up: its report, then the late answer 7.
        uuid, got = self.server.request("startStream", {"mac": MAC.lower(), "port": "8554"}, timeout=0.5)
        self.assertIsNone(got)
        d.wait_state("Waiting for stream ok", 10)
        report = json.loads(self.server.next_frame(20))
        self.assertEqual((report["type"], report["msg"]), ("report", "connectionError"))
        self.assertEqual(self.server.next_frame(5), wire(uuid, "startStream", 7, "Unable to start Register Tunnel"))


def main():
    global BENCH
    BENCH = Bench.from_args()
    try:
        unittest.main(verbosity=2)
    finally:
        BENCH.close()


if __name__ == "__main__":
    main()
