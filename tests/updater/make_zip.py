#!/usr/bin/python3
"""Writes zip archives that the zip tool refuses to make: names that climb out of
their folder, absolute names, symbolic links, streamed entries with data
descriptors, and local headers that disagree with the central directory.

usage: make_zip.py OUT SPEC_JSON
SPEC: {"entries": [{"name": "a", "data": "text", "symlink": "target", "mode": 420}],
       "stream": false, "local_name": {"index": 0, "name": "same-length name"}}
"""
import io
import json
import stat
import sys
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        self.sink.write(b)
        return len(b)


def main():
    out, spec = sys.argv[1], json.loads(sys.argv[2])
    with open(out, "wb") as f:
        target = Unseekable(f) if spec.get("stream") else f
        with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
            for e in spec["entries"]:
                info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
                info.create_system = 3
                info.compress_type = zipfile.ZIP_DEFLATED
                if "symlink" in e:
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, e["symlink"])
                else:
                    info.external_attr = (stat.S_IFREG | e.get("mode", 0o644)) << 16
                    z.writestr(info, e.get("data", ""))
            offsets = [i.header_offset for i in z.infolist()]
    patch = spec.get("local_name")
    if patch:
        with open(out, "r+b") as f:
            f.seek(offsets[patch["index"]] + 30)
            f.write(patch["name"].encode())


main()
