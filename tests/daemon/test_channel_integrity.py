"""The camera-control channel's bookkeeping under a server that misbehaves, one daemon
run over Ethernet against the kit's TLS websocket peer:
  1. 20,000 malformed 20-byte frames: the refusals are paced (the log grows by less
     than 64 KiB) and the camera still answers a getStatus;
  2. 1,100 requests the camera never answers ("connection" requests of the server and
     a name without an analyser), each with a 30 KB uuid, sent no faster than the
     received list takes them: none is dropped, a getStatus after them is answered and
     the daemon's RSS grows by less than 8 MiB;
  3. the connection drops; on the next one the server queues 150 requests ahead of its
     answer to the camera's "connection" request: the camera still reaches Connected
     (the state read from the daemon's own transition line) and serves the server.
The figures (RSS growth, getStatus latency) are taken by bench/daemon, not here."""
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import TRANSITION, run_tests  # noqa: E402
from peer_records import WsRecord  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:33:01"
USER = "camuser"
PASSWORD = "campass33"
CONNECTED = "Connected"
CONNECTED_LINE = TRANSITION % CONNECTED
# The server's answer to the camera's "connection" request, with the request's uuid.
CONNECTION_OK = {"reply": {"type": "response", "msg": "connection_OK", "retry": False, "errorCode": 0}}

MALFORMED = ["{malformed frame 20}", '{"msg": "getStatus"}']  # not JSON; JSON without type and uuid
MALFORMED_COUNT = 20000
LOG_BOUND = 64 * 1024
REFUSED_COUNT = re.compile(r"Received messages refused since the last such line: (\d+) ")

UNANSWERED = 1100
UUID_BYTES = 30 * 1024
# Requests in flight at once: about half the received list's byte bound (1 MiB), so
# the flood bound drops none while the camera takes one message a tick.
WINDOW = 16
RSS_BOUND_KIB = 8 * 1024
# Lines the main thread writes when it takes one of those requests.
TAKEN = re.compile(r"Received Connection but it is not a response! Message type: request$|"
                   r'Message with name "eventDetected"\(13\) not found on map analysis')
DROPPED = "Received list full"

QUEUED_AHEAD = 150
STATUS_ARGS = {"attributes": ["fw_version"]}


def request(msg, uuid, args=None):
    frame = {"type": "request", "msg": msg, "uuid": uuid}
    if args is not None:
        frame["args"] = args
    return json.dumps(frame)


def unanswered(i):
    """The i-th request the camera does not answer: mostly "connection" requests of the
    server, every eleventh one a name that has no analyser; a distinct 30 KB uuid."""
    head = "u%05d-" % i
    return request("eventDetected" if i % 11 == 10 else "connection", head + "x" * (UUID_BYTES - len(head)))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Cloud:
    """The camera-control server and what the camera sent it."""

    def __init__(self, work):
        self.record = os.path.join(work, "ws.jsonl")
        script = os.path.join(work, "ws-script.json")
        behave = [{"recv": True, "timeout_ms": 120000}, CONNECTION_OK]
        queue_first = ([{"recv": True, "timeout_ms": 120000}] +
                       [{"send": request("getStatus", "pre-%d" % i, STATUS_ARGS)} for i in range(QUEUED_AHEAD)] +
                       [CONNECTION_OK])
        with open(script, "w") as f:
            json.dump({"connections": [behave, queue_first]}, f)
        self.proc, _ = BENCH.start_peer(
            "ws_peer.py", "--port", 8443, "--host", "127.0.0.1", "--cert", BENCH.test_ca("server.pem"),
            "--key", BENCH.test_ca("server.key"), "--subprotocol", "pro-camera-control-service",
            "--user", USER, "--password", PASSWORD, "--script", script, "--record", self.record)
        # What the peer sent is most of the record (30 KB uuids): not kept.
        self.log = WsRecord(self.record, sent_chars=0)

    def commands(self, commands):
        self.proc.stdin.write("".join(json.dumps(c) + "\n" for c in commands))
        self.proc.stdin.flush()

    @property
    def accepted(self):
        return self.log.read().accepted

    @property
    def frames(self):
        """(connection, message) of each frame the camera sent."""
        return self.log.read().frames

    def answers(self, uuid):
        return self.log.answers(lambda u: u == uuid)

    def ask(self, uuid, timeout):
        """Sends a getStatus and waits for its answer; the answer's connection and
        message, or None."""
        self.commands([{"send": request("getStatus", uuid, STATUS_ARGS)}])
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.answers(uuid)
            if found:
                return found[0]
            time.sleep(0.05)
        return None


class ChannelIntegrity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="channel-integrity.")
        for key, value in (("persistent_config", '{"ethernet":true}'), ("dovrak_mac", MAC),
                           ("server_addr", "localhost"), ("server_port", "8443"), ("server_user", USER),
                           ("server_pass", PASSWORD)):
            BENCH.set_setting(key, value)
        BENCH.sim_folder()
        cls.cloud = Cloud(work)
        cls.daemon = BENCH.daemon().start()
        cls.daemon.wait_for(CONNECTED_LINE, 120)

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()

    def lines_since(self, since, text):
        return [l for l in self.daemon.lines()[since:] if text in l]

    def test_1_malformed_frames(self):
        d = self.daemon
        since = len(d.lines())
        before = os.path.getsize(BENCH.log_file)
        self.cloud.commands([{"send": text, "repeat": MALFORMED_COUNT // len(MALFORMED)} for text in MALFORMED])
        # The answer comes after every frame sent before it was read.
        answer = self.cloud.ask("after-malformed", 120)
        # Every malformed frame is refused: logged in full, or counted in a paced line that
        # may follow a second after the last one.
        full = tuple("Received: " + text for text in MALFORMED)

        def refused():
            lines = d.lines()[since:]
            return (sum(1 for l in lines if l.endswith(full)) +
                    sum(int(m.group(1)) for m in (REFUSED_COUNT.search(l) for l in lines) if m))

        deadline = time.monotonic() + 30
        while refused() < MALFORMED_COUNT and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(refused(), MALFORMED_COUNT)
        grown = os.path.getsize(BENCH.log_file) - before
        refusals = self.lines_since(since, "Error parsing incomming message")
        print("\n  malformed frames: log grew by %d bytes, %d refusal lines, answered: %s" %
              (grown, len(refusals), answer is not None), file=sys.stderr)
        self.assertIsNotNone(answer, "getStatus after %d malformed frames not answered" % MALFORMED_COUNT)
        self.assertEqual(answer[1].get("errorCode"), 0)
        self.assertTrue(refusals, "no refusal logged")
        self.assertLess(grown, LOG_BOUND, "the log grew by %d bytes for %d malformed frames" %
                        (grown, MALFORMED_COUNT))
        self.assertEqual(d.states()[-1], CONNECTED)

    def test_2_unanswered_requests(self):
        d = self.daemon
        pid = d.proc.pid
        since = len(d.lines())
        rss_before = rss_kib(pid)
        sent = taken = 0
        scanned = since
        stalled_at = None
        progress = time.monotonic()
        while sent < UNANSWERED:
            lines = d.lines()
            fresh = sum(1 for l in lines[scanned:] if TAKEN.search(l))
            scanned = len(lines)
            if fresh:
                taken += fresh
                progress = time.monotonic()
            room = WINDOW - (sent - taken)
            if room > 0:
                batch = min(room, UNANSWERED - sent)
                self.cloud.commands([{"send": unanswered(i)} for i in range(sent, sent + batch)])
                sent += batch
                progress = time.monotonic()
            elif time.monotonic() - progress > 20:
                # The camera stopped taking them (refused as they came): the rest at once.
                stalled_at = taken
                self.cloud.commands([{"send": unanswered(i)} for i in range(sent, UNANSWERED)])
                sent = UNANSWERED
            else:
                time.sleep(0.05)
        answer = self.cloud.ask("after-unanswered", 60)
        taken = sum(1 for l in d.lines()[since:] if TAKEN.search(l))
        rss_after = rss_kib(pid)
        drops = self.lines_since(since, DROPPED)
        grown = rss_after - rss_before
        print("\n  unanswered requests: %d sent, %d taken%s, drop warnings %d, getStatus answered: %s, "
              "RSS %d -> %d KiB (%+d KiB)" % (sent, taken, "" if stalled_at is None else
                                               " (stalled after %d)" % stalled_at, len(drops),
                                               answer is not None, rss_before, rss_after, grown), file=sys.stderr)
        self.assertIsNotNone(answer, "getStatus after %d unanswered requests not answered (%d taken, drop "
                             "warnings: %s)" % (UNANSWERED, taken, drops[:1]))
        self.assertEqual(answer[1].get("errorCode"), 0)
        self.assertEqual((taken, drops), (UNANSWERED, []))
        self.assertLess(grown, RSS_BOUND_KIB, "RSS grew by %d KiB" % grown)
        self.assertEqual(d.states()[-1], CONNECTED)

    def test_3_answer_behind_queued_requests(self):
        d = self.daemon
        conn = self.cloud.accepted[-1]
        since = len(d.lines())
        self.cloud.commands([{"drop": True}])
        lost, _ = d.wait_for(r"Detected WebSocket disconnection$", 30, since)
        # The next connection plays the script that queues the requests ahead of the answer.
        d.wait_for(CONNECTED_LINE, 60, lost)
        new = self.cloud.accepted[-1]
        self.assertGreater(new, conn)
        first = [m for c, m in self.cloud.frames if c == new]
        self.assertEqual((first[0]["type"], first[0]["msg"]), ("request", "connection"))
        # The answer came after the queued requests: every one the list took in (those
        # logged as received) is answered on this connection, and the list is empty again.
        taken_in = len([l for l in d.lines()[lost:] if "Received: " in l and '"uuid": "pre-' in l])
        self.assertGreater(taken_in, 0)

        def answered():
            return [m["uuid"] for c, m in self.cloud.frames
                    if c == new and m.get("type") == "response" and m.get("uuid", "").startswith("pre-")]

        deadline = time.monotonic() + 60
        while len(answered()) < taken_in and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(answered()), taken_in)
        # The camera serves the new connection.
        answer = self.cloud.ask("after-reconnect", 60)
        self.assertIsNotNone(answer, "getStatus on the new connection not answered")
        self.assertEqual(answer[0], new)

    def test_4_stop(self):
        self.assertEqual(self.daemon.stop(), 0)
        self.assertFalse([l for l in self.daemon.lines() if PASSWORD in l])


if __name__ == "__main__":
    run_tests()
