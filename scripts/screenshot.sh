#!/usr/bin/env bash
# Takes docs/screenshot.png: the program under a virtual X server against the
# virtual reader, after Connet Reader and Power ON.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
command -v import >/dev/null || {
    sudo=(); [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends imagemagick
}
scripts/build.sh build
out=${1:-docs/screenshot.png}
exec xvfb-run -a -s "-screen 0 1024x600x24 -noreset" bash -c '
    set -euo pipefail
    coproc READER { exec build/bin/rfemu; }
    trap "kill $READER_PID" EXIT
    read -r port <&"${READER[0]}"
    RFDLL_PORTS=$port build/bin/rwrf & program=$!
    win=$(xdotool search --sync --onlyvisible --name "^Form1$" | head -1)
    sleep 0.5
    xdotool mousemove --window "$win" 390 115 click 1   # Connet Reader
    sleep 0.3
    xdotool mousemove --window "$win" 390 207 click 1   # Power ON
    sleep 0.5
    import -window root -crop 511x451+359+110 "$0"
    xdotool mousemove --window "$win" 390 347 click 1   # EXIT
    wait "$program"
' "$out"
