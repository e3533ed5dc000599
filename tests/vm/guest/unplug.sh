# Unplug and replug: a call fails at once when the adapter goes, between
# commands and while a command waits for its reply; the library keeps no
# descriptor on the dead node, so the adapter comes back as /dev/ttyUSB0
# (also when it went with no call under way); and auto_open finds it again.
# Each "say" line is a step the host takes.
. /scenarios/lib.sh
export RFDLL_TIMEOUT_MS=60000
# Between two commands.
calls "there /dev/ttyUSB0" open on "say unplug" "gone /dev/ttyUSB0" off fds close
want '^turn_off -> -2 \(([0-9]|[1-9][0-9]{1,3}) ms\)' "turn_off after the unplug fails with RFDLL_E_IO within 10 s (deadline 60 s)"
want '^ttyUSB descriptors 0$' "no descriptor is kept on the dead node"
# Back with the same serial: found again, as ttyUSB0. The next reader
# answers identify and power on, then never again.
: >/tmp/out
calls "say replug --silent --faults-after=2" "there /dev/ttyUSB0" "gone /dev/ttyUSB1" open on \
    "say unplug-when-reader-logged power off (no reply)" off fds close
want '^gone /dev/ttyUSB1: yes$' "the replugged adapter is ttyUSB0 again, not ttyUSB1"
want '^auto_open -> [1-9][0-9]* port 0 ' "auto_open finds the replugged adapter"
want '^turn_on -> 0 ' "turn_on succeeds on it"
want '^turn_off -> -2 \(([0-9]|[1-9][0-9]{1,3}) ms\)' "turn_off waiting for its reply fails with RFDLL_E_IO within 10 s of the call (deadline 60 s)"
want '^ttyUSB descriptors 0$' "no descriptor is kept on the dead node"
# And once more: found again after that.
: >/tmp/out
calls "say replug" "there /dev/ttyUSB0" "gone /dev/ttyUSB1" open on close
want '^gone /dev/ttyUSB1: yes$' "ttyUSB0 again, not ttyUSB1"
want '^auto_open -> [1-9][0-9]* port 0 ' "auto_open finds it again"
want '^turn_on -> 0 ' "turn_on succeeds"
# The same handle works again once the adapter is back (known by its
# vendor, product and serial), and not when another adapter comes instead.
: >/tmp/out
calls open on "say unplug" "gone /dev/ttyUSB0" off "say replug" "there /dev/ttyUSB0" beep \
    "say reader-logged beep" "say unplug" "gone /dev/ttyUSB0" "say replug-as Z9Y8X7" "there /dev/ttyUSB0" on close
want '^turn_off -> -2 ' "unplugged: turn_off fails"
want '^dv_beep -> 0 ' "replugged: the same handle beeps again"
grep '^turn_on' /tmp/out | tail -n 1 >/tmp/last
: >/tmp/out && cat /tmp/last >/tmp/out
want '^turn_on -> -[0-9]+ ' "another adapter (serial Z9Y8X7): turn_on on the handle fails"
# Unplugged with no call under way: the library lets the dead node go by
# itself, so the adapter comes back as ttyUSB0, and the handle takes it back.
: >/tmp/out
calls "say unplug" "gone /dev/ttyUSB0" "say replug" "there /dev/ttyUSB0" open on \
    "say unplug" "gone /dev/ttyUSB0" nofds "say replug" "there /dev/ttyUSB0" "gone /dev/ttyUSB1" beep close
want '^ttyUSB descriptors 0, waited ' "unplugged while idle: the dead node let go with no call"
want '^gone /dev/ttyUSB1: yes$' "replugged after an idle unplug: ttyUSB0 again, not ttyUSB1"
want '^dv_beep -> 0 ' "the same handle beeps on it (taken back)"
exit $failed
