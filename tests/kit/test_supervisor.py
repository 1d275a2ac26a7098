"""run_inside.py (the inside of scripts/run) never leaves the daemon behind: when its
own log follower fails, it stops the daemon and says why.

Runs like a whole-daemon test, in the sandbox with a private device root:
    sandbox -- private-devroot BUILD -- python3 test_supervisor.py --build BUILD"""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "daemon"))
from orvbench import run_tests  # noqa: E402

BENCH = None


def children(pid):
    found = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Supervisor(unittest.TestCase):
    def test_a_failing_log_follower_stops_the_daemon(self):
        build = BENCH.build
        cloud_dir = os.path.join(build, "cloud")
        os.makedirs(cloud_dir, exist_ok=True)
        subprocess.run(["mount", "--bind", tempfile.mkdtemp(prefix="supcloud."), cloud_dir], check=True)
        BENCH.new_camera()
        run = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "run_inside.py"), "--build", build],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = queue.Queue()
        output = []

        def read():
            for line in run.stdout:
                lines.put(line.rstrip("\n"))
            lines.put(None)
        threading.Thread(target=read, daemon=True).start()

        def wait_line(pattern, timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.2)
                except queue.Empty:
                    continue
                if line is None:
                    break
                output.append(line)
                if re.search(pattern, line):
                    return
            self.fail("no %r within %s s:\n%s" % (pattern, timeout, "\n".join(output)))

        exe = os.path.join(build, "src", "main", "orvanto")
        daemon = None
        try:
            wait_line(r"^state: Reset$", 30)
            # The follower is reading the log once a transition has come through it.
            wait_line(r"^state: (?!Reset)", 30)
            for pid in children(run.pid):
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[0].decode() == exe:
                        daemon = pid
            self.assertIsNotNone(daemon, "no daemon among the children of run_inside.py")
            BENCH.check_devroot(daemon)
            # Take the log folder away from under the follower.
            log_dir = BENCH.path("/tmp/log")
            os.rename(log_dir, log_dir + ".gone")
            try:
                run.wait(40)
            except subprocess.TimeoutExpired:
                self.fail("run_inside.py did not end after its follower failed:\n" + "\n".join(output))
            while True:
                try:
                    # A daemon left running keeps the output open: no end to wait for.
                    line = lines.get(timeout=5)
                except queue.Empty:
                    break
                if line is None:
                    break
                output.append(line)
            text = "\n".join(output)
            self.assertNotEqual(run.returncode, 0, text)
            self.assertRegex(text, r"run: FileNotFoundError: .*orvanto\.INFO.*; stopping the daemon")
            self.assertRegex(text, r"run: the daemon \(pid %d\) stopped with status " % daemon)
            self.assertFalse(alive(daemon), "the daemon outlived its supervisor:\n" + text)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            run.stdout.close()
            if daemon and alive(daemon):
                os.kill(daemon, 9)
            subprocess.run(["umount", "-l", cloud_dir])


if __name__ == "__main__":
    run_tests()
