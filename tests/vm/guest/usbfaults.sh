# Every bound holds over USB with a faulty chip behind each face: the chip
# silent, trickling its bytes, answering with the error frame, or answering
# PowerDown with a status of its own; from the first request (auto_open then
# fails, within its bound) or from the first after the open (each call then
# fails, within its own). A call's bound is T + 50 ms, auto_open's
# 2 x (T + 50) + 100 ms; nothing is left running after closecomm.
#@serial none
#@usb stick pn533
#@usb acr acr122 --serial ACR0001
. /scenarios/lib.sh
calls "usbthere 072f:2200" "usbthere 04e6:5591" "say usb-unplug acr" "usbgone 072f:2200"
nfc-list >/dev/null 2>&1 # the guest's first load of libnfc and libusb, outside the bounds
export RFDLL_TRACE=/tmp/trace
# within CALL BOUND_MS WHAT: the last line of CALL took at most BOUND_MS.
within() {
    took=$(grep "^$1 " /tmp/out | tail -n 1 | sed -n 's/.*(\([0-9]*\) ms)$/\1/p')
    if [ -n "$took" ] && [ "$took" -le "$2" ]; then
        echo "@@ ok: $3: $1 within $2 ms ($took ms)"
    else
        echo "@@ fail: $3: $1 within $2 ms (${took:-no} ms)"
        failed=1
    fi
}
# Each row: the reader, T, what auto_open gives (ok: a handle; no: a
# failure; any: either, only the bounds count), what turn_on gives (a
# regex), and rfemu's options. The rows with no fault at T = 200 (the
# default) and T = 1 (the smallest) check the bounds of a working reader
# whose open may not fit in them (the ACR122U's at T = 200 on this emulated
# machine; both at T = 1, whose bound of 202 ms is shorter than the listing
# and the open). The stick's
# open takes 3 of the chip's requests (two firmware queries and
# SetParameters), the ACR122U's 2; the ACR122U at T = 500, as its open does
# not fit at the default on this emulated machine.
previous=stick
while read -r reader T opened on options; do
    [ -z "$reader" ] && continue
    id=$([ "$reader" = acr ] && echo 072f:2200 || echo 04e6:5591)
    extra=$([ "$reader" = acr ] && echo "--serial ACR0001" || echo "")
    row="$reader, T=$T, $options"
    export RFDLL_TIMEOUT_MS=$T
    : >/tmp/out
    : >/tmp/trace
    calls "say usb-unplug $previous" "usbgone $([ "$previous" = acr ] && echo 072f:2200 || echo 04e6:5591)" \
        "say usb-replug $reader $options $extra" "usbthere $id" open on off close bridges
    previous=$reader
    within auto_open $((2 * (T + 50) + 100)) "$row"
    for call in turn_on turn_off closecomm; do within $call $((T + 50)) "$row"; done
    if [ "$opened" = ok ]; then
        want '^auto_open -> [1-9][0-9]* ' "$row: auto_open opens it"
        want "^turn_on -> $on " "$row: turn_on gives $on"
    elif [ "$opened" = no ]; then
        want '^auto_open -> -[0-9]+ ' "$row: auto_open fails"
    fi
    # A bridge killed inside a USB transfer that the kernel does not cut
    # short ends when the transfer does, after the call has returned: looked
    # for until then (within 10 s).
    tries=0
    while ! grep -q '^bridges 0$' /tmp/out && [ $tries -lt 50 ]; do
        sleep 0.2
        tries=$((tries + 1))
        calls bridges >/dev/null
    done
    want '^bridges 0$' "$row: nothing left running"
    grep -v 'auto_open libnfc: \|[0-9] libnfc: ' /tmp/trace
done <<'ROWS'
stick 200 no  x  --silent
stick 200 no  x  --error-frame
stick 200 no  x  --trickle=40
stick 200 ok  -1 --silent --faults-after=3
stick 200 ok  -(1|5) --trickle=40 --faults-after=3
stick 200 ok  -(4|5) --error-frame --faults-after=3
stick 200 ok  0  --powerdown-status=1
stick 1   any x
acr   500 no  x  --silent
acr   500 no  x  --error-frame
acr   500 no  x  --trickle=60
acr   500 ok  -1 --silent --faults-after=2
acr   500 ok  -(1|5) --trickle=60 --faults-after=2
acr   500 ok  -(4|5) --error-frame --faults-after=2
acr   500 ok  0  --powerdown-status=1
acr   200 any x
acr   1   any x
ROWS
exit $failed
