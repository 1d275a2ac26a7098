#!/bin/bash
# Fan-out benchmark of the RTSP server against GStreamer's rtsp-server on the same fixture.
# Usage: bench/rtsp_fanout/run.sh [BUILD_DIR]     (needs the rtsp_fileserver target built)
# Takes about two and a half minutes; prints a table, asserts nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
fileserver="$build/tools/rtsp_fileserver/rtsp_fileserver"
[ -x "$fileserver" ] || { echo "build the rtsp_fileserver target first ($fileserver)" >&2; exit 2; }

work=$(mktemp -d /tmp/rtsp_fanout.XXXXXX)
trap 'rm -rf "$work"' EXIT
fps=25 size=640x360 seconds=20
# Long enough that GStreamer, which plays the file once per set of clients, never reaches its end.
"$fileserver" --make-fixtures "$work" --fps "$fps" --size "$size" --seconds "$seconds"
ffmpeg -hide_banner -loglevel error -nostdin -y -fflags +genpts -f hevc -framerate "$fps" -i "$work/video.h265" \
    -f alaw -ar 8000 -ac 1 -i "$work/audio.alaw" -map 0:v -map 1:a -c copy "$work/fixture.mkv"

/usr/bin/python3 "$here/fanout.py" --fileserver "$fileserver" --video "$work/video.h265" --audio "$work/audio.alaw" \
    --mkv "$work/fixture.mkv" \
    --fixture-note "fixture: ${size} ${fps} fps closed-GOP x265 Annex-B + 8 kHz A-law, ${seconds} s (.mkv of the same streams for GStreamer)"
