"""Whole-daemon test bench: runs the built `orvanto` as the camera would run it and
lets a test watch and drive it from outside.

Run every whole-daemon test through the kit's sandbox and a private device root:

    tests/kit/sandbox --build BUILD -- tests/daemon/private-devroot BUILD -- \\
        /usr/bin/python3 tests/daemon/test_xxx.py --build BUILD

(`orv_daemon_test()` in tests/daemon/CMakeLists.txt does this and declares the
daemon's CPU cost to CTest.) Inside, wlan0 is 127.0.10.2 and eth0 127.0.11.2, the
test CA is the system's CA bundle, and `BUILD/devroot` is a fresh copy.

    from orvbench import Bench
    bench = Bench.from_args()            # --build BUILD
    bench.new_camera()                   # only the provisioned settings
    bench.set_setting("server_port", "8443")
    bench.sim("wifi", "connect 127.0.10.2")
    with bench.daemon() as d:
        d.wait_state("Waiting Configuration", 30)
        d.sim_png_qr('{"token":"t"}')   # qrencode picture into sim/qr.png
        assert bench.prompts()[:2] == ["welcome", "show_qr"]
    assert d.exit_status == 0

The simulation folder (`BUILD/devroot/sim`, created by `Bench.sim_folder()` or the
first `sim()` call; see platform/host/sim/HostSim.h) is how the world is driven: a QR
code in front of the lens, motion, light, the Wi-Fi outcome, a stalled motor; the
host audio output records there which prompts played.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import zlib

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# A transition line of the daemon's own: the text right after the level, so a line
# that merely ends with a peer's (escaped) text never counts as a state.
TRANSITION = r"^<[^>]*> \[Information\] Transitioning FSM from <[^>]*> to <%s>$"


def strip_escapes(line):
    """A log line without the colour and cursor escape codes."""
    return ANSI.sub("", line)


def multipart(body, content_type):
    """{name: (filename, bytes)} of a multipart/form-data body."""
    boundary = re.search(r'boundary="?([^";]+)"?', content_type).group(1).encode()
    parts = {}
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.partition(b"\r\n\r\n")
        name = re.search(rb'name="([^"]*)"', head)
        filename = re.search(rb'filename="([^"]*)"', head)
        if name:
            parts[name.group(1).decode()] = (filename.group(1).decode() if filename else None, data[:-2])
    return parts


def run_tests():
    """Runs the test script's cases with its BENCH made from the command line
    (--build BUILD), and stops the bench's peers afterwards."""
    script = sys.modules["__main__"]
    script.BENCH = Bench.from_args()
    try:
        unittest.main(module=script, verbosity=2)
    finally:
        script.BENCH.close()


class BenchError(AssertionError):
    pass


class Bench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.root = os.path.join(self.build, "devroot")
        self.bin = os.path.join(self.build, "platform", "host", "bin")
        self.exe = os.path.join(self.build, "src", "main", "orvanto")
        self.kit = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kit")
        self.peers = []
        if os.environ.get("ORV_PRIVATE_DEVROOT") != self.root:
            raise BenchError("run through tests/kit/sandbox and tests/daemon/private-devroot")
        self.marker = os.environ.get("ORV_PRIVATE_DEVROOT_MARKER", "")
        if not self.marker or self._marker_at(self.root) != self.marker:
            raise BenchError("%s is not this test's private device root (no marker of private-devroot)" % self.root)
        # The host build must never reboot the machine: the reboot it runs is ours.
        reboot = os.path.join(self.bin, "reboot")
        with open(reboot) as f:
            if "only records that it ran" not in f.read():
                raise BenchError("%s is not the recording stand-in" % reboot)

    @staticmethod
    def _marker_at(root):
        try:
            with open(os.path.join(root, ".private-devroot")) as f:
                return f.read().strip()
        except OSError:
            return None

    def check_devroot(self, pid):
        """Fails unless the process sees this test's private device root at BUILD/devroot
        (through its own mount namespace): a daemon on the shared device root would
        read and write what other runs use, and never see what this test put there."""
        seen = self._marker_at("/proc/%d/root%s" % (pid, self.root))
        if seen != self.marker:
            raise BenchError("process %d does not see this test's private device root at %s (%s): a mount of "
                             "private-devroot leaked or was lost on the way to it" %
                             (pid, self.root, "no marker" if seen is None else "another run's marker"))

    @classmethod
    def from_args(cls, argv=None):
        parser = argparse.ArgumentParser()
        parser.add_argument("--build", required=True)
        args, rest = parser.parse_known_args(argv)
        sys.argv[1:] = rest  # leave the rest to unittest
        return cls(args.build)

    # ---- paths and the device root

    def path(self, device_path):
        """A fixed device path ("/tmp/log/orvanto.INFO") under the device root."""
        return os.path.join(self.root, device_path.lstrip("/"))

    @property
    def log_file(self):
        return self.path("/tmp/log/orvanto.INFO")

    def gpio(self, number):
        """The value file's text of an exported GPIO, None when it is not exported."""
        try:
            with open(self.path("/sys/class/gpio/gpio%d/value" % number)) as f:
                return f.read().strip()
        except OSError:
            return None

    def standin_runs(self):
        """Lines recorded by the reboot/sync/ntpd/factory-reset stand-ins."""
        try:
            with open(self.path("/run/host-standins.log")) as f:
                return f.read().splitlines()
        except OSError:
            return []

    # ---- boot environment, through the built stand-in tools

    def new_camera(self):
        """Back to the boot environment of a camera fresh from the factory: only the
        provisioned values (seeded as scripts/fill-devroot does), nothing an earlier
        run of the daemon stored (identity, network, media settings)."""
        with open(self.path("/etc/fw_env.config")) as f:
            image = f.read().split()[0]
        if os.path.exists(image):
            os.unlink(image)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "fill-devroot")
        subprocess.run([script, self.build], check=True, stdout=subprocess.DEVNULL)

    def set_setting(self, key, value):
        subprocess.run([os.path.join(self.bin, "fw_setenv"), key, value], check=True)

    def unset_setting(self, key):
        subprocess.run([os.path.join(self.bin, "fw_setenv"), key], check=True)

    def setting(self, key):
        """The stored text (without the tool's closing line break), None when the key
        is not defined."""
        run = subprocess.run([os.path.join(self.bin, "fw_printenv"), "-n", key], capture_output=True, text=True)
        if run.returncode != 0:
            return None
        return run.stdout[:-1] if run.stdout.endswith("\n") else run.stdout

    # ---- simulation folder

    def sim_folder(self):
        d = self.path("/sim")
        os.makedirs(d, exist_ok=True)
        return d

    def sim(self, name, content):
        """Writes one simulation file at once (text or bytes); None removes it."""
        target = os.path.join(self.sim_folder(), name)
        if content is None:
            if os.path.exists(target):
                os.unlink(target)
            return
        tmp = target + ".tmp"
        with open(tmp, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        os.replace(tmp, target)

    def sim_qr(self, payload):
        """Shows a QR code of the payload to the camera (qrencode into sim/qr.png)."""
        tmp = os.path.join(self.sim_folder(), "qr.png.tmp")
        subprocess.run(["qrencode", "-o", tmp, "-s", "6", "-m", "4", payload], check=True)
        os.replace(tmp, os.path.join(self.sim_folder(), "qr.png"))

    def played_frames(self):
        """(dev, chn, id, bytes, crc) of every audio frame the speaker played."""
        try:
            with open(os.path.join(self.path("/sim"), "audio-output")) as f:
                text = f.read()
        except OSError:
            return []
        # The speaker may be writing the next line: only complete ones.
        return [tuple(int(x, 16) if i == 4 else int(x) for i, x in enumerate(line.split()))
                for line in text[:text.rfind("\n") + 1].splitlines() if len(line.split()) == 5]

    def prompts(self):
        """Names of the prompt files played, in order ("welcome", "show_qr", ...);
        "?" for a playback that matches none of them."""
        sounds = self.path("/vendor/sounds")
        wavs = {}
        for name in sorted(os.listdir(sounds)):
            if name.endswith(".wav"):
                with open(os.path.join(sounds, name), "rb") as f:
                    wavs[name[:-4]] = f.read()[44:]
        sessions = []
        for frame in self.played_frames():
            if frame[2] == 1 or not sessions:  # the playback numbers each file's frames from 1
                sessions.append([])
            sessions[-1].append(frame)
        names = []
        for frames in sessions:
            size = frames[0][3]
            crcs = [f[4] for f in frames]
            found = "?"
            for name, data in wavs.items():
                chunks = []
                for at in range(0, len(data), size):
                    chunk = data[at:at + size]
                    chunks.append(zlib.crc32(chunk + b"\0" * (size - len(chunk))))
                n = min(len(chunks), len(crcs))
                if n and chunks[:n] == crcs[:n]:
                    found = name
                    break
            names.append(found)
        return names

    # ---- peers

    def start_peer(self, script, *args):
        """Starts one of the kit's Python peers (https_peer.py, ws_peer.py, ...) and
        returns (process, port) once it prints READY. Stopped by close()."""
        cmd = ["/usr/bin/python3", os.path.join(self.kit, script)] + [str(a) for a in args]
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.peers.append(proc)
        line = proc.stdout.readline()
        if not line.startswith("READY"):
            raise BenchError("%s did not start: %r" % (script, line))
        return proc, int(line.split()[1])

    def test_ca(self, name):
        return os.path.join(self.build, "testca", name)

    # ---- the daemon

    def daemon(self, **kwargs):
        return Daemon(self, **kwargs)

    def close(self):
        for proc in self.peers:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
        self.peers = []


class Daemon:
    """One run of the built orvanto. As a context manager it starts the daemon and,
    on leaving, stops it with SIGTERM (exit_status and stop_seconds are set)."""

    def __init__(self, bench, stop_signal=signal.SIGTERM):
        self.bench = bench
        self.stop_signal = stop_signal
        self.proc = None
        self.exit_status = None
        self.stop_seconds = None
        self._offset = 0
        self._lines = []
        self._partial = ""

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.stop()

    def start(self):
        log = self.bench.log_file
        self._offset = os.path.getsize(log) if os.path.exists(log) else 0
        self._lines, self._partial = [], ""
        self.proc = subprocess.Popen([self.bench.exe], stdin=subprocess.DEVNULL)
        try:
            self.bench.check_devroot(self.proc.pid)
        except BenchError:
            self.proc.kill()
            self.proc.wait()
            raise
        return self

    # ---- log

    def lines(self):
        """Every line this run logged so far, escape codes stripped."""
        try:
            with open(self.bench.log_file, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except OSError:
            return self._lines
        self._offset += len(data)
        text = self._partial + data.decode("utf-8", "replace")
        parts = text.split("\n")
        self._partial = parts.pop()
        self._lines.extend(strip_escapes(p) for p in parts)
        return self._lines

    def wait_for(self, pattern, timeout, start=0):
        """Waits for a log line matching the regular expression (searched from line
        `start` on); returns (index, line). Fails at the timeout or when the daemon ends."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.lines()
            for i in range(start, len(lines)):
                if regex.search(lines[i]):
                    return i, lines[i]
            if self.proc.poll() is not None:
                lines = self.lines()
                raise BenchError("orvanto ended (status %s) before %r; last lines:\n%s" %
                                 (self.proc.returncode, pattern, "\n".join(lines[-30:])))
            if time.monotonic() > deadline:
                raise BenchError("no line %r within %s s; last lines:\n%s" %
                                 (pattern, timeout, "\n".join(lines[-30:])))
            time.sleep(0.05)

    def wait_state(self, name, timeout):
        """Waits for the transition into the state with this display name."""
        return self.wait_for(TRANSITION % re.escape(name), timeout)

    def states(self):
        """Display names of the states entered so far, in order."""
        out = []
        for line in self.lines():
            m = re.search(TRANSITION % "([^>]*)", line)
            if m:
                out.append(m.group(1))
        return out

    def index_of(self, pattern, start=0):
        regex = re.compile(pattern)
        for i, line in enumerate(self.lines()[start:], start):
            if regex.search(line):
                return i
        return -1

    # ---- stop

    def stop(self, timeout=10):
        """Sends the stop signal and waits; returns the exit status (negative: killed
        by a signal) and records how long the stop took."""
        began = time.monotonic()
        self.proc.send_signal(self.stop_signal)
        try:
            self.exit_status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.exit_status = None
        self.stop_seconds = time.monotonic() - began
        self.lines()
        return self.exit_status
