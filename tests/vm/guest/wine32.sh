# The real target: the 32-bit program under the guest's 32-bit Wine. First
# with our own 32-bit rfdll.dll, against the reader behind the USB-serial
# adapter, which Wine sees as COM1; then with a reader library that raises
# structured exceptions in auto_open and in turn_on.
[ -n "$BASH_VERSION" ] || exec bash "$0" "$@"
source "$(dirname "$0")/formchecks.sh"
failed=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then echo "@@ ok: $what"; else echo "@@ fail: $what"; failed=1; fi
}
eventually() {  # eventually SECONDS COMMAND...
    local until=$((SECONDS + $1)); shift
    until "$@"; do
        ((SECONDS < until)) || return 1
        sleep 0.5
    done
}
reader_logged() { echo "@@ reader-logged $1"; }
state() { wine /tmp/ours/formstate.exe 2>/dev/null | tr -d '\r'; }
form() { window=$(xdotool search --onlyvisible --name '^Form1$' 2>/dev/null | head -1); [[ -n $window ]]; }
start() {  # start FOLDER
    wine "$1/rwrf.exe" 2>>/tmp/wine.log &
    program=$!
    eventually 300 form
}
focus_left() { ! shows focus "$1" >/dev/null; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; }
key() { xdotool windowfocus --sync "$window" key "$1"; }
ended_with() {  # ended_with CODE SECONDS
    local until=$((SECONDS + $2))
    while kill -0 "$program" 2>/dev/null; do
        ((SECONDS < until)) || return 1
        sleep 0.5
    done
    wait "$program"
    [[ $? -eq $1 ]]
}

Xvfb :1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null &
export DISPLAY=:1
eventually 120 xdotool getdisplaygeometry >/dev/null || { echo "@@ fail: no X server"; exit 1; }
eventually 120 test -e /dev/ttyUSB0 || { echo "@@ fail: no /dev/ttyUSB0"; exit 1; }
# COM1 is the adapter. Wine also gives it a number of its own after the
# built-in ports (COM6 here), and two opens of one line share its replies,
# so the library is told to try COM1 only.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d /dev/ttyUSB0 /f >/dev/null 2>&1
wineserver -w
export RFDLL_PORTS=COM1
for folder in ours faulty; do
    mkdir -p "/tmp/$folder"
    cp /t/rwrf.exe /t/formstate.exe "/tmp/$folder/"
done
cp /t/rfdll.dll /tmp/ours/
cp /t/faulty/rfdll.dll /tmp/faulty/

check "the program starts and shows Form1" start /tmp/ours
click 390 115  # Connet Reader
check "connect shows Open com1 OK" eventually 120 shows label "Open com1 OK"
reader_logged identify
click 390 207  # Power ON
check "power on shows  Power ON OK " eventually 120 shows label " Power ON OK "
reader_logged "power on"
click 390 254  # Power OFF
check "power off shows  Power OFF OK " eventually 120 shows label " Power OFF OK "
reader_logged "power off"
click 390 161  # Beeper
check "a click on Beeper takes the focus" eventually 120 shows focus Beeper
check "Beeper leaves the label as it was" shows label " Power OFF OK "
click 390 347  # EXIT
check "EXIT ends the program with code 0" ended_with 0 120

for at in auto_open turn_on; do
    for fault in access raise; do
        export RFTEST_FAULT=$fault RFTEST_FAULT_AT=$at
        case $fault in
        access) box="Access violation at address * in module 'rfdll.dll'. Write of address 00000000." ;;
        raise) box="Exception 0EEDFADE at address * Raised during $at of 'rfdll.dll'." ;;
        esac
        check "$fault in $at: the program starts" start /tmp/faulty
        click 390 115  # Connet Reader
        if [[ $at == turn_on ]]; then
            check "$fault in $at: connect works" eventually 120 shows label "Open com1 OK"
            click 390 207  # Power ON
        fi
        check "$fault in $at: the box shows $box" eventually 120 box_like "$box"
        press_in_box Return
        check "$fault in $at: Enter closes the box" eventually 120 shows box ""
        check "$fault in $at: the program runs on" kill -0 "$program"
        button=$([[ $at == turn_on ]] && echo "Power ON" || echo "Connet Reader")
        check "$fault in $at: the focus is back on $button" eventually 120 shows focus "$button"
        key shift+Tab
        check "$fault in $at: the keyboard moves the focus on" eventually 120 focus_left "$button"
        click 390 347  # EXIT
        check "$fault in $at: EXIT ends the program with code 0" ended_with 0 120
    done
done
exit $failed
