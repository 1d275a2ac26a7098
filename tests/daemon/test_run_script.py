"""scripts/run as a new user meets it, on the built tree (--no-build --fresh): the
camera goes through set-up to "Connected" against the local cloud, ffprobe plays the
stream relayed to 127.0.0.1:8554 (also past 40 idle connections), scripts/camctl gets the firmware version and
reports a refusal with the camera's code and text; Ctrl-C (SIGINT to the whole
process group) leaves no process, mount, socket or listening port behind.

Runs in the kit's sandbox, so port 8554 and the mounts are this test's own; the
cloud folder <build>/cloud is replaced by a private one."""
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from orvbench import run_tests  # noqa: E402

BENCH = None
# The camera's RTSP server holds at most this many connections; a new one evicts one.
RTSP_SLOTS = 32


def rtsp_connections(pid):
    """Connections the camera's RTSP server (port 554) holds open, seen in the network
    namespace of process `pid`."""
    with open("/proc/%d/net/tcp" % pid) as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if r[1].endswith(":022A") and r[3] == "01")


def mounts():
    with open("/proc/self/mountinfo") as f:
        return sorted(" ".join(line.split()[3:5]) for line in f)


def session_processes(sid):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # session id
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace")))
            except OSError:
                pass
    return found



class Runner:
    """One scripts/run in a session of its own, its output read line by line."""

    def __init__(self, test, env, *args):
        self.test = test
        self.output = []
        self.lines = queue.Queue()
        self.proc = subprocess.Popen([os.path.join(TOP, "scripts", "run"), "--no-build"] + list(args), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_line(self, pattern, timeout):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.05, deadline - time.monotonic()))
            except queue.Empty:
                line = ""
            if line is None:
                self.test.fail("scripts/run ended before %r:\n%s" % (pattern, "\n".join(self.output)))
            if line:
                self.output.append(line)
                if regex.search(line):
                    return
            if time.monotonic() > deadline:
                self.test.fail("no %r within %s s:\n%s" % (pattern, timeout, "\n".join(self.output)))

    def ctrl_c(self):
        """SIGINT to the whole process group, as the terminal sends it; the exit
        status (None when it had to be killed)."""
        os.killpg(self.proc.pid, signal.SIGINT)
        try:
            status = self.proc.wait(40)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            status = None
        while True:
            try:
                line = self.lines.get(timeout=5)
            except queue.Empty:
                break
            if line is None:
                break
            self.output.append(line)
        self.proc.stdout.close()
        return status


class RunScript(unittest.TestCase):
    def test_run_connect_play_ask_and_ctrl_c(self):
        build = BENCH.build
        cloud_dir = os.path.join(build, "cloud")
        os.makedirs(cloud_dir, exist_ok=True)
        subprocess.run(["mount", "--bind", tempfile.mkdtemp(prefix="runcloud."), cloud_dir], check=True)
        before = mounts()
        env = dict(os.environ, ORV_BUILD_DIR=build)
        env.pop("ORV_PRIVATE_DEVROOT", None)
        run = Runner(self, env, "--fresh")
        try:
            run.wait_line(r"^camera: new ", 60)
            run.wait_line(r"^state: Waiting Configuration$", 60)
            # The daemon in scripts/run's own sandbox still sees this test's device root.
            exe = os.path.join(build, "src", "main", "orvanto")
            daemons = [pid for pid, cmd in session_processes(run.proc.pid) if cmd.split(" ")[0] == exe]
            self.assertEqual(len(daemons), 1, session_processes(run.proc.pid))
            BENCH.check_devroot(daemons[0])
            run.wait_line(r"^state: Connected \(", 90)
            run.wait_line(r"^play the live stream: ffplay -rtsp_transport tcp rtsp://127\.0\.0\.1:8554/ch0$", 5)

            probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", "rtsp://127.0.0.1:8554/ch0"],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            self.assertEqual(sorted(probe.stdout.split()), ["hevc", "pcm_alaw"])

            # Idle connections through the relay reach the camera from its own loopback
            # address, as the register tunnel's does; more of them than the server has
            # slots still leave ffprobe a way in.
            idle = []
            try:
                for _ in range(40):
                    idle.append(socket.create_connection(("127.0.0.1", 8554), timeout=10))
                # The relay has connected them through: the server is full.
                deadline = time.monotonic() + 30
                while rtsp_connections(daemons[0]) < RTSP_SLOTS and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertGreaterEqual(rtsp_connections(daemons[0]), RTSP_SLOTS)
                probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", "rtsp://127.0.0.1:8554/ch0"],
                                       capture_output=True, text=True, timeout=60)
                self.assertEqual(probe.returncode, 0, probe.stderr)
                self.assertEqual(sorted(probe.stdout.split()), ["hevc", "pcm_alaw"])
            finally:
                for s in idle:
                    s.close()

            camctl = os.path.join(TOP, "scripts", "camctl")
            got = subprocess.run([camctl, "getStatus", "fw_version"], env=env, capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual((got.returncode, got.stdout), (0, "fw_version: 0.2.2\n"), got.stderr)
            got = subprocess.run([camctl, "endStream"], env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(got.returncode, 7, got.stdout)
            self.assertIn("error 7: Received endStream request while not in Streaming state", got.stderr)
            got = subprocess.run([camctl, "execCmd", "pan_step", "10"], env=env, capture_output=True, text=True,
                                 timeout=60)
            self.assertEqual((got.returncode, got.stdout), (0, "ok\n"), got.stderr)
        finally:
            status = run.ctrl_c()
        output = run.output
        text = "\n".join(output)
        self.assertIsNotNone(status, "scripts/run did not end on Ctrl-C:\n" + text)
        self.assertRegex(text, r"orvanto exited with status 0 ")
        deadline = time.monotonic() + 5
        while session_processes(run.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(session_processes(run.proc.pid), [])
        self.assertEqual(mounts(), before)
        self.assertEqual([n for n in os.listdir(cloud_dir) if n.endswith(".sock")], [])
        probe = socket.socket()
        # Connections the camera closed leave the relay's ends in TIME_WAIT on 8554;
        # only a listener still there makes this bind fail.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", 8554))  # free again
        probe.close()
        self.assertNotIn("psk", text)

        # A second run starts from the saved configuration: no QR code, no set-up.
        again = Runner(self, env)
        try:
            again.wait_line(r"^camera: starting from its saved configuration", 60)
            again.wait_line(r"^state: Connected \(", 90)
        finally:
            status = again.ctrl_c()
        self.assertIsNotNone(status, "\n".join(again.output))
        self.assertRegex("\n".join(again.output), r"orvanto exited with status 0 ")
        self.assertFalse([l for l in again.output if "Waiting Configuration" in l or "QR code" in l])
        deadline = time.monotonic() + 5
        while session_processes(again.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(session_processes(again.proc.pid), [])


if __name__ == "__main__":
    run_tests()
