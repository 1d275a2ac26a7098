# Minimal RTSP client for the fan-out benchmark: DESCRIBE, SETUP of every track over TCP
# interleaved or UDP, PLAY, then the arrival time (CLOCK_MONOTONIC) and RTP timestamp of
# every video packet. Many clients are served by one epoll loop of the caller.
import re
import socket
import time

VIDEO_CLOCK = 90000


class RtspError(Exception):
    pass


def _bind_udp_pair():
    """Two UDP sockets on ports p (even) and p + 1, as RTP/RTCP pairs are expected."""
    for _ in range(200):
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind(("127.0.0.1", 0))
        port = rtp.getsockname()[1]
        if port % 2 == 0 and port < 65535:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind(("127.0.0.1", port + 1))
                rtp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()
    raise RtspError("no free UDP port pair")


class Client:
    def __init__(self, url, transport, rcvbuf=None, timeout=5.0):
        m = re.match(r"rtsp://([^:/]+):(\d+)(/.*)?$", url)
        if not m:
            raise RtspError("bad url " + url)
        self.url = url
        self.transport = transport
        self.cseq = 0
        self.session = None
        self.buf = bytearray()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            # Before connect, so the window the server sees is small too.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((m.group(1), int(m.group(2))))
        self.udp = []            # (socket, is_video_rtp)
        self.video_channel = None
        self.arrivals = []       # (monotonic ns, rtp timestamp) of video packets
        self.packets = 0
        self.bytes = 0
        self.last_seq = None
        self.lost = 0            # video packets missing from the sequence

    # --- control -------------------------------------------------------------------------
    def _request(self, method, url, extra=""):
        self.cseq += 1
        head = f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\nUser-Agent: fanout-bench\r\n"
        if self.session:
            head += f"Session: {self.session}\r\n"
        self.sock.sendall((head + extra + "\r\n").encode())
        while True:
            status, headers, body = self._next_message()
            if headers.get("cseq") == str(self.cseq):
                if status != 200:
                    raise RtspError(f"{method} {url}: status {status}")
                return headers, body

    def _next_message(self):
        """Next RTSP reply from the control socket; interleaved data in between is consumed."""
        while True:
            if self.buf[:1] == b"$":
                if len(self.buf) >= 4:
                    size = int.from_bytes(self.buf[2:4], "big")
                    if len(self.buf) >= 4 + size:
                        del self.buf[:4 + size]
                        continue
            else:
                end = self.buf.find(b"\r\n\r\n")
                if end >= 0:
                    lines = self.buf[:end].decode("latin-1").split("\r\n")
                    headers = {}
                    for line in lines[1:]:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                    length = int(headers.get("content-length", "0"))
                    if len(self.buf) >= end + 4 + length:
                        body = bytes(self.buf[end + 4:end + 4 + length])
                        del self.buf[:end + 4 + length]
                        parts = lines[0].split(" ", 2)
                        if len(parts) < 2 or not parts[0].startswith("RTSP/"):
                            raise RtspError("bad reply line " + lines[0])
                        return int(parts[1]), headers, body
            data = self.sock.recv(65536)
            if not data:
                raise RtspError("connection closed by the server")
            self.buf += data

    def start(self):
        headers, body = self._request("DESCRIBE", self.url, "Accept: application/sdp\r\n")
        base = headers.get("content-base", self.url)
        tracks = []   # (control url, is video)
        media = None
        for line in body.decode("latin-1").splitlines():
            if line.startswith("m="):
                media = line[2:].split(" ")[0]
            elif line.startswith("a=control:") and media is not None:
                control = line[len("a=control:"):].strip()
                if not control.startswith("rtsp://"):
                    control = base.rstrip("/") + "/" + control
                tracks.append((control, media == "video"))
                media = None
        if not any(video for _, video in tracks):
            raise RtspError("no video track in " + body.decode("latin-1"))
        for index, (control, video) in enumerate(tracks):
            if self.transport == "tcp":
                spec = f"RTP/AVP/TCP;unicast;interleaved={2 * index}-{2 * index + 1}"
                if video:
                    self.video_channel = 2 * index
            else:
                rtp, rtcp = _bind_udp_pair()
                self.udp += [(rtp, video), (rtcp, False)]
                port = rtp.getsockname()[1]
                spec = f"RTP/AVP;unicast;client_port={port}-{port + 1}"
            headers, _ = self._request("SETUP", control, f"Transport: {spec}\r\n")
            if not self.session:
                self.session = headers.get("session", "").split(";")[0]
        self._request("PLAY", self.url, "Range: npt=0.000-\r\n")
        self.sock.setblocking(False)
        for s, _ in self.udp:
            s.setblocking(False)

    def teardown(self):
        try:
            self.sock.setblocking(True)
            self.sock.settimeout(1.0)
            self.cseq += 1
            self.sock.sendall(f"TEARDOWN {self.url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n"
                              f"Session: {self.session}\r\n\r\n".encode())
        except OSError:
            pass
        self.close()

    def close(self):
        for s in [self.sock] + [s for s, _ in self.udp]:
            s.close()

    # --- data ----------------------------------------------------------------------------
    def sockets(self):
        """(socket, reader) pairs to register with the caller's poll loop."""
        if self.transport == "tcp":
            return [(self.sock, self._read_tcp)]
        pairs = [(s, (lambda record, s=s, v=v: self._read_udp(s, v, record))) for s, v in self.udp]
        return pairs + [(self.sock, self._drain_control)]

    def _note(self, packet, now, record):
        self.packets += 1
        self.bytes += len(packet)
        if len(packet) >= 12:
            seq = int.from_bytes(packet[2:4], "big")
            if self.last_seq is not None:
                self.lost += (seq - self.last_seq - 1) & 0xFFFF
            self.last_seq = seq
        if record and len(packet) >= 12 and (packet[0] >> 6) == 2:
            self.arrivals.append((now, int.from_bytes(packet[4:8], "big")))

    def _read_tcp(self, record):
        try:
            data = self.sock.recv(262144)
        except BlockingIOError:
            return
        now = time.monotonic_ns()
        if not data:
            raise RtspError("connection closed by the server")
        self.buf += data
        view = self.buf
        pos = 0
        while len(view) - pos >= 4:
            if view[pos] != 0x24:
                end = view.find(b"\r\n\r\n", pos)   # an RTSP message (a late reply)
                if end < 0:
                    break
                match = re.search(rb"content-length:\s*(\d+)", bytes(view[pos:end]), re.I)
                total = end + 4 + (int(match.group(1)) if match else 0)
                if total > len(view):
                    break
                pos = total
                continue
            size = int.from_bytes(view[pos + 2:pos + 4], "big")
            if len(view) - pos < 4 + size:
                break
            if view[pos + 1] == self.video_channel:
                self._note(bytes(view[pos + 4:pos + 4 + size]), now, record)
            else:
                self.bytes += size
            pos += 4 + size
        del self.buf[:pos]

    def _read_udp(self, sock, video, record):
        while True:
            try:
                packet = sock.recv(65536)
            except BlockingIOError:
                return
            now = time.monotonic_ns()
            if video:
                self._note(packet, now, record)
            else:
                self.bytes += len(packet)

    def _drain_control(self, record):
        try:
            if not self.sock.recv(65536):
                raise RtspError("connection closed by the server")
        except BlockingIOError:
            pass
