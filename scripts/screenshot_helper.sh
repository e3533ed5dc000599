#!/usr/bin/env bash
# Takes docs/setuphelper.png: the setup helper under a virtual X server, run
# as the user nobody (who is not in dialout), over three ports the virtual
# reader plays: one not there, one silent, one that belongs to the group
# dialout, and one with a reader, which is selected. Needs root (for nobody
# and the port's group).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh build
out=$(realpath -m "${1:-docs/setuphelper.png}")
exec xvfb-run -a -s "-screen 0 1024x600x24 -noreset -ac" bash -c '
    set -euo pipefail
    openbox & wm=$!
    coproc SILENT { exec build/bin/rfemu --silent; }
    coproc DENIED { exec build/bin/rfemu; }
    coproc READER { exec build/bin/rfemu; }
    trap "kill $SILENT_PID $DENIED_PID $READER_PID $wm" EXIT
    read -r silent <&"${SILENT[0]}"
    read -r denied <&"${DENIED[0]}"
    read -r reader <&"${READER[0]}"
    chmod 0666 "$silent" "$reader"
    chown root:dialout "$denied" && chmod 0660 "$denied"
    home=$(mktemp -d) && chmod 0755 "$home" && chown nobody "$home"
    setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        RFDLL_PORTS="/dev/ttyUSB0:$silent:$denied:$reader" build/bin/PreInstaller.exe & helper=$!
    win=$(xdotool search --sync --onlyvisible --name "^Reader port setup$" | head -1)
    sleep 1.5
    import -window "$win" -frame "$0"
    kill $helper
    wait $helper || true
    rm -rf "$home"
' "$out"
