#!/usr/bin/env bash
# Setup Driver from the installed layout: the program installed as the
# package installs it (its own folder, /usr/bin/rwrf a link to it), started
# through the link under a virtual X server; a click on Setup Driver starts
# the setup helper beside it, as its own program, detached from the window.
# Usage: setuphelper_e2e.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$work/root
if ! cmake --install "$build" --prefix "$root/usr" >"$work/install.log" 2>&1; then
    check "the build installs" bash -c 'cat "$1"; false' _ "$work/install.log"
    finish
    exit
fi
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
pkglib=$root/usr/lib/$multiarch/rfreader
check "the helper is beside the program, under the name the program opens" test -x "$pkglib/PreInstaller.exe"
check "and its privileged step beside it" test -x "$pkglib/rfreader-port-access"
check "the helper is a program of this system (ELF)" bash -c 'head -c4 "$1" | grep -q ELF' _ "$pkglib/PreInstaller.exe"

# rfreader-setup --report: the report on standard output, without a display.
report=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM RFDLL_PORTS=/dev/rfreader-none XDG_CONFIG_HOME="$work/config" \
         "$root/usr/bin/rfreader-setup" --report 2>"$work/report.err")
check "rfreader-setup --report exits 0 without a display" test $? -eq 0
check "/usr/bin/rfreader-setup is a relative link to the helper" \
    test "$(readlink "$root/usr/bin/rfreader-setup")" = "../lib/$multiarch/rfreader/PreInstaller.exe"
check "the report has the survey, the configuration and the privileged step beside the helper" \
    bash -c 'grep -qx "rfreader setup report" <<<"$1" && grep -qxF "  com1  /dev/rfreader-none  absent" <<<"$1" &&
             grep -qxF "  ports: /dev/rfreader-none (RFDLL_PORTS)" <<<"$1" &&
             grep -qxF "Privileged step: $2/rfreader-port-access" <<<"$1"' _ "$report" "$pkglib"
# From a folder whose name is not UTF-8, the privileged step is the one
# beside the helper in that very folder: its bytes, not a name made up of
# them (the report writes the byte out as \xE9).
odd=$work/$(printf 'caf\xe9')
cp -a "$pkglib" "$odd"
report=$(env -u DISPLAY RFDLL_PORTS=/dev/rfreader-none "$odd/PreInstaller.exe" --report 2>&1)
check "from a folder whose name is not UTF-8, the privileged step is in that folder" \
    grep -qxF "Privileged step: $work/caf\xE9/rfreader-port-access" <<<"$report"

# Under the X server: start the program through /usr/bin's link, click
# Setup Driver, and report the helper's window: its process's executable,
# its argv[0], its session, and its parent.
session() {
    env -u LD_LIBRARY_PATH -u QT_QPA_PLATFORM RFDLL_PORTS=/dev/rfreader-none "$root/usr/bin/rwrf" & program=$!
    window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$program" --name '^Form1$' | head -1)
    [[ -n $window ]] || { echo "no program window"; kill "$program"; return 1; }
    xdotool mousemove --window "$window" 392 36 click 1
    helper=$(timeout 20 xdotool search --sync --onlyvisible --name '^Reader port setup$' | head -1)
    [[ -n $helper ]] || { echo "no helper window"; kill "$program"; return 1; }
    pid=$(xdotool getwindowpid "$helper")
    echo "exe=$(readlink "/proc/$pid/exe")"
    echo "argv0=$(tr '\0' '\n' <"/proc/$pid/cmdline" | head -1)"
    read -r -a stat < <(sed 's/^.*) //' "/proc/$pid/stat")
    echo "session=$([[ ${stat[3]} == "$pid" ]] && echo own || echo shared)"
    kill "$pid" "$program"
    wait "$program"
}
xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash -c "$(declare -f session); root=\$1 session" _ "$root" \
    >"$work/session.log" 2>"$work/session.err"
said() { grep -qxF "$1" "$work/session.log" || { cat "$work/session.log" "$work/session.err"; false; }; }
check "Setup Driver starts the installed helper" said "exe=$pkglib/PreInstaller.exe"
check "its argv[0] is its path" said "argv0=$pkglib/PreInstaller.exe"
check "detached: a session of its own" said "session=own"

finish
