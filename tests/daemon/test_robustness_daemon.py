"""The whole daemon against peers that misbehave, in two runs.

1. A start that fails: a `video_config` the encoder refuses ends the daemon with exit
   status 1 and "Cannot start the camera: ...", the factory button's watcher stopped
   first (its pin unexported), and no abort.
2. Outside text cannot forge log lines: connected to the kit's websocket peer, the
   camera gets an authentication refusal, message names, a command name and frames
   that carry line feeds, carriage returns and escape codes, one of them a forged
   "Transitioning FSM from <Connected> to <Factory reset>". The log shows them
   escaped (\\x0a, \\x0d, \\x1b), no line begins with the forged transition, the log
   holds no escape code but its own colours, and tests/kit/run_inside.py, reading
   that log, prints no forged state."""
import contextlib
import io
import json
import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "kit"))
from orvbench import run_tests  # noqa: E402
from peer_records import json_lines  # noqa: E402
import run_inside  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:10:20:31"
USER = "camuser"
PASSWORD = "Cam-pass-1!"
PATH = "/cameracontrol/websocket"
SUBPROTOCOL = "pro-camera-control-service"
FORGED = "Transitioning FSM from <Connected> to <Factory reset>"
# The log's own escape codes: the three colours, the reset and the column moves.
OWN_ESCAPES = re.compile(rb"\x1b\[(?:1;3[123]m|0m|90D|90C)")


def answer(code, description=None):
    a = {"type": "response", "msg": "connection_OK", "uuid": "peer-answer", "retry": False, "errorCode": code}
    if description is not None:
        a["errorDescription"] = description
    return json.dumps(a)


def request(name, args):
    return json.dumps({"type": "request", "msg": name, "uuid": "forged-1", "args": args})


def raw_log(offset):
    with open(BENCH.log_file, "rb") as f:
        f.seek(offset)
        return f.read()


class StoppedProcess:
    """What run_inside.follow() polls: a daemon that has already ended."""

    def poll(self):
        return 0


class Robustness(unittest.TestCase):
    def test_1_failed_start_exits_with_status_1(self):
        BENCH.new_camera()
        BENCH.set_setting("video_config", json.dumps({
            "video_input": 0, "video_virtual_channel": 0, "video_quality": "fhd",
            "main_stream": {"encoder_channel": 0, "encoder_output_quality": "8k", "encoder_output_fps": 20},
            "secondary_stream": {"encoder_channel": 1, "encoder_output_quality": "hd", "encoder_output_fps": 20}}))
        d = BENCH.daemon()
        d.start()
        try:
            status = d.proc.wait(60)
        finally:
            if d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()
        lines = d.lines()
        self.assertEqual(status, 1, "\n".join(lines[-20:]))
        failed = d.index_of(r"\[Error\] Cannot start the camera: ")
        self.assertGreaterEqual(failed, 0, "\n".join(lines[-20:]))
        self.assertGreater(d.index_of(r"Ending factory button check daemon thread$", failed), failed)
        self.assertIsNone(BENCH.gpio(144), "the factory button's pin is still exported")
        self.assertEqual(d.index_of(r"Transitioning FSM from <"), -1)
        BENCH.unset_setting("video_config")

    def test_2_outside_text_cannot_forge_log_lines(self):
        BENCH.new_camera()
        work = tempfile.mkdtemp(prefix="robust-")
        ws_record = os.path.join(work, "ws.jsonl")
        ws_script = os.path.join(work, "ws.json")
        refusal = "refused\r\n" + FORGED.replace("Connected", "Authenticating") + "\n\x1b[2Jgone"
        with open(ws_script, "w") as f:
            json.dump({"connections": [
                [{"recv": True}, {"send": answer(5, refusal)}, {"recv": True}, {"send": answer(0)}],
                [{"recv": True}, {"send": answer(0)}],
            ]}, f)
        ws, ws_port = BENCH.start_peer("ws_peer.py", "--port", 0, "--cert", BENCH.test_ca("server.pem"),
                                       "--key", BENCH.test_ca("server.key"), "--path", PATH,
                                       "--subprotocol", SUBPROTOCOL, "--user", USER, "--password", PASSWORD,
                                       "--script", ws_script, "--record", ws_record)
        for key, value in (("dovrak_mac", MAC), ("server_addr", "localhost"), ("server_port", str(ws_port)),
                           ("server_user", USER), ("server_pass", PASSWORD),
                           ("persistent_config", '{"ethernet":true}')):
            BENCH.set_setting(key, value)
        offset = os.path.getsize(BENCH.log_file) if os.path.exists(BENCH.log_file) else 0

        def peer_sends(text):
            ws.stdin.write(json.dumps({"send": text}) + "\n")
            ws.stdin.flush()

        with BENCH.daemon() as d:
            d.wait_state("Connected", 120)
            at = len(d.lines())
            # A message name with the forged transition inside (a JSON escape in the
            # frame, a real line feed once parsed).
            peer_sends(request("x\n" + FORGED + "\ny", {}))
            # Refused frames are logged in full at most once a second (the rest counted):
            # the next one comes after that.
            d.wait_for(r"is not valid\.$", 30, at)
            time.sleep(1.2)
            # A frame that is no JSON at all and carries the raw bytes.
            peer_sends("x\n" + FORGED + "\r\n\x1b[31mred\x1b[0m\x7f")
            # A command name and an attribute value with the same inside.
            peer_sends(request("execCmd", {"cmd_name": "pan\n" + FORGED + "\n\x1b[1;32mok"}))
            peer_sends(request("setConfig", {"attributes": [{"img_res": "hd\n" + FORGED + "\nz"}]}))
            d.wait_for(r"is not implemented\.$", 30, at)
            deadline = time.monotonic() + 30
            answers = []
            while len(answers) < 2 and time.monotonic() < deadline:
                # The peer may be writing its next line: only complete ones.
                answers = [r for r in json_lines(ws_record) if r.get("event") == "frame" and
                           json.loads(r["text"]).get("msg") in ("execCmd", "setConfig")]
                time.sleep(0.1)
            self.assertEqual(len(answers), 2, "the peer got no answer to execCmd and setConfig")
            time.sleep(0.5)
            self.assertEqual(d.states()[-1], "Connected")

        self.assertEqual(d.exit_status, 0)
        data = raw_log(offset)
        lines = data.split(b"\n")
        # No line of the log was started by a peer.
        for line in lines:
            self.assertFalse(line.startswith(b"Transitioning"), line)
        self.assertNotIn(b"\r", data)
        self.assertNotIn(b"\x7f", data)
        self.assertEqual(OWN_ESCAPES.sub(b"", data).count(b"\x1b"), 0, "an escape code from a peer reached the log")
        text = data.decode("utf-8", "replace")
        # Every outside text is there, escaped.
        self.assertIn("Error in authentication: refused\\x0d\\x0aTransitioning FSM from <Authenticating> to "
                      "<Factory reset>\\x0a\\x1b[2Jgone", text)
        self.assertIn('Message name "x\\x0a' + FORGED + '\\x0ay" is not valid.', text)
        self.assertIn("Received: x\\x0a" + FORGED + "\\x0d\\x0a\\x1b[31mred\\x1b[0m\\x7f", text)
        self.assertIn("Command pan\\x0a" + FORGED + "\\x0a\\x1b[1;32mok is not implemented.", text)
        transitions = [l for l in text.split("\n") if "Transitioning FSM from" in l and "[Information] Transitioning" in l]
        self.assertFalse([l for l in transitions if "Factory reset" in l], transitions)

        # scripts/run's reader of the log prints the states the camera really took.
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            run_inside.follow(StoppedProcess(), BENCH.log_file, offset, time.monotonic(), False)
        states = [l for l in out.getvalue().splitlines() if l.startswith("state: ")]
        self.assertTrue(any(s.startswith("state: Connected") for s in states), states)
        self.assertFalse([s for s in states if "Factory reset" in s], states)


if __name__ == "__main__":
    run_tests()
