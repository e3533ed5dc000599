# The setup helper's privileged step, judged by systemd-udevd: its rule for
# this adapter's serial gives it the uaccess tag and tells ModemManager to
# leave it alone; a rule for another serial changes nothing; udevadm test
# finds nothing wrong with the rule.
. /scenarios/lib.sh
start_udev
access=$(ls /usr/lib/*/rfreader/rfreader-port-access)
info() { : >/tmp/out; udevadm info /dev/ttyUSB0 | tee -a /tmp/out; }

"$access" 0403 6001 OTHER9 && udevadm settle --timeout=120
info
unwanted ':uaccess:' "a rule for another serial: no uaccess tag"
unwanted 'ID_MM_DEVICE_IGNORE' "a rule for another serial: no ID_MM_DEVICE_IGNORE"

"$access" 0403 6001 A1B2C3 && udevadm settle --timeout=120
info
want '^E: CURRENT_TAGS=.*:uaccess:' "the adapter's rule: TAG uaccess"
want '^E: ID_MM_DEVICE_IGNORE=1$' "the adapter's rule: ID_MM_DEVICE_IGNORE=1"

: >/tmp/out
rule=/etc/udev/rules.d/70-rfreader-0403-6001-A1B2C3.rules
udevadm test /sys/class/tty/ttyUSB0 >/tmp/test 2>&1 && echo "udevadm test: exit 0" >>/tmp/out
grep -F "$rule" /tmp/test | tee -a /tmp/out
want '^udevadm test: exit 0$' "udevadm test ends well"
want "^Reading rules file: $rule$" "udevadm test reads the rule"
unwanted 'rror|nvalid|nknown|ailed|gnor' "udevadm test finds nothing wrong with the rule"
exit $failed
