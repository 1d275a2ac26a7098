"""The records the kit's peers write (JSON lines), read while the peers still write them:
a line is taken in only once it is complete.

    json_lines(path)                  # every complete line of a peer's record, parsed

What passed between the camera and the kit's websocket peer (tests/kit/ws_peer.py
--record FILE), read as the record grows:

    record = WsRecord(path)
    record.read()                     # takes in the lines written since the last read
    record.accepted                   # numbers of the upgraded connections, in order
    record.frames                     # (connection, message) of each text frame the camera sent
    record.sent                       # (connection, text) of each frame the peer sent
"""
import json


def complete(data):
    """The complete lines of `data` (bytes), and how many bytes they take."""
    end = data.rfind(b"\n") + 1
    return [line for line in data[:end].splitlines() if line.strip()], end


def json_lines(path):
    """Every complete line of a JSON-lines record, parsed; [] while the file is missing."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in complete(data)[0]]


class WsRecord:
    def __init__(self, path, sent_chars=200):
        """`sent_chars`: how much of each frame the peer sent is kept (floods and large
        uuids make those most of the record); 0 keeps none of them."""
        self.path = path
        self.sent_chars = sent_chars
        self.offset = 0
        self.accepted = []
        self.frames = []
        self.sent = []

    def read(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self
        lines, taken = complete(data)
        self.offset += taken
        for line in lines:
            if not self.sent_chars and line.startswith(b'{"event": "sent"'):
                continue
            entry = json.loads(line)
            event = entry.get("event")
            if event == "handshake" and entry.get("status") == 101:
                self.accepted.append(entry["conn"])
            elif event == "frame" and "text" in entry:
                self.frames.append((entry["conn"], json.loads(entry["text"])))
            elif event == "sent" and self.sent_chars:
                self.sent.append((entry["conn"], entry["text"][:self.sent_chars]))
        return self

    def answers(self, match):
        """(connection, message) of each answer the camera sent whose uuid `match` accepts."""
        self.read()
        return [(c, m) for c, m in self.frames if m.get("type") == "response" and match(str(m.get("uuid", "")))]
