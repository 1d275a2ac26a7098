#!/bin/bash
# Whole-daemon figures (bench/daemon/figures.py): start-up and set-up times, RSS and
# CPU idle and with 4 RTSP clients, main-loop tick lateness, a flood, unanswered
# requests, SIGTERM to exit.
# usage: bench/daemon/run.sh [BUILD_DIR] [--runs N] [--soak | --channel]
#   --soak  adds the 10-minute soak (stream on/off, channel drops, clips); its exit
#           status is 1 when RSS or descriptors grew past their bounds.
#   --channel  only the 1,100 unanswered requests with 30 KB uuids (RSS growth, the
#           latency of a getStatus answer after them): about 3 minutes.
# About 6 minutes without the soak; needs root (the kit's sandbox), the built orvanto
# and strace. Not run by CTest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=$top/build
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
build=$(cd "$build" && pwd)
[ -x "$build/src/main/orvanto" ] || { echo "build orvanto first ($build/src/main/orvanto)" >&2; exit 2; }
command -v strace >/dev/null || { echo "needs strace (scripts/install-deps)" >&2; exit 2; }
[ -f "$build/devroot/vendor/sounds/welcome.wav" ] || "$top/scripts/fill-devroot" "$build" >/dev/null
exec "$top/tests/kit/sandbox" --build "$build" -- "$top/tests/daemon/private-devroot" "$build" -- \
    /usr/bin/python3 "$here/figures.py" --build "$build" "$@"
