#!/usr/bin/python3
"""scripts/install-deps waits for apt's locks and fails at once on any other error.

apt-get and dpkg-query are stand-ins put first on PATH: the stand-in apt-get takes a
real fcntl lock (as apt does) on a file of the test's own, the package lists lock for
"update" and the archives lock for "install", and fails with apt's own lock messages
while another process holds it. No package is installed and nothing leaves the machine.
"""
import fcntl
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

TOP = pathlib.Path(__file__).resolve().parents[2]
INSTALL_DEPS = TOP / "scripts" / "install-deps"
MISSING = "qrencode"  # one package of scripts/packages.txt

FAKE_APT = textwrap.dedent("""\
    #!/usr/bin/python3
    import fcntl, os, sys
    args, skip = [], False
    for a in sys.argv[1:]:  # the words, without options and their values
        if not skip and not a.startswith("-"):
            args.append(a)
        skip = a == "-o"
    verb = args[0]
    log = open(os.environ["FAKE_APT_LOG"], "a")
    if os.environ.get("FAKE_APT_ERROR") == verb:
        print(verb, "other-error", file=log)
        print("E: Unable to locate package nosuchpackage", file=sys.stderr)
        sys.exit(100)
    lock = {"update": "lists-lock", "install": "archives-lock"}[verb]
    fd = os.open(os.path.join(os.environ["FAKE_APT_DIR"], lock), os.O_RDWR | os.O_CREAT)
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        print(verb, "locked", file=log)
        where = {"update": "/var/lib/apt/lists/", "install": "/var/cache/apt/archives/"}[verb]
        print(f"E: Could not get lock {where}lock. It is held by process 4242 (apt-get)", file=sys.stderr)
        print(f"E: Unable to lock directory {where}", file=sys.stderr)
        sys.exit(100)
    print(" ".join(args + ["ok"]), file=log)
    """)

FAKE_DPKG_QUERY = textwrap.dedent("""\
    #!/bin/sh
    # dpkg-query -W -f='${Status}' <package>
    for last; do :; done
    [ "$last" = "$FAKE_MISSING" ] && exit 1
    printf 'install ok installed'
    """)


class InstallDepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="orv-install-deps."))
        bin_dir = self.dir / "bin"
        bin_dir.mkdir()
        for name, text in (("apt-get", FAKE_APT), ("dpkg-query", FAKE_DPKG_QUERY)):
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        self.log = self.dir / "apt.log"
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_APT_DIR=str(self.dir),
                        FAKE_APT_LOG=str(self.log), FAKE_MISSING=MISSING)
        self.holder = None

    def tearDown(self):
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()
        subprocess.run(["rm", "-rf", str(self.dir)], check=False)

    def hold(self, lock, seconds):
        """Another process holds one of the locks for a while (fcntl, as apt's own)."""
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
            self.holder.wait()
        ready = self.dir / "held"
        ready.unlink(missing_ok=True)
        self.holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""\
            import fcntl, os, time
            fd = os.open({str(self.dir / lock)!r}, os.O_RDWR | os.O_CREAT)
            fcntl.lockf(fd, fcntl.LOCK_EX)
            open({str(ready)!r}, "w").close()
            time.sleep({seconds})
            """)])
        while not ready.exists():
            self.assertIsNone(self.holder.poll(), "the lock holder ended early")

    def run_install_deps(self, **extra):
        return subprocess.run([str(INSTALL_DEPS)], env=dict(self.env, **extra), capture_output=True,
                              text=True, timeout=120)

    def calls(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def test_waits_for_a_held_lock_then_installs(self):
        for lock, verb in (("lists-lock", "update"), ("archives-lock", "install")):
            with self.subTest(lock=lock):
                self.log.unlink(missing_ok=True)
                self.hold(lock, 5)
                done = self.run_install_deps()
                self.assertEqual(done.returncode, 0, done.stderr)
                calls = self.calls()
                # Refused while held, then the same step again until it got the lock;
                # each step went through once.
                self.assertIn(f"{verb} locked", calls)
                self.assertEqual([c for c in calls if c.endswith(" ok")], ["update ok", f"install {MISSING} ok"],
                                 calls)
                self.assertIn("Could not get lock", done.stderr)
                self.assertIn("Waiting (at most 600 s in all).", done.stderr)
                self.holder.wait()

    def test_any_other_error_fails_at_once(self):
        for verb in ("update", "install"):
            with self.subTest(verb=verb):
                self.log.unlink(missing_ok=True)
                done = self.run_install_deps(FAKE_APT_ERROR=verb)
                self.assertEqual(done.returncode, 100)
                self.assertIn("Unable to locate package nosuchpackage", done.stderr)
                self.assertEqual(self.calls()[-1], f"{verb} other-error")
                self.assertEqual(sum(1 for c in self.calls() if c.startswith(verb)), 1, self.calls())
                self.assertNotIn("Waiting", done.stderr)

    def test_nothing_missing_runs_no_apt(self):
        done = self.run_install_deps(FAKE_MISSING="")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
