# The setup helper's survey on real sysfs, under udev's ownership of the
# port (root:dialout): the adapter's USB identity, a reader found, no
# permission for a user outside the group, and a port another program holds.
. /scenarios/lib.sh
start_udev
export RFDLL_PORTS=/dev/ttyUSB0 RFDLL_TIMEOUT_MS=5000
usb='0403:6001 QEMU QEMU USB SERIAL, serial A1B2C3'
: >/tmp/out
vmsurvey | tee -a /tmp/out
want "^/dev/ttyUSB0: reader found .* \| $usb$" "root: a reader found, on $usb"
: >/tmp/out
su -s /bin/sh -c vmsurvey operator | tee -a /tmp/out
want "^/dev/ttyUSB0: no permission \(root:dialout crw-rw----, you are not in dialout\) \| $usb$" \
    "a user outside dialout: no permission, with the group"
: >/tmp/out
sleep 600 </dev/ttyUSB0 &
holder=$!
vmsurvey | tee -a /tmp/out
kill $holder
want "^/dev/ttyUSB0: held by process $holder \(sleep\) \| $usb$" "held by another program, named"
exit $failed
