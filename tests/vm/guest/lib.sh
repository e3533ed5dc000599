# For the scenarios: run them with `. /scenarios/lib.sh`.
# calls LINES...: runs rfcall on the installed library, one command a line,
# with its output on the console and in /tmp/out.
calls() {
    printf '%s\n' "$@" | rfcall | tee -a /tmp/out
}
# want REGEX WHAT: some line of /tmp/out matches REGEX, else the scenario fails.
failed=0
want() {
    if grep -Eq -- "$1" /tmp/out; then
        echo "@@ ok: $2"
    else
        echo "@@ fail: $2 (no line matches: $1)"
        failed=1
    fi
}
# reader_logged TEXT: the host checks that the reader's log has the line TEXT.
reader_logged() { echo "@@ reader-logged $1"; }
# unwanted REGEX WHAT: no line of /tmp/out matches REGEX, else the scenario fails.
unwanted() {
    if grep -Eq -- "$1" /tmp/out; then
        echo "@@ fail: $2 (a line matches: $1)"
        failed=1
    else
        echo "@@ ok: $2"
    fi
}
# start_udev: systemd-udevd with Debian's rules, every device added, and
# all that done.
start_udev() {
    /lib/systemd/systemd-udevd --daemon
    udevadm trigger --action=add
    udevadm settle --timeout=120
}
