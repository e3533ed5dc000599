# Low latency while connected: the adapter's latency timer is 1 ms while the
# library holds the port, and what it was before once closecomm lets it go.
. /scenarios/lib.sh
calls "there /dev/ttyUSB0"
echo 5 >/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
calls latency open latency on close latency
want '^latency_timer 5$' "the timer set before connecting reads 5"
want '^auto_open -> [1-9][0-9]* port 0 ' "auto_open opens /dev/ttyUSB0"
want '^latency_timer 1$' "the timer reads 1 while connected"
want '^turn_on -> 0 ' "turn_on succeeds at low latency"
tail -n 1 /tmp/out | grep -qx 'latency_timer 5' && echo "@@ ok: the timer reads 5 again after closecomm" ||
    { echo "@@ fail: the timer is not 5 after closecomm"; failed=1; }
exit $failed
