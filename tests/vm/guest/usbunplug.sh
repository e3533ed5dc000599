# A USB NFC reader unplugged (QEMU's device_del) between two commands, and
# while a command waits for the chip's reply: the call fails at once with
# RFDLL_E_IO, long before the timeout, and the bridge has ended.
#@serial none
#@usb stick pn533
. /scenarios/lib.sh
export RFDLL_TIMEOUT_MS=30000
io='-2 \(([0-9]|[1-9][0-9]{1,3}) ms\)'
calls "usbthere 04e6:5591" open on "say usb-unplug stick" "usbgone 04e6:5591" off bridges close
want '^turn_on -> 0 ' "turn_on succeeds"
want "^turn_off -> $io" "unplugged between commands: turn_off fails with RFDLL_E_IO within 10 s (timeout 30 s)"
want '^bridges 0$' "no bridge left"
# Back, with a chip that answers the open (two firmware queries and
# SetParameters) and then never again: unplugged while turn_on waits.
: >/tmp/out
calls "say usb-replug stick --silent --faults-after=3" "usbthere 04e6:5591" open \
    "say usb-unplug-when-logged stick (no reply)" on bridges close
want '^auto_open -> [1-9][0-9]* ' "auto_open opens the stick plugged in again"
want "^turn_on -> $io" "unplugged while turn_on waits: RFDLL_E_IO within 10 s (timeout 30 s)"
want '^bridges 0$' "no bridge left"
exit $failed
