"""Whole-daemon figures of the built orvanto against the local cloud of scripts/run,
printed as one table (run through bench/daemon/run.sh: the kit's sandbox and a
private device root). Asserts nothing, except that the optional soak ends within
its bounds.

  start -> "Waiting Configuration" (a new camera), QR code -> "Connected",
  saved configuration: start -> "Connected" (median of --runs starts);
  RSS and CPU of the daemon's own threads and of the host media kit's threads
  (told apart by thread name), idle in "Connected" and with 4 RTSP clients playing;
  main-loop tick-start lateness p50/p99/max over 60 s in "Connected" (strace on the
  main thread: the return of each deadline sleep is a tick start);
  a flood of 1,000 getStatus frames of 60 KB in "Connected": RSS before, at its
  peak and 10 s after, and how much the log grew;
  1,100 requests the camera never answers ("connection" requests of the server) with
  30 KB uuids, sent no faster than the camera takes them (16 in flight): how many it
  took, RSS growth, and the latency of a getStatus answer after them;
  SIGTERM -> exit.
  --channel: only a camera brought to "Connected" and the unanswered requests.
  --soak: 10 minutes in "Connected": the stream on and off every 30 s, the server
  dropping the channel every 45 s, a clip every minute; RSS and descriptors sampled
  every 10 s must end within 1 MiB and 0 descriptors of their value after the
  first minute.
"""
import argparse
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "daemon"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "kit"))
from orvbench import Bench  # noqa: E402
from local_cloud import ask  # noqa: E402

# The host media kit names its threads "kit ..." (capture, encoder, muxer, audio
# output and x265's workers): work the camera's hardware does. Every other thread
# is the daemon's own, named or not.
TICK = os.sysconf("SC_CLK_TCK")
RTSP = "rtsp://127.0.0.1:554/ch0"


def threads(pid):
    """{tid: (name, cpu seconds)} of the process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICK)
        except OSError:
            continue
    return out


def own(name):
    return not name.startswith("kit ")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def load(pid, seconds):
    """CPU % (of one core) of the daemon's own threads and of the kit's, and the mean
    RSS, over `seconds`."""
    a, t0 = threads(pid), time.monotonic()
    rss = []
    while time.monotonic() - t0 < seconds:
        rss.append(rss_kib(pid))
        time.sleep(1)
    b, t1 = threads(pid), time.monotonic()
    span = t1 - t0
    mine = kit = 0.0
    for tid, (name, cpu) in b.items():
        d = cpu - a.get(tid, (name, 0.0))[1]
        if own(name):
            mine += d
        else:
            kit += d
    return 100 * mine / span, 100 * kit / span, statistics.mean(rss) / 1024


def main_tid(pid):
    for tid, (name, _) in threads(pid).items():
        if name == "Main thread":
            return tid
    return pid


def tick_lateness(pid, seconds):
    """Lateness (ms) of each tick start against the 100 ms deadline of the previous."""
    out = tempfile.mktemp(prefix="ticks.")
    tracer = subprocess.Popen(["strace", "-q", "-p", str(main_tid(pid)), "-e", "trace=clock_nanosleep", "-ttt", "-T",
                               "-o", out], stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(10)
    starts = []
    with open(out) as f:
        for line in f:
            m = re.match(r"([\d.]+) clock_nanosleep\(CLOCK_MONOTONIC, TIMER_ABSTIME.*= 0 <([\d.]+)>", line)
            if m:
                starts.append(float(m.group(1)) + float(m.group(2)))
    os.unlink(out)
    late = [1000 * (b - a - 0.1) for a, b in zip(starts, starts[1:])]
    return late


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class Run:
    def __init__(self, build, runs):
        self.bench = Bench(build)
        self.runs = runs
        self.rows = []
        state = tempfile.mkdtemp(prefix="cloud.")
        self.cloud = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "..", "tests", "kit",
                                                                       "local_cloud.py"),
                                       "--build", build, "--state", state],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.bench.peers.append(self.cloud)
        self.info = json.loads(self.cloud.stdout.readline().split(" ", 1)[1])

    def row(self, what, value):
        self.rows.append((what, value))
        print("  %-58s %s" % (what, value), flush=True)

    def request(self, msg, args=None, timeout=30):
        line = {"msg": msg, "timeout": timeout}
        if args is not None:
            line["args"] = args
        reply = ask(self.info["socket"], line, timeout)
        if "answer" not in reply or reply["answer"].get("errorCode"):
            raise RuntimeError("%s: %s" % (msg, reply))
        return reply["answer"]

    def new_camera(self):
        b = self.bench
        for key in ("persistent_config", "wpa_supplicant_conf", "dovrak_mac"):
            if b.setting(key) is not None:
                b.unset_setting(key)
        b.set_setting("server_addr", "localhost")
        b.set_setting("server_port", "8443")
        b.sim("wifi", "connect 127.0.10.2")
        b.sim("motion", "0")
        b.sim("qr.png", None)

    def timed(self, state, timeout):
        began = time.monotonic()
        d = self.bench.daemon().start()
        d.wait_state(state, timeout)
        return d, time.monotonic() - began

    def measure(self, soak):
        b = self.bench
        waits = []
        for _ in range(self.runs):
            self.new_camera()
            d, took = self.timed("Waiting Configuration", 60)
            waits.append(took)
            d.stop()
        self.row("new camera: start -> Waiting Configuration (median of %d)" % self.runs,
                 "%.2f s" % statistics.median(waits))

        self.new_camera()
        d, _ = self.timed("Waiting Configuration", 60)
        at = time.monotonic()
        b.sim_qr(json.dumps({"network": {"ssid": "BenchNet", "wpa": True, "psk": "bench-psk-123"},
                             "token": "tok-bench"}))
        d.wait_state("Connected", 90)
        self.row("new camera: QR code shown -> Connected", "%.2f s" % (time.monotonic() - at))
        d.stop()
        b.sim("qr.png", None)

        saved = []
        for _ in range(self.runs):
            d, took = self.timed("Connected", 90)
            saved.append(took)
            d.stop()
        self.row("saved configuration: start -> Connected (median of %d)" % self.runs,
                 "%.2f s" % statistics.median(saved))

        d, _ = self.timed("Connected", 90)
        pid = d.proc.pid
        time.sleep(5)
        mine, kit, rss = load(pid, 20)
        self.row("Connected, idle: daemon threads CPU / kit threads CPU", "%.1f %% / %.1f %%" % (mine, kit))
        self.row("Connected, idle: RSS", "%.1f MiB" % rss)

        players = [subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", RTSP,
                                     "-c", "copy", "-f", "null", "-"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL) for _ in range(4)]
        try:
            time.sleep(5)
            mine, kit, rss = load(pid, 20)
            playing = sum(1 for p in players if p.poll() is None)
        finally:
            for p in players:
                p.terminate()
                p.wait()
        self.row("4 RTSP clients (TCP, %d still playing): daemon / kit threads CPU" % playing,
                 "%.1f %% / %.1f %%" % (mine, kit))
        self.row("4 RTSP clients: RSS", "%.1f MiB" % rss)

        time.sleep(3)
        late = tick_lateness(pid, 60)
        self.row("tick-start lateness over 60 s in Connected (%d ticks)" % len(late),
                 "p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (pct(late, 50), pct(late, 99), max(late)))

        self.flood(d)
        self.unanswered(d)

        if soak:
            self.soak(d)

        d.stop()
        self.row("SIGTERM in Connected -> exit (status %s)" % d.exit_status, "%.2f s" % d.stop_seconds)

    def flood(self, d, count=1000, size=60 * 1024):
        pid = d.proc.pid
        before = rss_kib(pid)
        log_before = os.path.getsize(self.bench.log_file)
        since = len(d.lines())
        ask(self.info["socket"], {"cloud": "flood", "count": count, "bytes": size})
        peak = before
        # Done when the drops have been counted and the kept frames answered.
        end = time.monotonic() + 120
        while time.monotonic() < end and d.index_of(r"Received list no longer full", since) < 0:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.1)
        settle = time.monotonic() + 10
        while time.monotonic() < settle:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.1)
        after = rss_kib(pid)
        grown = os.path.getsize(self.bench.log_file) - log_before
        self.row("flood %d x %d KB: RSS before / peak / 10 s after" % (count, size // 1024),
                 "%.1f / %.1f / %.1f MiB (peak %+.1f MiB)" % (before / 1024, peak / 1024, after / 1024,
                                                              (peak - before) / 1024))
        self.row("flood %d x %d KB: log growth" % (count, size // 1024), "%.0f KiB" % (grown / 1024))

    def unanswered(self, d, count=1100, uuid_bytes=30 * 1024, window=16):
        pid = d.proc.pid
        taken_line = re.compile(r"Received Connection but it is not a response! Message type: request$")
        since = len(d.lines())
        before = rss_kib(pid)
        sent = taken = 0
        scanned = since
        progress = time.monotonic()
        stalled = False
        began = time.monotonic()
        # Each taken request leaves one warning of the main thread: the next ones go
        # out as places free up, so the received list's flood bound drops none.
        while taken < count:
            lines = d.lines()
            fresh = sum(1 for line in lines[scanned:] if taken_line.search(line))
            scanned = len(lines)
            if fresh:
                taken += fresh
                progress = time.monotonic()
            room = min(window - (sent - taken), count - sent)
            if room > 0:
                ask(self.info["socket"], {"cloud": "requests", "msg": "connection", "first": sent, "count": room,
                                          "uuid_bytes": uuid_bytes})
                sent += room
                progress = time.monotonic()
            elif time.monotonic() - progress > 20:
                stalled = True  # the camera takes no more of them
                ask(self.info["socket"], {"cloud": "requests", "msg": "connection", "first": sent,
                                          "count": count - sent, "uuid_bytes": uuid_bytes})
                sent = count
                break
            else:
                time.sleep(0.05)
        took = time.monotonic() - began
        asked = time.monotonic()
        reply = ask(self.info["socket"], {"msg": "getStatus", "args": {"attributes": ["fw_version"]}, "timeout": 30},
                    30)
        latency = time.monotonic() - asked
        after = rss_kib(pid)
        drops = d.index_of(r"Received list full", since) >= 0
        self.row("%d unanswered requests, %d KB uuids: taken%s" % (count, uuid_bytes // 1024,
                                                                  " (stalled)" if stalled else ""),
                 "%d in %.0f s%s" % (taken, took, ", some dropped" if drops else ""))
        self.row("%d unanswered requests: RSS before / after" % count,
                 "%.1f / %.1f MiB (%+.1f MiB)" % (before / 1024, after / 1024, (after - before) / 1024))
        self.row("%d unanswered requests: then getStatus answer latency" % count,
                 "%.0f ms" % (1000 * latency) if "answer" in reply else "no answer (%s)" % reply.get("error"))

    def channel(self):
        """Only the figures of the unanswered requests, on a camera set up anew."""
        b = self.bench
        self.new_camera()
        d, _ = self.timed("Waiting Configuration", 60)
        b.sim_qr(json.dumps({"network": {"ssid": "BenchNet", "wpa": True, "psk": "bench-psk-123"},
                             "token": "tok-bench"}))
        d.wait_state("Connected", 90)
        b.sim("qr.png", None)
        time.sleep(5)
        self.unanswered(d)
        d.stop()

    def soak(self, d):
        pid = d.proc.pid
        mac = self.bench.setting("dovrak_mac")
        began = time.monotonic()
        samples = []
        streaming = False
        next_stream, next_drop, next_clip, next_sample = 30, 45, 60, 0
        errors = 0
        while time.monotonic() - began < 600:
            now = time.monotonic() - began
            try:
                if now >= next_sample:
                    samples.append((now, rss_kib(pid), fds(pid)))
                    next_sample += 10
                if now >= next_stream:
                    next_stream += 30
                    if streaming:
                        self.request("endStream", {"mac": mac})
                    else:
                        self.request("startStream", {"mac": mac, "port": self.info["video_port"]}, timeout=40)
                    streaming = not streaming
                if now >= next_drop:
                    next_drop += 45
                    ask(self.info["socket"], {"cloud": "drop"})
                    d.wait_for(r"Transitioning FSM from <[^>]*> to <Connected>$", 60, len(d.lines()))
                    streaming = False
                if now >= next_clip:
                    next_clip += 60
                    self.request("execCmd", {"cmd_name": "trigger_videoclip"})
            except Exception as e:  # noqa: BLE001 - a soak goes on and counts what failed
                errors += 1
                print("  soak: %.0f s: %s" % (now, e), flush=True)
            time.sleep(0.2)
        base = next(s for s in samples if s[0] >= 60)
        last = samples[-1]
        drss, dfd = (last[1] - base[1]) / 1024, last[2] - base[2]
        ok = drss <= 1.0 and dfd <= 0
        self.row("soak 10 min: RSS after 1 min -> end", "%.1f -> %.1f MiB (%+.2f MiB)" %
                 (base[1] / 1024, last[1] / 1024, drss))
        self.row("soak 10 min: descriptors after 1 min -> end", "%d -> %d (%+d)" % (base[2], last[2], dfd))
        self.row("soak 10 min: RSS every minute (MiB)",
                 " ".join("%.1f" % (r / 1024) for t, r, _ in samples if int(t) % 60 < 10))
        self.row("soak 10 min: failed steps", "%d" % errors)
        self.row("soak verdict (RSS within 1 MiB, descriptors within 0)", "PASS" if ok else "FAIL")
        self.soak_ok = ok
        if streaming:
            self.request("endStream", {"mac": mac})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--soak", action="store_true")
    p.add_argument("--channel", action="store_true")
    args = p.parse_args()
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
        cpu = m.group(1) if m else cpu
    print("orvanto whole-daemon figures: %s, %d cores, %s, load %.1f" %
          (cpu, os.cpu_count(), platform.release(), os.getloadavg()[0]), flush=True)
    run = Run(args.build, args.runs)
    run.soak_ok = True
    try:
        if args.channel:
            run.channel()
        else:
            run.measure(args.soak)
    finally:
        run.bench.close()
    return 0 if run.soak_ok else 1


if __name__ == "__main__":
    sys.exit(main())
