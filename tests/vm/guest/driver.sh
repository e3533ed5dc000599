# A reader through the real ftdi_sio driver: the library finds it on
# /dev/ttyUSB0 (port 0), and power on, power off and beep reach it.
. /scenarios/lib.sh
calls "there /dev/ttyUSB0" open on off beep close
want '^auto_open -> [1-9][0-9]* port 0 ' "auto_open opens /dev/ttyUSB0, port 0"
want '^turn_on -> 0 ' "turn_on succeeds"
want '^turn_off -> 0 ' "turn_off succeeds"
reader_logged "power on"
reader_logged "power off"
reader_logged "beep"
exit $failed
