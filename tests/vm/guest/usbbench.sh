# The USB NFC readers' benchmark (bench/guest_usbnfc.c), not one of the
# tests: bench/usbnfc.sh runs it and prints its rows. Two readers of each
# kind, so that the field's floor (the same libnfc calls made in-process)
# has a reader of the same kind beside the library's; each connect with its
# reader alone on the bus. No USB-serial adapter: auto_open tries the
# serial ports it finds by default, as a user's would, and then lists the
# USB readers (a list of ports in RFDLL_PORTS would leave them out).
#@serial none
#@usb acr acr122 --card 04A1B2C3 --serial ACR0001
#@usb acr2 acr122 --serial ACR0002
#@usb stick pn533 --serial STK0001
#@usb stick2 pn533 --serial STK0002
. /scenarios/lib.sh
unset RFDLL_PORTS
export LIBNFC_LOG_LEVEL=0
export RFBENCH_MACHINE="QEMU TCG (no KVM), xHCI, the readers played over usb-redir"
bridge=$(ls /usr/lib/*/rfreader/rfnfcbridge)
field=${RFBENCH_FIELD_ROUNDS:-200} connect=${RFBENCH_CONNECT_ROUNDS:-15}
count() {  # count VID PID: how many such devices are on the bus
    n=0
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/idVendor" 2>/dev/null):$(cat "$d/idProduct" 2>/dev/null)" = "$1:$2" ] && n=$((n + 1))
    done
    echo $n
}
until_count() {  # until_count VID PID N: waits until there are N of them
    n=0
    until [ "$(count "$1" "$2")" -eq "$3" ]; do
        n=$((n + 1))
        [ $n -lt 1200 ] || { echo "@@ fail: not $3 of $1:$2 on the bus"; exit 1; }
        sleep 0.1
    done
}
bench() {  # bench ARGS...: one run, its rows on the console; where it fails, a connect with the trace on
    usbnfcbench "$@" && return
    echo "@@ fail: usbnfcbench $*"
    failed=1
    : >/tmp/trace
    RFDLL_TRACE=/tmp/trace calls open close
    cat /tmp/trace
}
until_count 072f 2200 2
until_count 04e6 5591 2
# The serial ports that auto_open tries here by default: the console's.
: >/tmp/out
: >/tmp/trace
RFDLL_TRACE=/tmp/trace calls open close
serial=/dev/ttyS0
grep -q "trying 1 port(s)" /tmp/trace && grep -q " $serial " /tmp/trace ||
    { cat /tmp/trace; echo "@@ fail: auto_open tries other serial ports than $serial"; failed=1; }
export RFDLL_TIMEOUT_MS=500    # the ACR122U's open needs more than 200 ms here (README)
bench field "$field"
echo "@@ usb-unplug acr"
echo "@@ usb-unplug acr2"
until_count 072f 2200 0
export RFDLL_TIMEOUT_MS=200
bench field "$field"
echo "@@ usb-unplug stick2"
until_count 04e6 5591 1
# The stick that the library has opened and closed above: does libnfc list it again?
: >/tmp/trace
RFDLL_TRACE=/tmp/trace calls open close
cat /tmp/trace
# The connects with a reader plugged in afresh, at 500 ms: at 200 the
# stick's listing here can outlast auto_open's bound (600 ms), and one such
# connect fails the whole run. One at 200, with its trace, shows what it does.
echo "@@ usb-unplug stick"
until_count 04e6 5591 0
echo "@@ usb-replug stick --serial STK0001"
until_count 04e6 5591 1
: >/tmp/trace
RFDLL_TRACE=/tmp/trace calls open close
cat /tmp/trace
export RFDLL_TIMEOUT_MS=500
bench connect "$connect" "$bridge" "$serial"
echo "@@ usb-replug acr --card 04A1B2C3 --serial ACR0001"
echo "@@ usb-unplug stick"
until_count 072f 2200 1
until_count 04e6 5591 0
bench connect "$connect" "$bridge" "$serial"
exit $failed
