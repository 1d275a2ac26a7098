#!/usr/bin/python3
# Fan-out benchmark driver: our rtsp_fileserver, GStreamer's RTSP server and the bare sender
# (the floor: the same packets with one writev / sendmmsg per frame and client, nothing else)
# serve the same fixture side by side; N clients over TCP or UDP read from one of them at a
# time while the server's CPU time and RSS are sampled from /proc. Then one client that PLAYs
# over TCP and never reads shows whether our memory stays flat. Prints numbers; asserts nothing.
import argparse
import os
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rtsp_client import VIDEO_CLOCK, Client, RtspError  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_sample(pid):
    """Per-thread run time in ns (task schedstat), and the process's utime + stime (stat)."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                threads[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return threads, (int(fields[11]) + int(fields[12])) / TICKS


def cpu_between(before, after):
    """CPU seconds between two samples: ns-exact from the threads when none of them ended in
    between, else from stat's clock ticks (10 ms steps, which also count ended threads)."""
    (t0, s0), (t1, s1) = before, after
    if set(t0) <= set(t1):
        return sum(ns - t0.get(tid, 0) for tid, ns in t1.items()) / 1e9, False
    return s1 - s0, True


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, name, argv, url_path):
        self.name = name
        port = free_port()
        self.proc = subprocess.Popen([a.replace("{port}", str(port)) for a in argv],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = f"rtsp://127.0.0.1:{port}{url_path}"
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if sel.select(timeout=0.5):
                line = self.proc.stdout.readline()
                if line.startswith("ready"):
                    return
                if not line:
                    break
        self.stop()
        raise RuntimeError(f"{name} server did not start")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[index]


def push_to_wire_ms(arrivals):
    """Our server stamps each frame with steady-clock milliseconds x 90 when it is pushed."""
    out = []
    for ns, ts in arrivals:
        d = ((ns * 90 // 1_000_000) - ts) & 0xFFFFFFFF
        if d >= 1 << 31:
            d -= 1 << 32
        out.append(d / 90.0)
    return out


def relative_transit_ms(arrivals):
    """Arrival minus RTP time, less its minimum: the delay jitter any server can be held to."""
    if not arrivals:
        return []
    first_ts = arrivals[0][1]
    ext = first_ts
    prev = first_ts
    transit = []
    for ns, ts in arrivals:
        step = (ts - prev) & 0xFFFFFFFF
        if step >= 1 << 31:
            step -= 1 << 32
        ext += step
        prev = ts
        transit.append(ns / 1e6 - ext * 1000.0 / VIDEO_CLOCK)
    low = min(transit)
    return [t - low for t in transit]


def run_clients(server, transport, count, warmup, window):
    clients = []
    sel = selectors.DefaultSelector()
    try:
        for _ in range(count):
            c = Client(server.url, transport)
            clients.append(c)
            c.start()
            for sock, reader in c.sockets():
                sel.register(sock, selectors.EVENT_READ, reader)
        record = False
        start = time.monotonic()
        window_start = start + warmup
        window_end = window_start + window
        cpu0 = None
        rss0 = rss_kib(server.pid)
        while True:
            now = time.monotonic()
            if not record and now >= window_start:
                for c in clients:      # what arrived before the window does not count
                    c.packets = c.bytes = c.lost = 0
                cpu0 = cpu_sample(server.pid)
                record = True
            if now >= window_end:
                break
            for key, _ in sel.select(timeout=0.05):
                key.data(record)
        cpu, coarse = cpu_between(cpu0, cpu_sample(server.pid))
        rss = rss_kib(server.pid)
        errors = [f"client {i}: {c.lost} video packets missing" for i, c in enumerate(clients) if c.lost]
        return {
            "errors": errors,
            "rss_growth_kib": rss - rss0,
            "cpu_pct": 100.0 * cpu / window,
            "coarse": coarse,
            "rss_kib": rss,
            "packets_min": min(c.packets for c in clients) / window,
            "kbit_per_client": sum(c.bytes for c in clients) * 8 / 1000 / window / count,
            "push_to_wire": sorted(v for c in clients for v in push_to_wire_ms(c.arrivals)),
            "transit": sorted(v for c in clients for v in relative_transit_ms(c.arrivals)),
        }
    finally:
        for c in clients:
            c.teardown()
        time.sleep(0.5)   # let the server release the sessions before the next run


def stalled_client(servers, seconds):
    """One client per server PLAYs over TCP and never reads; RSS is sampled every second."""
    stalled = []
    for s in servers:
        c = Client(s.url, "tcp", rcvbuf=4096)
        c.start()
        stalled.append(c)
    # A reading client next to the stalled one on our server: the stream must go on.
    reader = Client(servers[0].url, "tcp")
    reader.start()
    sel = selectors.DefaultSelector()
    for sock, fn in reader.sockets():
        sel.register(sock, selectors.EVENT_READ, fn)
    series = {s.name: [] for s in servers}
    begin = time.monotonic()
    next_sample = begin
    reader_packets_last = 0
    try:
        while True:
            now = time.monotonic()
            if now >= next_sample:
                for s in servers:
                    series[s.name].append(rss_kib(s.pid))
                if next_sample - begin >= seconds:
                    break
                if next_sample - begin >= seconds - 5 and not reader_packets_last:
                    reader.packets = 0
                    reader_packets_last = 1
                next_sample += 1.0
            for key, _ in sel.select(timeout=0.05):
                key.data(False)
    finally:
        packets = reader.packets
        reader.teardown()
        for c in stalled:
            c.close()
    return series, packets / 5.0


def fmt_ratio(a, b):
    return f"{a / b:6.2f}" if b > 0 else "   n/a"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fileserver", required=True)
    ap.add_argument("--video", required=True)
    ap.add_argument("--audio", required=True)
    ap.add_argument("--mkv", required=True)
    ap.add_argument("--floor", required=True, help="the bare sender program")
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--fixture-note", default="")
    ap.add_argument("--counts", default="1,4,16")
    ap.add_argument("--transports", default="tcp,udp")
    ap.add_argument("--warmup", type=float, default=1.5)
    ap.add_argument("--window", type=float, default=5.0)
    ap.add_argument("--stall-seconds", type=int, default=40)
    args = ap.parse_args()
    counts = [int(n) for n in args.counts.split(",")]
    transports = args.transports.split(",")
    here = os.path.dirname(os.path.abspath(__file__))

    ours = gst = floor = None
    try:
        ours = Server("ours", [args.fileserver, "--port", "{port}", "--video", args.video, "--audio", args.audio,
                               "--fps", str(args.fps)], "/ch0")
        floor = Server("floor", [args.floor, "--port", "{port}", "--video", args.video, "--audio", args.audio,
                                 "--fps", str(args.fps)], "/ch0")
        gst = Server("gst", ["/usr/bin/python3", os.path.join(here, "gst_server.py"), "{port}", "/file", args.mkv],
                     "/file")
        time.sleep(1.0)
        idle = {s.name: rss_kib(s.pid) for s in (ours, gst, floor)}
        print(f"rtsp_fanout: {args.fixture_note}")
        print(f"  ours = rtsp_fileserver (pid {ours.pid}), gst = GStreamer rtsp-server via python3-gi "
              f"(pid {gst.pid}), floor = bare_sender (pid {floor.pid}), all on 127.0.0.1, same run; "
              f"load average {os.getloadavg()[0]:.1f} "
              f"on {os.cpu_count()} CPUs")
        print(f"  each run: N clients DESCRIBE/SETUP (video + audio)/PLAY, {args.warmup:.1f} s warm-up, "
              f"{args.window:.1f} s measured window")
        print(f"  idle RSS before any client: ours {idle['ours'] / 1024:.1f} MiB, gst {idle['gst'] / 1024:.1f} MiB")
        print()

        results = {}
        for transport in transports:
            for n in counts:
                for s in (ours, gst, floor):
                    try:
                        results[(transport, n, s.name)] = run_clients(s, transport, n, args.warmup, args.window)
                    except (RtspError, OSError) as e:
                        print(f"  client error: {s.name} {transport} N={n}: FAILED: {e}")

        sample = results.get((transports[0], counts[0], "ours"))
        if sample:
            print(f"stream as received: {sample['kbit_per_client']:.0f} kbit/s per client (video + audio RTP)")
        print("CPU = user+system time of the server process over the window, in % of one core (summed over its")
        print("threads' ns run times; '~' = a thread ended, 10 ms stat ticks used); per client = CPU / N;")
        print("RSS = VmRSS at the end of the window; ratio = ours / gst (the CPU ratio is the same total or per client)")
        print(f"{'':4}{'N':>3} | {'CPU% ours':>9} {'gst':>7} | {'per client ours':>15} {'gst':>7} | {'CPU ratio':>9} | "
              f"{'RSS MiB ours':>12} {'gst':>6} {'ratio':>6} | {'pkt/s/client ours':>17} {'gst':>5}")
        for transport in transports:
            for n in counts:
                a, b = results.get((transport, n, "ours")), results.get((transport, n, "gst"))
                if not a or not b:
                    continue
                ca = f"{'~' if a['coarse'] else ''}{a['cpu_pct']:.2f}"
                cb = f"{'~' if b['coarse'] else ''}{b['cpu_pct']:.2f}"
                print(f"{transport:4}{n:3d} | {ca:>9} {cb:>7} | {a['cpu_pct'] / n:15.3f} {b['cpu_pct'] / n:7.3f} | "
                      f"{fmt_ratio(a['cpu_pct'], b['cpu_pct']):>9} | "
                      f"{a['rss_kib'] / 1024:12.1f} {b['rss_kib'] / 1024:6.1f} {fmt_ratio(a['rss_kib'], b['rss_kib'])} | "
                      f"{a['packets_min']:17.1f} {b['packets_min']:5.1f}")
        print()
        print("Against the floor (bare_sender: same packets, one writev / sendmmsg per frame and client) and")
        print("RSS growth of our server over the run (end of window - before its clients connected):")
        print(f"{'':4}{'N':>3} | {'CPU% ours':>9} {'floor':>7} {'ours/floor':>10} | {'RSS growth KiB ours':>19} | errors")
        for transport in transports:
            for n in counts:
                a, f = results.get((transport, n, "ours")), results.get((transport, n, "floor"))
                if not a or not f:
                    continue
                errors = sum(len(results[(transport, n, name)]["errors"]) for name in ("ours", "gst", "floor")
                             if (transport, n, name) in results)
                print(f"{transport:4}{n:3d} | {a['cpu_pct']:9.2f} {f['cpu_pct']:7.2f} "
                      f"{fmt_ratio(a['cpu_pct'], f['cpu_pct']):>10} | {a['rss_growth_kib']:19d} | {errors}")
        for key, r in sorted(results.items()):
            for e in r["errors"]:
                print(f"  client error: {key[2]} {key[0]} N={key[1]}: {e}")
        print()
        print("Latency of video RTP packets, arrival taken in the client (CLOCK_MONOTONIC, after epoll) against the")
        print("packet's RTP timestamp, all clients pooled, in ms:")
        print("  push-to-wire (ours only): arrival - push time, which our server writes into the RTP timestamp")
        print("    (steady-clock ms x 90, so 1 ms resolution); GStreamer's timestamps are file times, not push times")
        print("  transit jitter (both, the comparable figure): arrival - RTP time, less its per-client minimum")
        print("  floor p99: the same figure for the bare sender, which stamps each packet as it sends it: what")
        print("    the clients' own wake-up and reading add on this machine at this load")
        print(f"{'':4}{'N':>3} | {'push-to-wire ours p50':>21} {'p99':>6} | {'jitter ours p50':>15} {'p99':>6} | "
              f"{'jitter gst p50':>14} {'p99':>6} | {'p99 ratio':>9} | {'floor p99':>9}")
        for transport in transports:
            for n in counts:
                a, b = results.get((transport, n, "ours")), results.get((transport, n, "gst"))
                if not a or not b:
                    continue
                pa, pb = percentile(a["transit"], 99), percentile(b["transit"], 99)
                print(f"{transport:4}{n:3d} | {percentile(a['push_to_wire'], 50):21.2f} "
                      f"{percentile(a['push_to_wire'], 99):6.2f} | {percentile(a['transit'], 50):15.2f} {pa:6.2f} | "
                      f"{percentile(b['transit'], 50):14.2f} {pb:6.2f} | {fmt_ratio(pa, pb):>9} | "
                      f"{percentile(results.get((transport, n, 'floor'), {}).get('push_to_wire', []), 99):9.2f}")
        print()
        top, low = max(counts), min(counts)
        for transport in transports:
            a, b = results.get((transport, top, "ours")), results.get((transport, top, "gst"))
            if a and b and b["cpu_pct"] > 0:
                ratio = a["cpu_pct"] / b["cpu_pct"]
                goal = 0.5 if transport == "tcp" else 0.8
                line = (f"goal, CPU at N={top} over {transport} at most {goal}x GStreamer's: "
                        f"ours/gst = {ratio:.2f} ({'met' if ratio <= goal else 'NOT met'})")
                f = results.get((transport, top, "floor"))
                if f and f["cpu_pct"] > 0:
                    fr = a["cpu_pct"] / f["cpu_pct"]
                    line += f"; ours/floor = {fr:.2f} ({'met' if fr <= 1.3 else 'NOT met'}, goal 1.3)"
                a1, b1 = results.get((transport, low, "ours")), results.get((transport, low, "gst"))
                if a1 and b1 and top > low and b["cpu_pct"] > b1["cpu_pct"]:
                    ma = (a["cpu_pct"] - a1["cpu_pct"]) / (top - low)
                    mb = (b["cpu_pct"] - b1["cpu_pct"]) / (top - low)
                    line += f"; per added client (N={low} to {top}) {ma:.3f} vs {mb:.3f} % = {ma / mb:.2f}"
                print(line)

        print()
        if args.stall_seconds <= 0:
            return
        series, rate = stalled_client([ours, gst], args.stall_seconds)
        tail = 15   # seconds; before that the kernel's socket buffer and then our bounded send queue fill
        mark = max(0, len(series["ours"]) - 1 - tail)
        print("Stalled client: one client per server PLAYs over TCP (receive buffer 4 KiB) and never reads;")
        print(f"VmRSS in MiB sampled every second for {args.stall_seconds} s:")
        for name in ("ours", "gst"):
            values = series[name]
            print(f"  {name:4}: " + " ".join(f"{v / 1024:.2f}" for v in values))
            print(f"        first {values[0] / 1024:.2f}, at {mark} s {values[mark] / 1024:.2f}, "
                  f"last {values[-1] / 1024:.2f}, max {max(values) / 1024:.2f} MiB")
        print(f"  a reading client next to it on our server got {rate:.1f} video packets/s over the last 5 s")
        growth = series["ours"][-1] - series["ours"][mark]
        print(f"goal, our memory flat with a client that never reads: {growth:+d} KiB over the last {tail} s "
              f"({'met' if abs(growth) < 256 else 'NOT met'}, flat = within 256 KiB; the seconds before fill the "
              f"kernel's socket buffer, then the connection's bounded send queue)")
    finally:
        for s in (ours, gst, floor):
            if s:
                s.stop()


if __name__ == "__main__":
    main()
