"""The log is bounded by the camera, not by the peer. One daemon run over Ethernet
against the kit's TLS websocket peer: a table of requests, each carrying a long text
(48 KiB of ASCII mixed with multibyte UTF-8 and control characters) in one place: the
uuid, the message name, the type, the command name, every setter's value, an attribute
name, the firmware update's url, version and MD5. For every row the log grows by at
most PER_REQUEST bytes (the request's own lines, the answer's and the short request
that follows it; a firmware update that fails also writes lines of its own, allowed on
top as one with short texts wrote them), and the camera still answers that short
request. Then 100 requests
in a row with 60 KiB uuids: the log grows by at most PER_REQUEST bytes per request
(the measured growth is printed)."""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvbench import run_tests  # noqa: E402
from peer_records import WsRecord  # noqa: E402

BENCH = None
MAC = "AA:BB:CC:00:42:01"
USER = "camuser"
PASSWORD = "campass1"
CONNECTED = "Connected"
# A refused message is logged in full with its reason, or counted in a later line.
REFUSAL = (r"Error parsing incomming message: |Received message longer than \d+ bytes dropped$|"
           r"Received messages refused since the last such line: ")

LONG = 48 * 1024
# However long a peer's text, one request may add this much to the log: a line keeps
# about 1 KiB of each outside text it quotes, and a request writes a handful of lines.
PER_REQUEST = 8 * 1024
MANY = 100
MANY_UUID = 60 * 1024
# Requests sent at once in the many-uuid row: well inside the received list's 1 MiB.
BATCH = 10

# ASCII with two-, three- and four-byte UTF-8 and a few control characters (a tab, a
# line break, an escape, a NUL stand-in U+0001), a quote and a backslash.
UNIT = "orvanto-log-bound-0123456789-ABCDEFGHIJKLMNOP-\u00e9\u20ac\U0001F600-\t-\x1b[31m-\n-\x01-\"-\\-"


def long_text(size=LONG, unit=UNIT, tail="-END"):
    """At least `size` bytes of UTF-8 made of `unit`, ending in `tail`."""
    text = unit * (size // len(unit.encode()) + 1)
    return text + tail


def frame(msg, uuid, args=None, kind="request"):
    message = {"type": kind, "msg": msg, "uuid": uuid}
    if args is not None:
        message["args"] = args
    return json.dumps(message, ensure_ascii=False)


def set_config(attribute, value):
    return {"attributes": [{attribute: value}]}


TEXT = long_text()
DIGITS = long_text(unit="0123456789", tail="")
# A firmware request the camera takes (it then fails to download from a closed port).
BUNDLE = {"url": "https://127.0.0.1:9/fw.zip", "size": 100, "newVersion": "0.3.0", "md5": "0" * 32}


def reflash(**changed):
    return dict(BUNDLE, **changed)


# (row, message text, uuid of the answer (None: the message is refused unanswered),
#  what the answer must say: errorCode or (errorCode, args), firmware update started)
# Refused messages are logged in full at most once a second (the rest only counted):
# the rows of those stand apart in the table.
ROWS = [
    ("uuid", frame("getStatus", TEXT, {"attributes": ["fw_version"]}), TEXT,
     (0, {"attributes": [{"fw_version": "0.2.2"}]}), False),
    ("message name", frame(TEXT, "r-name", {"attributes": ["fw_version"]}), None, None, False),
    ("execCmd command name", frame("execCmd", "r-cmd", {"cmd_name": TEXT, "args": 1}), "r-cmd", 1, False),
    ("execCmd argument", frame("execCmd", "r-cmd-arg", {"cmd_name": "pan_step", "args": TEXT}), "r-cmd-arg", 7,
     False),
    ("horiz_flip value", frame("setConfig", "r-hflip", set_config("horiz_flip", TEXT)), "r-hflip", 1, False),
    ("vert_flip value", frame("setConfig", "r-vflip", set_config("vert_flip", TEXT)), "r-vflip", 1, False),
    ("img_res value", frame("setConfig", "r-res", set_config("img_res", TEXT)), "r-res",
     (0, {"attributes": [{"img_res": False}]}), False),
    ("day_night_automatic value", frame("setConfig", "r-dn", set_config("day_night_automatic", TEXT)), "r-dn",
     (0, {"attributes": [{"day_night_automatic": False}]}), False),
    ("alarm_state value", frame("setConfig", "r-alarm", set_config("alarm_state", TEXT)), "r-alarm", 1, False),
    ("motion_sensitivity value", frame("setConfig", "r-sens", set_config("motion_sensitivity", TEXT)), "r-sens",
     (0, {"attributes": [{"motion_sensitivity": False}]}), False),
    ("videoclip_block_zone array", frame("setConfig", "r-zone", set_config("videoclip_block_zone",
                                                                          [{"x": 1, "y": 2}, {"x": TEXT, "y": 1}])),
     "r-zone", (0, {"attributes": [{"videoclip_block_zone": False}]}), False),
    ("videoclip_block_zone object", frame("setConfig", "r-zone-obj", set_config("videoclip_block_zone",
                                                                               {TEXT: [{"x": 1, "y": 2}]})),
     "r-zone-obj", (0, {"attributes": [{"videoclip_block_zone": False}]}), False),
    ("home_position value", frame("setConfig", "r-home", set_config("home_position", {"note": TEXT})), "r-home",
     (0, {"attributes": [{"home_position": True}]}), False),
    ("point_of_interest number as a long string",
     frame("setConfig", "r-poi", set_config("point_of_interest", "2" + DIGITS)), "r-poi",
     (0, {"attributes": [{"point_of_interest": False}]}), False),
    # A JSON number written with 48 KiB of digits: 2.0123... is point 2.
    ("point_of_interest number with long digits",
     frame("setConfig", "r-poi-num", set_config("point_of_interest", "@NUMBER@")).replace(
         '"@NUMBER@"', "2." + DIGITS), "r-poi-num", (0, {"attributes": [{"point_of_interest": True}]}), False),
    ("type", frame("getStatus", "r-type", {"attributes": ["fw_version"]}, kind=TEXT), None, None, False),
    ("setConfig attribute name", frame("setConfig", "r-set-name", set_config(TEXT, True)), "r-set-name",
     (0, {"attributes": [{TEXT: None}]}), False),
    ("getStatus attribute name", frame("getStatus", "r-status-name", {"attributes": [TEXT, "fw_version"]}),
     "r-status-name", (0, {"attributes": [{TEXT: None}, {"fw_version": "0.2.2"}]}), False),
    ("getConfig attribute name", frame("getConfig", "r-config-name", {"attributes": [TEXT]}), "r-config-name",
     (0, {"attributes": [{TEXT: None}]}), False),
    ("reflashStart url", frame("reflashStart", "r-url", reflash(url="https://127.0.0.1:9/" + TEXT)), "r-url", 0,
     True),
    ("reflashStart version", frame("reflashStart", "r-version", reflash(newVersion="1.2." + DIGITS)), "r-version",
     0, True),
    ("reflashStart md5", frame("reflashStart", "r-md5", reflash(md5=TEXT)), "r-md5", 0, True),
    ("uuid beyond the size of a message", frame("getStatus", long_text(200 * 1024), {"attributes": []}),
     None, None, False),
]


class Cloud:
    """The camera-control server: answers the camera's "connection", then sends what
    the test asks; what the camera sent is read back from the peer's record."""

    def __init__(self, work):
        record = os.path.join(work, "ws.jsonl")
        script = os.path.join(work, "ws-script.json")
        with open(script, "w") as f:
            json.dump({"steps": [{"recv": True, "timeout_ms": 120000},
                                 {"reply": {"type": "response", "msg": "connection_OK", "retry": False,
                                            "errorCode": 0}}]}, f)
        self.proc, self.port = BENCH.start_peer(
            "ws_peer.py", "--port", 0, "--cert", BENCH.test_ca("server.pem"), "--key", BENCH.test_ca("server.key"),
            "--subprotocol", "pro-camera-control-service", "--user", USER, "--password", PASSWORD,
            "--script", script, "--record", record)
        # The long frames the peer sent are not kept in memory.
        self.log = WsRecord(record, sent_chars=0)

    def send(self, texts):
        self.proc.stdin.write("".join(json.dumps({"send": t}) + "\n" for t in texts))
        self.proc.stdin.flush()

    def answers(self, uuids, timeout):
        """The camera's answers to these uuids ({uuid: message}), once all came or at the
        timeout."""
        wanted = set(uuids)
        deadline = time.monotonic() + timeout
        while True:
            got = {m["uuid"]: m for c, m in self.log.answers(lambda u: u in wanted)}
            if len(got) == len(wanted) or time.monotonic() > deadline:
                return got
            time.sleep(0.02)


def log_size():
    return os.path.getsize(BENCH.log_file)


class LogBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = tempfile.mkdtemp(prefix="log-bounds.")
        BENCH.sim_folder()
        cls.cloud = Cloud(work)
        for key, value in (("persistent_config", '{"ethernet":true}'), ("dovrak_mac", MAC),
                           ("server_addr", "localhost"), ("server_port", str(cls.cloud.port)),
                           ("server_user", USER), ("server_pass", PASSWORD)):
            BENCH.set_setting(key, value)
        cls.daemon = BENCH.daemon().start()
        cls.daemon.wait_state(CONNECTED, 90)
        cls.probes = 0

    @classmethod
    def tearDownClass(cls):
        if cls.daemon.proc.poll() is None:
            cls.daemon.stop()

    def probe(self):
        """A short request the camera must still answer."""
        LogBounds.probes += 1
        uuid = "probe-%d" % self.probes
        self.cloud.send([frame("getStatus", uuid, {"attributes": ["fw_version"]})])
        answer = self.cloud.answers([uuid], 20).get(uuid)
        self.assertIsNotNone(answer, "the camera no longer answers")
        self.assertEqual((answer["errorCode"], answer.get("args")), (0, {"attributes": [{"fw_version": "0.2.2"}]}))

    def check_answer(self, answer, expected):
        code, args = expected if isinstance(expected, tuple) else (expected, None)
        self.assertIsNotNone(answer, "no answer")
        self.assertEqual(answer["errorCode"], code, answer.get("errorDescription", "")[:200])
        if args is not None:
            self.assertEqual(answer.get("args"), args)

    def play(self, text, uuid, expected, updates):
        """Sends one message and waits until the camera is done with it and answers a
        short request; returns how much the log grew meanwhile."""
        d = self.daemon
        since = len(d.lines())
        before = log_size()
        self.cloud.send([text])
        if uuid is not None:
            self.check_answer(self.cloud.answers([uuid], 20).get(uuid), expected)
        else:
            d.wait_for(REFUSAL, 10, since)
        if updates:
            # The update starts, cannot download and hands the camera back.
            d.wait_for(r"Transitioning FSM from <Updating firmware> to <%s>$" % CONNECTED, 60, since)
        self.probe()
        return log_size() - before

    def test_1_long_text_in_every_place(self):
        self.probe()
        # A firmware update that fails writes lines of its own (services stopped and
        # started again, reports), whatever its texts: those of one with short texts are
        # allowed on top of the bound.
        update_own = self.play(frame("reflashStart", "r-short", BUNDLE), "r-short", 0, True)
        grown = {}
        for row, text, uuid, expected, updates in ROWS:
            with self.subTest(row=row):
                grown[row] = self.play(text, uuid, expected, updates)
                bound = PER_REQUEST + (update_own if updates else 0)
                self.assertLessEqual(grown[row], bound, "log grew by %d bytes" % grown[row])
        print("\nlog growth per row (bytes, at most %d each; %d more for an update, which the same update "
              "with short texts grew it by):" % (PER_REQUEST, update_own))
        for row, size in grown.items():
            print("  %-45s %8d" % (row, size))

    def test_2_many_long_uuids_in_a_row(self):
        uuids = [("many-%03d-" % i) + long_text(MANY_UUID, unit=UNIT.replace("\t", "").replace("\x1b", "")
                                                 .replace("\n", "").replace("\x01", ""))
                 for i in range(MANY)]
        self.probe()
        before = log_size()
        for at in range(0, MANY, BATCH):
            batch = uuids[at:at + BATCH]
            self.cloud.send([frame("getStatus", u, {"attributes": ["fw_version"]}) for u in batch])
            got = self.cloud.answers(batch, 30)
            self.assertEqual(len(got), len(batch), "requests %d to %d not all answered" % (at, at + len(batch)))
        self.probe()
        grown = log_size() - before
        print("\n%d getStatus with %d-byte uuids: log grew by %d bytes (%d per request, at most %d)" %
              (MANY, len(uuids[0].encode()), grown, grown // MANY, PER_REQUEST))
        self.assertLessEqual(grown, MANY * PER_REQUEST)

    def test_3_stop(self):
        self.assertEqual(self.daemon.stop(), 0)
        self.assertFalse([l for l in self.daemon.lines() if PASSWORD in l])


if __name__ == "__main__":
    run_tests()
