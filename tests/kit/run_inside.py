#!/usr/bin/python3
"""The inside of scripts/run, in the kit's sandbox: the local cloud (local_cloud.py),
the relay from BUILD/cloud/rtsp.sock to the camera's RTSP port 554, and the daemon.

Prints every state the camera enters (from its log's transition lines, nothing
else of the log) and what the camera reports to the cloud. When the daemon asks for
a reboot (after a firmware update) it is stopped and started again, as the camera
would boot. SIGINT or SIGTERM stops the daemon in order, then the cloud and the
relay; the exit status is the daemon's.

usage: run_inside.py --build BUILD
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

KIT = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# Matched on the raw line, right after the log's own colour codes: the daemon writes
# every escape byte of outside text as \x1b, so no peer's text can pass for these.
TRANSITION = re.compile(r"\x1b\[0m\[Information\] Transitioning FSM from <[^>]*> to <([^>]*)>$")
REBOOT = re.compile(r"\x1b\[0m\[Warning\] Reboot issued!$")
RTSP_URL = "rtsp://127.0.0.1:8554/ch0"

stopping = threading.Event()


def say(text):
    print(text, flush=True)


def start_helper(argv, name):
    # A process group of its own: Ctrl-C reaches the daemon, while the cloud stays up
    # until the daemon has stopped (as a real server would).
    proc = subprocess.Popen([PYTHON] + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            process_group=0)
    line = proc.stdout.readline()
    if not line.startswith("READY"):
        raise RuntimeError("%s did not start" % name)
    return proc, line[len("READY"):].strip()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    root = os.path.join(build, "devroot")
    state = os.path.join(build, "cloud")

    # The camera's interfaces get loopback-range addresses: nothing can leave the machine.
    for dev, addr in (("wlan0", "127.0.10.2/24"), ("eth0", "127.0.11.2/24")):
        subprocess.run(["ip", "addr", "add", addr, "dev", dev], stderr=subprocess.DEVNULL)

    helpers = []
    daemon = [None]
    status = [0]

    def stop(*_):
        stopping.set()
        proc = daemon[0]
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)

    try:
        cloud, info = start_helper([os.path.join(KIT, "local_cloud.py"), "--build", build, "--state", state],
                                   "the local cloud")
        helpers.append(cloud)
        info = json.loads(info)
        relay, _ = start_helper([os.path.join(KIT, "relay.py"), "--unix-listen", os.path.join(state, "rtsp.sock"),
                                 "--tcp-connect", "127.0.0.1:554"], "the RTSP relay")
        helpers.append(relay)

        def reports():
            for line in cloud.stdout:
                say(line.rstrip("\n"))
        threading.Thread(target=reports, daemon=True).start()
        say("cloud: commissioning and clips on https://localhost, control channel wss://localhost:%d, "
            "video server on port %d" % (info["ws_port"], info["video_port"]))

        log = os.path.join(root, "tmp", "log", "orvanto.INFO")
        if os.path.exists(os.path.join(root, "mnt", "UDISK", "orvanto.INFO")):
            log = os.path.join(root, "mnt", "UDISK", "orvanto.INFO")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        open(log, "a").close()
        say("log: %s" % log)

        first = True
        while not stopping.is_set():
            offset = os.path.getsize(log)
            began = time.monotonic()
            # Its own process group, so the terminal's Ctrl-C does not also hit the
            # programs it runs (the Wi-Fi stand-in): the stop request comes from here.
            # Its standard output only carries the log copy made before a reboot: the
            # log file has it all.
            daemon[0] = subprocess.Popen([os.path.join(build, "src", "main", "orvanto")], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, process_group=0)
            say("state: Reset")
            reboot = follow(daemon[0], log, offset, began, first)
            first = False
            if reboot and not stopping.is_set():
                say("camera: reboot requested; starting the daemon again")
                daemon[0].send_signal(signal.SIGTERM)
            try:
                status[0] = daemon[0].wait(20)
            except subprocess.TimeoutExpired:
                say("camera: the daemon did not stop within 20 s; killing it")
                daemon[0].kill()
                status[0] = daemon[0].wait()
            if not reboot:
                break
        say("orvanto exited with status %s (log: %s)" % (status[0], log))
    except Exception as e:
        # Whatever broke here, the daemon must not outlive its supervisor.
        say("run: %s: %s; stopping the daemon" % (type(e).__name__, e))
        status[0] = 1
        raise
    finally:
        proc = daemon[0]
        if proc and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            say("run: the daemon (pid %d) stopped with status %s" % (proc.pid, proc.returncode))
        for proc in helpers:
            if proc.poll() is None:
                proc.terminate()
        for proc in helpers:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return status[0] if status[0] >= 0 else 128 - status[0]


def follow(proc, log, offset, began, first):
    """Prints the states until the daemon ends; True when it asked for a reboot."""
    partial = b""
    told = not first
    while True:
        ended = proc.poll() is not None
        with open(log, "rb") as f:
            f.seek(offset)
            data = f.read()
        offset += len(data)
        lines = (partial + data).split(b"\n")
        partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", "replace")
            m = TRANSITION.search(line)
            if m:
                state = m.group(1)
                if state == "Connected":
                    say("state: Connected (%.1f s after the start)" % (time.monotonic() - began))
                    if not told:
                        told = True
                        say("play the live stream: ffplay -rtsp_transport tcp %s" % RTSP_URL)
                        say("send a request: scripts/camctl getStatus wifi_level fw_version")
                else:
                    say("state: %s" % state)
            elif REBOOT.search(line):
                return True
        if ended:
            return False
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
