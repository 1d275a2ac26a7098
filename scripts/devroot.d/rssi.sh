#!/bin/bash
# The Wi-Fi driver's signal file: name:value lines, signal level in dBm first.
set -euo pipefail
f="$ROOT/proc/net/rtl8188fu/wlan0/rx_signal"
mkdir -p "$(dirname "$f")"
[ -f "$f" ] || printf 'rssi:-52\nsignal_strength:76\nsignal_qual:100\n' > "$f"
