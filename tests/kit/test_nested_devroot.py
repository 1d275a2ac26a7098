"""A sandbox started inside a sandbox keeps the private device root of its parent.

A build folder under /tmp (as in a fresh clone there) gets a private device root
from tests/daemon/private-devroot; a second sandbox inside it, as scripts/run makes
when a whole-daemon test runs it, must still see that copy at BUILD/devroot (its
marker), not the shared tree below it. No daemon runs: this checks the kit alone.

Runs on the host as root: it starts the sandboxes itself.
usage: test_nested_devroot.py --build BUILD   (BUILD: a build tree, for its test CA)"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

KIT = os.path.dirname(os.path.abspath(__file__))
SANDBOX = os.path.join(KIT, "sandbox")
PRIVATE = os.path.join(KIT, "..", "daemon", "private-devroot")
BUILD = None


class NestedSandbox(unittest.TestCase):
    def setUp(self):
        ca_dir = os.path.join(BUILD, "testca")
        subprocess.run([os.path.join(KIT, "make-test-ca"), ca_dir], check=True, stdout=subprocess.DEVNULL)
        self.ca = os.path.join(ca_dir, "ca.pem")
        # A build folder under the real /tmp, with just what private-devroot asks for.
        self.top = tempfile.mkdtemp(prefix="orv-nested.", dir="/tmp")
        self.build = os.path.join(self.top, "build")
        sounds = os.path.join(self.build, "devroot", "vendor", "sounds")
        os.makedirs(sounds)
        open(os.path.join(sounds, "welcome.wav"), "wb").close()

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def sandbox(self, *cmd):
        return [SANDBOX, "--ca", self.ca, "--build", self.build, "--"] + list(cmd)

    def test_inner_sandbox_sees_the_private_copy(self):
        devroot = os.path.join(self.build, "devroot")
        show = ('echo "marker=$ORV_PRIVATE_DEVROOT_MARKER"; echo "seen=$(cat %s/.private-devroot 2>/dev/null)"; '
                'grep -c . /sys/class/net/wlan0/address >/dev/null && echo "nested=yes"' % devroot)
        inner = self.sandbox("/bin/sh", "-c", show)
        run = subprocess.run(self.sandbox(PRIVATE, self.build, "--", *inner), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = dict(line.split("=", 1) for line in run.stdout.splitlines() if "=" in line)
        self.assertEqual(got.get("nested"), "yes", run.stdout)
        self.assertRegex(got.get("marker", ""), r"^[0-9a-f]{24}$", run.stdout)
        self.assertEqual(got.get("seen"), got["marker"],
                         "the inner sandbox lost the private device root mounted over %s" % devroot)
        # The copy was the private one all along; the shared tree got no marker.
        self.assertFalse(os.path.exists(os.path.join(devroot, ".private-devroot")))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    args, rest = p.parse_known_args()
    BUILD = os.path.abspath(args.build)
    sys.argv[1:] = rest
    if os.geteuid() != 0:
        print("test_nested_devroot: must run as root", file=sys.stderr)
        sys.exit(2)
    unittest.main(verbosity=2)
