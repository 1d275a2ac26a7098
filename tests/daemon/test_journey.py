"""The whole journey of one camera against the local cloud of scripts/run
(tests/kit/local_cloud.py), in one run of the daemon: a new camera is shown a QR
code, joins the Wi-Fi network, is commissioned, reaches "Connected"; the server
starts a stream that ffprobe plays through the register tunnel and ends it; it arms
the camera (setConfig), a moving object is reported and its clip uploaded (ffprobe
reads it); a firmware update installs the cloud's bundle and ends in the reboot
stand-in. The whole log holds none of the seeded secrets, the PSK or the token."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "kit"))
from orvbench import multipart, run_tests  # noqa: E402
from local_cloud import ask  # noqa: E402
from peer_records import json_lines  # noqa: E402

BENCH = None
PSK = "journey psk 8f3a"
TOKEN = "tok-journey-55"
SECRET_KEYS = ("default_server_pass", "commissioning_pass", "token_service_key", "nvr_pass", "edge_signature",
               "update_marker")


def records(path):
    # The cloud's peers append while the test reads: only complete lines.
    return json_lines(path)


def codecs(target, *extra):
    probe = subprocess.run(["ffprobe", "-v", "error"] + list(extra) + ["-show_entries", "stream=codec_name",
                                                                        "-of", "csv=p=0", target],
                           capture_output=True, text=True, timeout=60)
    return probe.returncode, sorted(probe.stdout.split()), probe.stderr


class Journey(unittest.TestCase):
    def request(self, msg, args=None, timeout=20):
        line = {"msg": msg, "timeout": timeout}
        if args is not None:
            line["args"] = args
        reply = ask(self.sock, line, timeout)
        self.assertIn("answer", reply, reply)
        return reply["answer"]

    def wait_until(self, what, check, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = check()
            if got:
                return got
            time.sleep(0.2)
        self.fail("%s: not within %s s" % (what, timeout))

    def test_new_camera_to_firmware_update(self):
        bench = BENCH
        secrets = [PSK, TOKEN] + [bench.setting(k) for k in SECRET_KEYS if bench.setting(k)]
        self.assertGreaterEqual(len(secrets), 6)
        for key in ("persistent_config", "wpa_supplicant_conf", "dovrak_mac"):
            if bench.setting(key) is not None:
                bench.unset_setting(key)
        bench.set_setting("server_addr", "localhost")
        bench.set_setting("server_port", "8443")
        bench.sim("wifi", "connect 127.0.10.2")
        bench.sim("motion", "0")

        state = tempfile.mkdtemp(prefix="cloud.")
        cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "kit", "local_cloud.py"),
                                  "--build", bench.build, "--state", state],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bench.peers.append(cloud)
        ready = cloud.stdout.readline()
        self.assertTrue(ready.startswith("READY"), ready)
        info = json.loads(ready.split(" ", 1)[1])
        self.sock = info["socket"]
        rec = info["records"]

        with bench.daemon() as d:
            # ---- set-up: QR code, Wi-Fi, commissioning, Connected
            d.wait_state("Waiting Configuration", 60)
            bench.sim_qr(json.dumps({"network": {"ssid": "TestNet", "wpa": True, "psk": PSK}, "token": TOKEN}))
            d.wait_state("Connected", 90)
            states = d.states()
            for a, b in zip(["Advertising QR code read", "Connecting to temporal configuration",
                             "Waiting for date synchronization", "Performing comissioning process",
                             "Connecting signaling channel to server", "Authenticating", "Connected"],
                            ["Connecting to temporal configuration", "Waiting for date synchronization",
                             "Performing comissioning process", "Connecting signaling channel to server",
                             "Authenticating", "Connected", None]):
                self.assertIn(a, states)
                if b:
                    self.assertLess(states.index(a), states.index(b), states)
            posts = [r for r in records(rec["https"]) if r["path"] == "/cameracommissioning/"]
            self.assertEqual(len(posts), 1)
            body = json.loads(base64.b64decode(posts[0]["body_b64"]))
            self.assertEqual(body["SubscriberId"], TOKEN)
            mac = bench.setting("dovrak_mac")
            self.assertEqual(body["Device"]["MacAddress"], mac)
            self.assertEqual(json.loads(bench.setting("persistent_config")), {"ethernet": False})
            self.assertIn("priority=50", bench.setting("wpa_supplicant_conf"))

            answer = self.request("getStatus", {"attributes": ["fw_version"]})
            self.assertEqual(answer["args"], {"attributes": [{"fw_version": "0.2.2"}]})

            # ---- a live stream through the register tunnel
            answer = self.request("startStream", {"mac": mac, "port": info["video_port"]}, timeout=40)
            self.assertEqual(answer["errorCode"], 0, answer)
            d.wait_state("Streaming", 20)
            register = [r for r in records(rec["video"]) if r["event"] == "register"]
            self.assertEqual(len(register), 1)
            self.assertTrue(base64.b64decode(register[0]["data_b64"]).startswith(b"REGISTER rtsp://"))
            code, found, err = codecs("rtsp://127.0.0.1:%d/ch0" % info["splice_port"], "-rtsp_transport", "tcp")
            self.assertEqual(code, 0, err)
            self.assertEqual(found, ["hevc", "pcm_alaw"])
            # The player leaving closes the server's side of the tunnel: back to Connected.
            d.wait_for(r"Transitioning FSM from <Streaming> to <Connected>$", 20)
            # A second stream, ended by the server while the tunnel stands.
            answer = self.request("startStream", {"mac": mac, "port": info["video_port"]}, timeout=40)
            self.assertEqual(answer["errorCode"], 0, answer)
            at = len(d.lines())
            d.wait_state("Streaming", 20)
            answer = self.request("endStream", {"mac": mac})
            self.assertEqual(answer["errorCode"], 0, answer)
            d.wait_for(r"Transitioning FSM from <Streaming> to <Connected>$", 20, at)

            # ---- armed through setConfig; a moving object: report and clip
            answer = self.request("setConfig", {"attributes": [{"alarm_state": True}]})
            self.assertEqual(answer["args"], {"attributes": [{"alarm_state": True}]})
            self.assertEqual(bench.setting("system_alarmed"), "1")
            bench.sim("motion", "1")

            def event():
                return [r for r in records(rec["ws"]) if r.get("event") == "frame" and
                        json.loads(r["text"]).get("msg") == "eventDetected"]
            report = json.loads(self.wait_until("eventDetected at the cloud", event, 60)[0]["text"])
            self.assertEqual(report["args"], {"cause": "motion", "mac": mac})
            bench.sim("motion", "0")

            def clip():
                for r in records(rec["https"]):
                    if r["path"] == "/videoclips/camera":
                        parts = multipart(base64.b64decode(r["body_b64"]), r["headers"]["content-type"])
                        if "file" in parts:
                            return parts
                return None
            parts = self.wait_until("a clip at the cloud", clip, 120)
            path = os.path.join(state, parts["file"][0] or "clip.ts")
            with open(path, "wb") as f:
                f.write(parts["file"][1])
            code, found, err = codecs(path)
            self.assertEqual(code, 0, err)
            self.assertIn("hevc", found)
            answer = self.request("setConfig", {"attributes": [{"alarm_state": False}]})
            self.assertEqual(answer["errorCode"], 0, answer)

            # ---- a firmware update of the cloud's bundle, to the reboot
            answer = self.request("reflashStart")
            self.assertEqual(answer["errorCode"], 0, answer)
            d.wait_for(r"Reboot issued!$", 60)
            self.wait_until("the reboot stand-in run", lambda: "reboot" in [line.split()[0] for line in
                                                                         bench.standin_runs()], 10)
            installed = bench.path("/usr/share/orvanto-demo/demo.txt.tmp")
            with open(installed) as f:
                self.assertEqual(f.read(), "orvanto demo bundle 0.3.0\n")
            # Sent just before the reboot: it may still be on its way.
            def reflash_reports():
                return [m for m in (json.loads(r["text"]) for r in records(rec["ws"]) if r.get("event") == "frame")
                        if m.get("msg") == "reflashStatus"]
            self.wait_until("reflashStatus at the cloud", reflash_reports, 10)
        self.assertEqual(d.exit_status, 0)

        with open(bench.log_file, "rb") as f:
            log = f.read()
        for secret in secrets:
            self.assertNotIn(secret.encode(), log, "a secret reached the log")


if __name__ == "__main__":
    run_tests()
