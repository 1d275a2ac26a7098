"""The camera against a cloud that misbehaves as servers and proxies do, one daemon run
over Ethernet against the kit's TLS websocket peer:
  - five connections in a row aborted a few ms after the upgrade: the camera keeps
    trying and is back in Connected once the peer behaves;
  - a burst of requests, then the connection drops: the camera authenticates on the
    new connection at once and answers nothing of the old one there;
  - a flood of large frames: the received list drops the excess, says so twice with
    the count, and the log grows by a bounded prefix per kept message only."""
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
from peer_records import WsRecord  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:29:01"
USER = "camuser"
PASSWORD = "campass1"
CONNECTED = "Connected"
CONNECTION_OK = json.dumps({"type": "response", "msg": "connection_OK", "uuid": "c0", "retry": False,
                            "errorCode": 0})
ABORTED = 5
BURST = 3000
FLOOD = 300
FLOOD_BYTES = 60 * 1024
QUEUED_AHEAD = 50


def request(msg, uuid, args=None):
    frame = {"type": "request", "msg": msg, "uuid": uuid}
    if args is not None:
        frame["args"] = args
    return json.dumps(frame)


class Cloud:
    """The camera-control server and what passed between it and the camera."""

    def __init__(self, work):
        self.record = os.path.join(work, "ws.jsonl")
        script = os.path.join(work, "ws-script.json")
        abort = [{"sleep_ms": 5}, {"drop": True}]
        # The sixth connection answers the camera's "connection" request, with its uuid.
        behave = [{"recv": True, "timeout_ms": 120000},
                  {"reply": {"type": "response", "msg": "connection_OK", "retry": False, "errorCode": 0}}]
        # Later connections queue requests ahead of the answer to "connection".
        queue_first = [{"recv": True, "timeout_ms": 120000}] + [
            {"send": request("getStatus", "pre-%d" % i)} for i in range(QUEUED_AHEAD)] + [{"send": CONNECTION_OK}]
        with open(script, "w") as f:
            json.dump({"connections": [abort] * ABORTED + [behave, queue_first]}, f)
        self.proc, _ = BENCH.start_peer(
            "ws_peer.py", "--port", 8443, "--host", "127.0.0.1", "--cert", BENCH.test_ca("server.pem"),
            "--key", BENCH.test_ca("server.key"), "--subprotocol", "pro-camera-control-service",
            "--user", USER, "--password", PASSWORD, "--script", script, "--record", self.record)
        self.log = WsRecord(self.record)

    def commands(self, commands):
        self.proc.stdin.write("".join(json.dumps(c) + "\n" for c in commands))
        self.proc.stdin.flush()

    def accepted(self):
        return self.log.read().accepted

    def frames(self, since_conn=0):
        """(connection, message) of every frame the camera sent."""
        return [(c, m) for c, m in self.log.read().frames if c >= since_conn]

    def answers(self, prefix):
        return self.log.answers(lambda uuid: uuid.startswith(prefix))

    def wait(self, predicate, timeout, what, daemon=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        tail = "\n".join(l for l in daemon.lines() if "Warning" in l or "Error" in l or "FSM" in l)[-6000:] if daemon else ""
        raise AssertionError("no %s within %s s\n%s" % (what, timeout, tail))


class ChannelRobustness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="robust-channel.")
        for key, value in (("persistent_config", '{"ethernet":true}'), ("dovrak_mac", MAC),
                           ("server_addr", "localhost"), ("server_port", "8443"), ("server_user", USER),
                           ("server_pass", PASSWORD)):
            BENCH.set_setting(key, value)
        BENCH.sim_folder()
        cls.cloud = Cloud(work)
        cls.daemon = BENCH.daemon().start()

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()

    def states_since(self, since):
        return [re.search(r"to <([^>]*)>$", line).group(1) for line in self.daemon.lines()[since:]
                if "Transitioning FSM" in line]

    def test_1_connections_aborted_after_the_upgrade(self):
        d = self.daemon
        stays = ABORTED + 1
        # Every aborted connection is followed by a new attempt: the peer sees the one after it.
        self.cloud.wait(lambda: len(self.cloud.accepted()) >= stays, 120, "%d upgraded connections" % stays, d)
        # From the sixth connection on, the peer behaves. Connected comes only on that
        # one, so it is looked for from the start of the run.
        d.wait_for(r"Transitioning FSM from <[^>]*> to <%s>$" % CONNECTED, 30)
        self.assertEqual(self.cloud.accepted(), list(range(1, stays + 1)))
        # Each abort was taken for a lost connection and the channel made anew: as a failed
        # connection, or as a disconnection when a tick saw the connection open first.
        retries = [l for l in d.lines() if "Connection of signaling channel resulted in an error. Retrying" in l or
                   l.endswith("Detected WebSocket disconnection")]
        self.assertGreaterEqual(len(retries), ABORTED)
        self.assertEqual(d.states()[-4:], ["Connecting signaling channel to server", "Authenticating",
                                           "Advertising connected", CONNECTED])
        # The connection that stays carries one "connection" request, whatever the aborted
        # ones got written before they went, and the peer answered that very request.
        requests = [m for c, m in self.cloud.frames() if c == stays and m.get("msg") == "connection"]
        self.assertEqual([m.get("type") for m in requests], ["request"])
        answers = [json.loads(t) for c, t in self.cloud.log.read().sent if c == stays and '"connection_OK"' in t]
        self.assertEqual([a["uuid"] for a in answers], [requests[0]["uuid"]])

    def test_2_burst_then_drop(self):
        d = self.daemon
        conn = self.cloud.accepted()[-1]
        since = len(d.lines())
        self.cloud.commands([{"send": request("getStatus", "old-%d" % i)} for i in range(BURST)])
        # The camera is busy with the backlog (the list is full) when the connection goes.
        d.wait_for(r"Received list full \(100 messages or 1048576 bytes\): dropping received messages$", 30, since)
        self.cloud.wait(lambda: self.cloud.answers("old-"), 30, "answer to the burst")
        self.cloud.commands([{"drop": True}])
        lost, _ = d.wait_for(r"Detected WebSocket disconnection$", 10, since)
        d.wait_for(r"Transitioning FSM from <[^>]*> to <%s>$" % CONNECTED, 30, lost)
        # The drops of the burst are counted once they are over.
        d.wait_for(r"Received list no longer full: \d+ received messages dropped$", 10, since)
        new = self.cloud.accepted()[-1]
        self.assertGreater(new, conn)
        self.assertEqual(self.states_since(lost), ["Connecting signaling channel to server", "Authenticating",
                                                   "Advertising connected", CONNECTED])
        # The new connection opens with the "connection" request.
        first = [m for c, m in self.cloud.frames(new)]
        self.assertTrue(first)
        self.assertEqual((first[0]["type"], first[0]["msg"]), ("request", "connection"))
        # The server queued requests ahead of its answer: once the answer is in, it is handled
        # before the requests still waiting (only the one a tick already holds may go first).
        # How many were taken before the answer arrived depends on the peer's pace only.
        arrived = d.index_of(r"Received: .*\"msg\": \"connection_OK\"", lost)
        announced = d.index_of(r"Transitioning FSM from <Authenticating> to <Advertising connected>$", lost)
        self.assertTrue(0 <= arrived < announced, (arrived, announced))
        answered_after = [l for l in d.lines()[arrived:announced] if "Sending message: " in l and '"uuid":"pre-' in l]
        self.assertLessEqual(len(answered_after), 1, answered_after)
        self.cloud.wait(lambda: len(self.cloud.answers("pre-")) == QUEUED_AHEAD, 30, "answers to the queued requests")
        # The camera serves the new connection.
        self.cloud.commands([{"send": request("getStatus", "new-1")}])
        self.cloud.wait(lambda: self.cloud.answers("new-1"), 10, "answer on the new connection")
        old = [(c, m["uuid"]) for c, m in self.cloud.answers("old-") if c != conn]
        self.assertEqual(old, [])
        # Each old request was answered at most once, on its own connection.
        uuids = [m["uuid"] for c, m in self.cloud.answers("old-")]
        self.assertEqual(len(uuids), len(set(uuids)))
        self.assertLess(len(uuids), BURST)

    def test_3_flood_of_large_frames(self):
        d = self.daemon
        self.cloud.wait(lambda: d.states()[-1] == CONNECTED, 30, "Connected")
        since = len(d.lines())
        log_before = os.path.getsize(BENCH.log_file)
        pad = "x" * (FLOOD_BYTES - 100)
        self.cloud.commands([{"send": request("getStatus", "f-%d" % i, {"pad": pad})} for i in range(FLOOD)])
        d.wait_for(r"Received list full .*: dropping received messages$", 60, since)
        ended = re.compile(r"Received list no longer full: (\d+) received messages dropped$")

        def dropped():
            return sum(int(m.group(1)) for m in (ended.search(l) for l in d.lines()[since:]) if m)

        # Every frame is either answered or counted as dropped.
        self.cloud.wait(lambda: len(self.cloud.answers("f-")) + dropped() >= FLOOD, 90,
                        "answers to the kept frames and the drop count")
        self.assertGreater(dropped(), 0)
        self.assertEqual(len(self.cloud.answers("f-")) + dropped(), FLOOD)
        # One warning when dropping starts, one with the count when it stops.
        starts = [l for l in d.lines()[since:] if "dropping received messages" in l]
        ends = [l for l in d.lines()[since:] if ended.search(l)]
        self.assertEqual(len(starts), len(ends))
        # The log kept a bounded prefix of each kept frame, with its length.
        received = [l for l in d.lines()[since:] if "Received: " in l and '"uuid": "f-' in l]
        self.assertEqual(len(received), FLOOD - dropped())
        size = len(request("getStatus", "f-0", {"pad": pad}))
        self.assertTrue(all(re.search(r"\.\.\. \(\d+ of (%d|%d|%d) bytes left out\)$" % (size, size + 1, size + 2), l)
                            for l in received), received[:1])
        self.assertTrue(all(len(l) < 1400 for l in received))
        grown = os.path.getsize(BENCH.log_file) - log_before
        self.assertLess(grown, 1024 * 1024)
        self.assertEqual(d.states()[-1], CONNECTED)

    def test_4_stop(self):
        self.assertEqual(self.daemon.stop(), 0)
        self.assertFalse([l for l in self.daemon.lines() if PASSWORD in l])


if __name__ == "__main__":
    run_tests()
