# A reader through the real ftdi_sio driver: the library finds it on
# /dev/ttyUSB0 (port 0), and power on, power off and beep reach it. The
# guest's console is its serial port ttyS0, which init and this script have
# open as /dev/console: the library takes it for held and sends it nothing.
. /scenarios/lib.sh
export RFDLL_TRACE=/tmp/trace
calls "there /dev/ttyUSB0" open on off beep close
unset RFDLL_TRACE
cat /tmp/trace >>/tmp/out
want '^auto_open -> [1-9][0-9]* port 0 ' "auto_open opens /dev/ttyUSB0, port 0"
want '^turn_on -> 0 ' "turn_on succeeds"
want '^turn_off -> 0 ' "turn_off succeeds"
want ' /dev/ttyS0 held by another program' "the console's port, open as /dev/console, is held"
unwanted ' /dev/ttyS0 -> ' "nothing is sent to the console's port"
reader_logged "power on"
reader_logged "power off"
reader_logged "beep"
exit $failed
