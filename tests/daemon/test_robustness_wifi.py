"""A camera on its saved Wi-Fi network loses the network, in one daemon run: in
Connected, while streaming through the register tunnel, and during a firmware update.
Each time it rejoins the saved network, authenticates again and is back in Connected;
the tunnel is closed and the stream request gets no second answer; the update is given
up and the services it stopped run again."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
from peer_records import WsRecord, json_lines  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:29:09"
MARKER = "test-update-marker-29"
CONNECTION_OK = json.dumps({"type": "response", "msg": "connection_OK", "uuid": "c0", "retry": False,
                            "errorCode": 0})
WIFI_CONF = ('ctrl_interface=/var/wpa_supplicant\n\nnetwork={\n\tssid="TestNet"\n'
             '\tpsk="correct horse battery"\n\tpriority=50\n}\n')
# After a loss: 10 rejoins the saved network, 12 finds the clock set, 14 opens the
# channel, 15 authenticates, 16 announces, 17.
BACK = ["Connecting to persistent configuration", "Waiting for date synchronization",
        "Connecting signaling channel to server", "Authenticating", "Advertising connected", "Connected"]


class Cloud:
    def __init__(self, work):
        self.record = os.path.join(work, "ws.jsonl")
        script = os.path.join(work, "ws-script.json")
        with open(script, "w") as f:
            json.dump({"steps": [{"recv": True, "timeout_ms": 120000}, {"send": CONNECTION_OK}]}, f)
        self.proc, _ = BENCH.start_peer(
            "ws_peer.py", "--port", 8443, "--host", "127.0.0.1", "--cert", BENCH.test_ca("server.pem"),
            "--key", BENCH.test_ca("server.key"), "--subprotocol", "pro-camera-control-service",
            "--user", "camuser", "--password", "campass1", "--script", script, "--record", self.record)
        self.log = WsRecord(self.record)

    def send(self, msg, uuid, args=None):
        frame = {"type": "request", "msg": msg, "uuid": uuid}
        if args is not None:
            frame["args"] = args
        self.proc.stdin.write(json.dumps({"send": json.dumps(frame)}) + "\n")
        self.proc.stdin.flush()

    def answers(self, uuid):
        return [m for _, m in self.log.answers(lambda u: u == uuid)]

    def answer_to(self, uuid, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.answers(uuid)
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError("no answer to %s within %s s" % (uuid, timeout))


def start_video_server(work):
    """The kit's video server, holding the tunnel until the camera closes it."""
    script = os.path.join(work, "video.json")
    record = os.path.join(work, "video.jsonl")
    with open(script, "w") as f:
        json.dump({"connections": [{"answer": "ok", "then": "hold"}]}, f)
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(BENCH.kit, "video_server_peer.py"), "--script", script,
                             "--record", record], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    BENCH.peers.append(proc)
    words = proc.stdout.readline().split()
    if len(words) != 3 or words[0] != "READY":
        raise AssertionError("video_server_peer.py did not start: %r" % words)
    return int(words[1]), record


def video_events(record, event):
    return [e for e in json_lines(record) if e.get("event") == event]


class WifiLoss(unittest.TestCase):
    losses = 0

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="robust-wifi.")
        for key, value in (("persistent_config", '{"ethernet":false}'), ("wpa_supplicant_conf", WIFI_CONF),
                           ("dovrak_mac", MAC), ("server_addr", "localhost"), ("server_port", "8443"),
                           ("server_user", "camuser"), ("server_pass", "campass1"), ("update_marker", MARKER)):
            BENCH.set_setting(key, value)
        BENCH.sim("wifi", "connect 127.0.10.2")
        slow = os.path.join(cls.work, "slow.zip")
        with zipfile.ZipFile(slow, "w", zipfile.ZIP_STORED) as z:
            z.writestr("dovrsign.txt", MARKER)
            z.writestr("padding", os.urandom(2 * 1024 * 1024))
        cls.files_record = os.path.join(cls.work, "https.jsonl")
        script = os.path.join(cls.work, "https-script.json")
        with open(script, "w") as f:
            json.dump({"routes": [{"method": "*", "path": "/fw/slow.zip", "status": 200, "body_file": slow,
                                   "chunk_bytes": 4096, "chunk_delay_ms": 100}],
                       "default": {"status": 404}}, f)
        _, cls.files_port = BENCH.start_peer("https_peer.py", "--port", 0, "--cert", BENCH.test_ca("server.pem"),
                                             "--key", BENCH.test_ca("server.key"), "--script", script,
                                             "--record", cls.files_record)
        cls.cloud = Cloud(cls.work)
        cls.daemon = BENCH.daemon().start()
        cls.daemon.wait_state("Connected", 120)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()

    def states_since(self, since):
        return [re.search(r"to <([^>]*)>$", line).group(1) for line in self.daemon.lines()[since:]
                if "Transitioning FSM" in line]

    def lose_network(self, since):
        """Takes the network away once; returns the log index of the move to state 10.
        The supplicant started after the loss joins the saved network about 1 s later."""
        self.__class__.losses += 1
        BENCH.sim("wifi", "lose %d" % self.losses)
        at, _ = self.daemon.wait_for(r"Transitioning FSM from <[^>]*> to <Connecting to persistent configuration>$",
                                     20, since)
        return at

    def back_in_connected(self, lost):
        self.daemon.wait_for(r"Transitioning FSM from <[^>]*> to <Connected>$", 60, lost)

    def test_1_in_connected(self):
        d = self.daemon
        since = len(d.lines())
        lost = self.lose_network(since)
        self.back_in_connected(lost)
        self.assertEqual(self.states_since(since), BACK)
        self.cloud.send("appVersion", "v1")
        self.assertEqual(self.cloud.answer_to("v1")["errorCode"], 0)

    def test_2_while_streaming(self):
        d = self.daemon
        port, record = start_video_server(self.work)
        since = len(d.lines())
        self.cloud.send("startStream", "s1", {"mac": MAC, "port": port})
        self.assertEqual(self.cloud.answer_to("s1")["errorCode"], 0)
        d.wait_for(r"Transitioning FSM from <[^>]*> to <Streaming>$", 20, since)
        self.assertEqual(video_events(record, "closed"), [])
        lost = self.lose_network(since)
        self.back_in_connected(lost)
        self.assertEqual(self.states_since(since), ["Waiting for stream ok", "Waiting for tunnel ok", "Streaming"] +
                         BACK)
        # The tunnel was closed with the channel; the request was answered once only.
        deadline = time.monotonic() + 10
        while not video_events(record, "closed") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(video_events(record, "closed")), 1)
        self.cloud.send("appVersion", "v2")
        self.cloud.answer_to("v2")
        self.assertEqual(len(self.cloud.answers("s1")), 1)

    def test_3_during_an_update(self):
        d = self.daemon
        since = len(d.lines())
        self.cloud.send("reflashStart", "r1", {"url": "https://localhost:%d/fw/slow.zip" % self.files_port,
                                               "size": 3000, "newVersion": "0.3.1", "md5": "1" * 32})
        self.assertEqual(self.cloud.answer_to("r1")["errorCode"], 0)
        d.wait_for(r"Transitioning FSM from <[^>]*> to <Updating firmware>$", 20, since)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(self.files_record) as f:
                if any('"GET"' in l and "slow.zip" in l for l in f):
                    break
            time.sleep(0.05)
        else:
            self.fail("the bundle download never started")
        lost = self.lose_network(since)
        self.back_in_connected(lost)
        self.assertEqual(self.states_since(since), ["Updating firmware"] + BACK)
        # The update was given up and what it stopped runs again.
        d.wait_for(r"Starting Clip Capture thread loop", 20, lost)
        self.cloud.send("requestForReflash", "q1")
        self.assertEqual(self.cloud.answer_to("q1")["errorCode"], 0)

    def test_4_stop(self):
        self.assertEqual(self.daemon.stop(), 0)


if __name__ == "__main__":
    run_tests()
