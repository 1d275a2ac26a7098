#!/bin/bash
# Peak RSS of the updater while downloading 1 MiB and 20 MiB bundles (inside the test sandbox,
# where the HTTPS test peer is trusted). Usage: bench/updater/download-rss.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
exec "$top/tests/kit/sandbox" --build "$build" -- "$build/bench/updater/updater_download_rss"
