#!/usr/bin/env bash
# The Windows program under Wine and an X server, driven by clicks and keys
# (xdotool): Wine's COM1 is the virtual reader's pseudo-terminal, and our
# rfdll.dll lies beside the program. Run under xvfb-run.
# Then rfdll.dll alone against each of the virtual reader's faults.
# And the window with a reader library that throws or faults.
# Usage: e2e.sh WINE64 RFEMU RWRF_EXE RFDLL_DLL PREINSTALLER_EXE FORMSTATE_EXE RFDLLCHECK_EXE FAULTY_DLL WINEPREFIX
set -uo pipefail
source "$(dirname "$0")/../check.sh"
source "$(dirname "$0")/formchecks.sh"
wine=$1 rfemu=$2 rwrf=$3 rfdll=$4 preinstaller=$5 formstate=$6 rfdllcheck=$7 faulty=$8
export WINEPREFIX=$9 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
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
no_box() { shows box ""; }

# The program in a folder with a space in its name, as an operator unpacks it.
folder="$work/my tools"
mkdir -p "$folder"
cp "$rwrf" "$folder/rwrf.exe"
cp "$rfdll" "$folder/rfdll.dll"
cp "$preinstaller" "$folder/PreInstaller.exe"
cp "$formstate" "$folder/formstate.exe"
cp "$rfdllcheck" "$folder/rfdllcheck.exe"

"$rfemu" --link "$work/port" > "$work/reader.log" &
pids+=($!)
eventually 5 test -e "$work/port" || { echo "no virtual reader"; exit 1; }
# Wine's COM1 is the virtual reader (Wine makes dosdevices/com1 from this).
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$work/port" /f >/dev/null 2>&1
"$(dirname "$wine")/wineserver" -w >/dev/null 2>&1

start() {  # start [FOLDER]
    "$wine" "${1:-$folder}/rwrf.exe" 2>>"$work/wine.log" &
    program=$!
    pids+=($program)
    window=$(timeout 120 xdotool search --sync --onlyvisible --name '^Form1$' | head -1)
    [[ -n $window ]]
}
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
key() { xdotool windowfocus --sync "$window" key "$1"; }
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
check "at start EXIT, with the focus, has the default look" shows default EXIT
# The taskbar shows the program's file name, the title bar Form1: the form
# is owned by the application's window, which has the taskbar button.
check "the taskbar shows rwrf, not Form1" shows taskbar rwrf
check "the form is owned by the application's window" shows owner rwrf
check "at start only four buttons are enabled" shows enabled "EXIT,Disconnect Reader,Connet Reader,Setup Driver"
check "start-up leaves the reader alone" bash -c '! grep -q identify "$1"' _ "$work/reader.log"

click 390 115  # Connet Reader
check "connect shows Open com1 OK" eventually 10 shows label "Open com1 OK"
check "the reader was asked who it is" logged identify
click 390 207  # Power ON
check "power on shows  Power ON OK " eventually 10 shows label " Power ON OK "
check "the reader powered on and beeped" eventually 5 bash -c 'grep -qxF "power on" "$1" && grep -qxF beep "$1"' _ "$work/reader.log"
# The default look follows the focus from button to button, by keys or clicks.
key Tab
key shift+Tab
check "Tab and back to Power ON: the default look is on it" eventually 5 shows default "Power ON"
click 390 161  # Beeper
check "a click on Beeper: the default look goes with the focus" eventually 5 shows default Beeper
check "the reader beeped again" eventually 5 bash -c '[[ $(grep -cxF beep "$1") -ge 2 ]]' _ "$work/reader.log"
click 392 36  # Setup Driver
check "Setup Driver ran PreInstaller.exe beside the program" eventually 30 test -e "$folder/ran.txt"
# The installer's window takes the foreground; once it is closed and the
# form is active again, the focus is back where it was.
installer=$(timeout 30 xdotool search --sync --onlyvisible --name '^PreInstaller$' | head -1)
check "the installer shows its window" test -n "$installer"
check "the form lost the focus to it" eventually 10 shows focus ""
check "the installer's window closes" "$wine" "$folder/formstate.exe" close PreInstaller
check "and is gone" eventually 10 bash -c '! xdotool search --onlyvisible --name "^PreInstaller\$"'
click 100 100  # on the label, which takes no focus: the operator comes back to the form
check "back on the form, the focus is on Setup Driver again" eventually 5 shows focus "Setup Driver"
click 390 347  # EXIT
check "EXIT ends the program with code 0" ended_with 0 20
check "the reader saw the connection closed" eventually 5 logged "port closed"

# Enter right after start clicks EXIT, which has the focus; Esc does nothing.
: > "$work/reader.log"
check "program starts again" start
# Tab and the arrows move along the tab order, over the enabled buttons only.
key Tab
check "Tab moves from EXIT to Disconnect Reader" eventually 5 shows focus "Disconnect Reader"
key Down
check "Down moves on to Connet Reader" eventually 5 shows focus "Connet Reader"
key shift+Tab
check "Shift+Tab moves back to Disconnect Reader" eventually 5 shows focus "Disconnect Reader"
key Up
check "Up moves back to EXIT" eventually 5 shows focus EXIT
# Minimised from the title bar, the form goes with the application's
# window; restored from the taskbar, it comes back with the focus as it was.
check "minimising the form" "$wine" "$folder/formstate.exe" minimise
check "hides it, the application's window down to its taskbar button" eventually 10 shows minimised yes
check "restoring the application's window, as its taskbar button does" "$wine" "$folder/formstate.exe" restore
check "brings the form back" eventually 10 shows minimised no
click 100 100  # on the label: a taskbar's click would activate it, formstate cannot
check "with the focus on EXIT again" eventually 5 shows focus EXIT
key Escape
check "Esc does nothing" bash -c 'sleep 1; kill -0 "$1"' _ "$program"
key Return
check "Enter at start ends the program with code 0" ended_with 0 20

# rfdll.dll against each fault: a new virtual reader behind the same link,
# so that Wine's COM1 reaches it.
kill "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
faulty() {  # faulty EXPECTED ARGS...: rfdllcheck's output holds EXPECTED
    local expected=$1; shift
    "$rfemu" --link "$work/port" "$@" > "$work/fault.log" &
    local reader=$!
    eventually 5 test -e "$work/port"
    local out
    out=$(RFDLL_PORTS=COM1 "$wine" "$folder/rfdllcheck.exe" 2>/dev/null | tr -d '\r' | tr '\n' ' ')
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    eventually 5 bash -c '! test -e "$1"' _ "$work/port"
    [[ $out == *"$expected"* ]] || { echo "  got: $out"; return 1; }
}
check "a reader that confirms: every result 0" faulty "open=1 port=0 on=0 " 
check "a confirmed beep and a safe second close" faulty "beep=0 close=0 again=-3"
check "no reply: timeout" faulty "on=-1 " --silent --faults-after 1
check "garbage: bad reply" faulty "on=-5 " --garbage --faults-after 1
check "bad CRC: bad reply" faulty "on=-5 " --bad-crc --faults-after 1
check "reply past the deadline: timeout" faulty "on=-1 " --delay 400 --faults-after 1
check "refusal: refused" faulty "on=-4 " --refuse
check "unplugged: I/O error" faulty "on=-2 " --hangup-after 1
check "no reader: no connection" faulty "open=-7 " --silent

# A reader library that throws, or faults as one built with another
# compiler does: the box shows what happened, Enter closes it, and the
# program runs on as before the click.
faulty_lib="$work/faulty library"
mkdir -p "$faulty_lib"
cp "$rwrf" "$faulty_lib/rwrf.exe"
cp "$faulty" "$faulty_lib/rfdll.dll"
expected_box() {
    case $1 in
    throw) echo 'reader library fault' ;;
    access) echo "Access violation at address * in module 'rfdll.dll'. Write of address 0000000000000000." ;;
    raise) echo "Exception 0EEDFADE at address * Raised during turn_on of 'rfdll.dll'." ;;
    msvc) echo "MSVC C++ exception (E06D7363) at address * Raised during turn_on of 'rfdll.dll'." ;;
    esac
}
for fault in throw access raise msvc; do
    export RFTEST_FAULT=$fault
    check "$fault: program starts with the faulty library" start "$faulty_lib"
    click 390 115  # Connet Reader
    check "$fault: its connect works" eventually 10 shows label "Open com1 OK"
    click 390 207  # Power ON: throws or faults
    check "$fault: the box shows $(expected_box $fault)" eventually 10 box_like "$(expected_box $fault)"
    press_in_box Return
    check "$fault: Enter closes the box" eventually 10 no_box
    check "$fault: the focus is back on Power ON" eventually 5 shows focus "Power ON"
    check "$fault: the label is as it was" shows label "Open com1 OK"
    check "$fault: the buttons are as they were" \
        shows enabled "Power ON,Power OFF,EXIT,Beeper,Disconnect Reader,Connet Reader,Setup Driver"
    click 390 254  # Power OFF: confirmed only for the handle of the connect
    check "$fault: a later call works, with the same handle" eventually 10 shows label " Power OFF OK "
    click 390 347  # EXIT
    check "$fault: EXIT still ends the program with code 0" ended_with 0 20
done
unset RFTEST_FAULT

finish
