#!/usr/bin/env bash
# The Windows program under Wine and an X server, driven by clicks and keys
# (xdotool): Wine's COM1 is the virtual reader's pseudo-terminal, and our
# rfdll.dll lies beside the program. Run under xvfb-run.
# Usage: e2e.sh WINE64 RFEMU RWRF_EXE RFDLL_DLL PREINSTALLER_EXE FORMSTATE_EXE WINEPREFIX
set -uo pipefail
wine=$1 rfemu=$2 rwrf=$3 rfdll=$4 preinstaller=$5 formstate=$6
export WINEPREFIX=$7 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
failures=0 passed=0
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; passed=$((passed + 1))
    else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
# eventually SECONDS COMMAND...: runs COMMAND until it succeeds, for a while.
eventually() {
    local until=$((SECONDS + $1)); shift
    until "$@"; do
        ((SECONDS < until)) || return 1
        sleep 0.1
    done
}
logged() { grep -qxF "$1" "$work/reader.log"; }
state() { "$wine" "$folder/formstate.exe" 2>/dev/null | tr -d '\r'; }
shows() { [[ $(state | grep "^$1=") == "$1=[$2]" ]]; }

# The program in a folder with a space in its name, as an operator unpacks it.
folder="$work/my tools"
mkdir -p "$folder"
cp "$rwrf" "$folder/rwrf.exe"
cp "$rfdll" "$folder/rfdll.dll"
cp "$preinstaller" "$folder/PreInstaller.exe"
cp "$formstate" "$folder/formstate.exe"

"$rfemu" --link "$work/port" > "$work/reader.log" &
pids+=($!)
eventually 5 test -e "$work/port" || { echo "no virtual reader"; exit 1; }
# Wine's COM1 is the virtual reader (Wine makes dosdevices/com1 from this).
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$work/port" /f >/dev/null 2>&1
"$(dirname "$wine")/wineserver" -w >/dev/null 2>&1

start() {
    "$wine" "$folder/rwrf.exe" &
    program=$!
    pids+=($program)
    window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Form1$' | head -1)
    [[ -n $window ]]
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
ended_with() {  # ended_with CODE SECONDS: the program ended within SECONDS with CODE
    local until=$(($SECONDS + $2))
    while kill -0 "$program" 2>/dev/null; do
        ((SECONDS < until)) || return 1
        sleep 0.1
    done
    wait "$program"
    [[ $? -eq $1 ]]
}

check "program starts and shows Form1" start
check "at start the label is blank" shows label "$(printf '%90s' '')"
check "at start EXIT has the focus" shows focus EXIT
check "at start only four buttons are enabled" shows enabled "EXIT,Disconnect Reader,Connet Reader,Setup Driver"
check "start-up leaves the reader alone" bash -c '! grep -q identify "$1"' _ "$work/reader.log"

click 390 115  # Connet Reader
check "connect shows Open com1 OK" eventually 10 shows label "Open com1 OK"
check "the reader was asked who it is" logged identify
click 390 207  # Power ON
check "power on shows  Power ON OK " eventually 10 shows label " Power ON OK "
check "the reader powered on and beeped" eventually 5 bash -c 'grep -qxF "power on" "$1" && grep -qxF beep "$1"' _ "$work/reader.log"
click 392 36  # Setup Driver
check "Setup Driver ran PreInstaller.exe beside the program" eventually 30 test -e "$folder/ran.txt"
click 390 347  # EXIT
check "EXIT ends the program with code 0" ended_with 0 20
check "the reader saw the connection closed" eventually 5 logged "port closed"

# Enter right after start clicks EXIT, which has the focus; Esc does nothing.
: > "$work/reader.log"
check "program starts again" start
xdotool windowfocus --sync "$window" key Escape
check "Esc does nothing" bash -c 'sleep 1; kill -0 "$1"' _ "$program"
xdotool windowfocus --sync "$window" key Return
check "Enter at start ends the program with code 0" ended_with 0 20

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
