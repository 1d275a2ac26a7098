#!/bin/bash
# Fan-out benchmark of the RTSP server against GStreamer's rtsp-server and the bare sender
# (the floor) on the same fixtures: the camera's main channel (1920x1080 20 fps H.265 of
# about 2.4 Mbit/s, closed GOP of 20, + 8 kHz A-law) and a small 640x360 25 fps one.
# Usage: bench/rtsp_fanout/run.sh [BUILD_DIR] [1080p|small|all]
#   (needs the rtsp_fileserver and rtsp_bare_sender targets built)
# Takes about ten minutes for both fixtures; prints tables, asserts nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
which=${2:-all}
fileserver="$build/tools/rtsp_fileserver/rtsp_fileserver"
floor="$build/bench/rtsp_fanout/rtsp_bare_sender"
for p in "$fileserver" "$floor"; do
    [ -x "$p" ] || { echo "build the rtsp_fileserver and rtsp_bare_sender targets first ($p)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/rtsp_fanout.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Long enough that GStreamer, which plays the file once per set of clients, never reaches its end.
seconds=20

audio() {
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "sine=frequency=1000:sample_rate=8000" \
        -t "$seconds" -c:a pcm_alaw -ar 8000 -ac 1 -f alaw "$1/audio.alaw"
}

mkv() {  # the same streams in Matroska for GStreamer
    ffmpeg -hide_banner -loglevel error -nostdin -y -fflags +genpts -f hevc -framerate "$2" -i "$1/video.h265" \
        -f alaw -ar 8000 -ac 1 -i "$1/audio.alaw" -map 0:v -map 1:a -c copy "$1/fixture.mkv"
}

bench() {  # dir fps note [fanout.py options...]
    local dir=$1 fps=$2 note=$3
    shift 3
    /usr/bin/python3 "$here/fanout.py" --fileserver "$fileserver" --floor "$floor" --fps "$fps" \
        --video "$dir/video.h265" --audio "$dir/audio.alaw" --mkv "$dir/fixture.mkv" --fixture-note "$note" "$@"
}

if [ "$which" = all ] || [ "$which" = 1080p ]; then
    # The main channel: 1080p20 at about 2.4 Mbit/s. Moving noise keeps the rate up as a
    # real scene does; a test pattern alone would shrink to a fraction of it.
    d="$work/1080p"
    mkdir -p "$d"
    ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc2=size=1920x1080:rate=20" -t "$seconds" \
        -vf "noise=alls=6:allf=t" -c:v libx265 -preset ultrafast \
        -x265-params "log-level=error:bitrate=2400:vbv-maxrate=2600:vbv-bufsize=2400:keyint=20:min-keyint=20:no-open-gop=1:bframes=0:repeat-headers=1" \
        -pix_fmt yuv420p -f hevc "$d/video.h265"
    audio "$d"
    mkv "$d" 20
    kbit=$(( $(stat -c %s "$d/video.h265") * 8 / seconds / 1000 ))
    bench "$d" 20 "1920x1080 20 fps closed-GOP (20) x265 Annex-B, ${kbit} kbit/s, + 8 kHz A-law, ${seconds} s" \
        --stall-seconds 0
    echo
fi
if [ "$which" = all ] || [ "$which" = small ]; then
    d="$work/small"
    "$fileserver" --make-fixtures "$d" --fps 25 --size 640x360 --seconds "$seconds"
    mkv "$d" 25
    bench "$d" 25 "640x360 25 fps closed-GOP x265 Annex-B + 8 kHz A-law, ${seconds} s"
fi
