#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it: lintian, the
# files, the dependencies dpkg-shlibdeps worked out, the hardening of the
# binaries, the manual pages, the version, the desktop entry against the
# window, and that the unpacked program finds the library that came with it.
# Usage: package.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! (cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1); then
    check "package builds" bash -c 'cat "$1"; false' _ "$work/cpack.log"
    finish
    exit
fi
deb=$(ls "$work"/out/*.deb)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
pkglib=usr/lib/$multiarch/rfreader

# lintian: no error and no warning. It warns that it runs as root (as CI
# does) and then checks the same.
check "lintian finds no error or warning" lintian --fail-on error,warning "$deb"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/rwrf ./usr/bin/rfemu ./$pkglib/rwrf ./$pkglib/librfdll.so ./$pkglib/rfnfcbridge \
         ./usr/include/rfdll.h ./usr/lib/$multiarch/pkgconfig/rfdll.pc \
         ./usr/share/man/man1/rwrf.1.gz ./usr/share/man/man1/rfemu.1.gz ./usr/share/man/man5/rfdll.conf.5.gz \
         ./usr/bin/rfreader-setup ./usr/share/man/man1/rfreader-setup.1.gz \
         ./usr/share/polkit-1/actions/org.rfreader.port-access.policy \
         ./usr/share/metainfo/org.rfreader.rwrf.metainfo.xml \
         ./usr/share/doc/rfreader/copyright ./usr/share/doc/rfreader/changelog.gz \
         ./usr/share/doc/rfreader/protocol.md ./usr/share/applications/rfreader.desktop \
         ./usr/share/icons/hicolor/scalable/apps/rfreader.svg; do
    check "package holds $f" grep -qxF "$f" <<<"$contents"
done
check "nothing of the tests or benchmarks in the package" \
    bash -c '! grep -qE "test_|bench|fake|soak" <<<"$1"' _ "$contents"
check "no maintainer script but postrm" \
    bash -c 'i=$(dpkg-deb -I "$1"); grep -qE " postrm " <<<"$i" && ! grep -qE "postinst|preinst|prerm|triggers" <<<"$i"' \
    _ "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies from the shared libraries ($depends)" grep -q 'libqt6widgets6' <<<"$depends"
check "no dependency on a package for librfdll.so" bash -c '! grep -q rfdll <<<"$1"' _ "$depends"
check "libnfc, for the NFC bridge, among the dependencies" grep -q 'libnfc6' <<<"$depends"

root=$work/root
dpkg-deb -x "$deb" "$root"
program=$root/$pkglib/rwrf
check "/usr/bin/rwrf is a relative link to the program" \
    test "$(readlink "$root/usr/bin/rwrf")" = "../lib/$multiarch/rfreader/rwrf"
# Control flow protection needs start files built for it, which Debian 12's
# C library does not have; dpkg-buildflags does not ask for it there either.
check "program, library and virtual reader are hardened" \
    hardening-check --nocfprotection "$program" "$root/$pkglib/librfdll.so" "$root/usr/bin/rfemu"
# The bridge's few calls that the fortified C library could check (read,
# recv, memcpy) all have sizes the compiler proves safe, so none of them is
# fortified, and hardening-check takes that for no fortification at all.
check "the NFC bridge is hardened" hardening-check --nocfprotection --nofortify "$root/$pkglib/rfnfcbridge"
check "packaged program looks beside itself (RUNPATH \$ORIGIN, no RPATH)" \
    bash -c 'd=$(readelf -d "$1"); grep -qF "(RUNPATH)            Library runpath: [\$ORIGIN]" <<<"$d" &&
             ! grep -q "(RPATH)" <<<"$d"' _ "$program"
# What the loader does when the program is started through /usr/bin.
loaded() { env -u LD_LIBRARY_PATH "$@" LD_TRACE_LOADED_OBJECTS=1 "$root/usr/bin/rwrf"; }
check "unpacked program, started through the link, finds its own librfdll.so" \
    grep -qF "librfdll.so => $root/$pkglib/librfdll.so" <<<"$(loaded)"
mkdir "$work/other"
cp "$root/$pkglib/librfdll.so" "$work/other/"
check "a librfdll.so first on LD_LIBRARY_PATH is taken instead" \
    grep -qF "librfdll.so => $work/other/librfdll.so" <<<"$(loaded LD_LIBRARY_PATH="$work/other")"

# The header, for another build of the library: a C file compiles against it
# with the flags from the pkg-config file (pkg-config puts the unpacked
# package, as the sysroot, before its paths).
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
check "rfdll.pc names the program's folder" test "$(pkg-config --variable=programdir rfdll)" = "$root/$pkglib"
printf '#include <rfdll.h>\nint32_t RFDLL_CALL turn_on(int32_t handle) { return handle > 0 ? RFDLL_OK : RFDLL_E_BAD_HANDLE; }\n' \
    >"$work/other.c"
check "a C file compiles against the installed rfdll.h" \
    bash -c 'gcc -std=c99 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags rfdll) "$1"' _ "$work/other.c"

# The version: one in the build, and the same in the package, the changelog,
# the virtual reader and the manual pages.
gzip -dc "$root/usr/share/doc/rfreader/changelog.gz" >"$work/changelog"
check "package version is the project's ($version)" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "changelog's first entry is this version" \
    test "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version"
check "rfemu --version gives this version" test "$("$root/usr/bin/rfemu" --version | head -1)" = "rfemu (rfreader) $version"
for page in man1/rwrf.1 man1/rfemu.1 man1/rfreader-setup.1 man5/rfdll.conf.5; do
    file=$root/usr/share/man/$page.gz
    check "man -l shows $page without a warning" \
        bash -c 'out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$1" 2>"$2") && [[ ! -s $2 ]] &&
                 grep -q "^NAME" <<<"$out" && grep -q "rfreader $3" <<<"$out"' _ "$file" "$work/man.err" "$version"
done
check "copyright file is machine-readable, with the licence of LICENSE" \
    bash -c 'head -1 "$1" | grep -qxF "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" &&
             grep -qx "License: Expat" "$1" &&
             diff <(sed -n "/^Permission/,\$p" "$2" | tr -s " \n" " ") \
                  <(sed -n "/^ Permission/,\$p" "$1" | sed "s/^ //; /^\.$/d" | tr -s " \n" " ")' \
    _ "$root/usr/share/doc/rfreader/copyright" "$here/../LICENSE"

desktop=$root/usr/share/applications/rfreader.desktop
check "desktop entry is valid" desktop-file-validate "$desktop"
check "icon is well-formed SVG" python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1])' \
    "$root/usr/share/icons/hicolor/scalable/apps/rfreader.svg"
# The window's class (the second string of WM_CLASS) is what a dock matches
# the entry's StartupWMClass against.
window_class() {
    xvfb-run -a -s "-screen 0 1024x768x24 -noreset" bash -c '
        env -u LD_LIBRARY_PATH -u QT_QPA_PLATFORM "$1" & pid=$!
        id=$(timeout 20 xdotool search --sync --onlyvisible --pid "$pid" --name "^Form1$" | head -1)
        [[ -n $id ]] && xprop -id "$id" WM_CLASS
        kill "$pid"; wait "$pid"' _ "$root/usr/bin/rwrf" 2>/dev/null |
        sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\([^"]*\)"$/\1/p'
}
wmclass=$(sed -n 's/^StartupWMClass=//p' "$desktop")
check "desktop entry's StartupWMClass ($wmclass) is the window's class" test "$(window_class)" = "$wmclass"
check "unpacked virtual reader runs" "$root/usr/bin/rfemu" --help
check "desktop entry's keywords name NFC" grep -qE '^Keywords=(.*;)?NFC;' "$desktop"
check "AppStream metainfo is valid" appstreamcli validate --no-net "$root/usr/share/metainfo/org.rfreader.rwrf.metainfo.xml"
check "/usr/bin/rfreader-setup is a relative link to the helper" \
    test "$(readlink "$root/usr/bin/rfreader-setup")" = "../lib/$multiarch/rfreader/PreInstaller.exe"

# The polkit action as polkit itself reads it: polkitd on a bus of its own,
# in a mount namespace where the package's actions are the only ones.
# polkitd reads them as its own user, which needs a way into the work folder.
chmod go+x "$work" "$root"
mkdir "$work/bus"
cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:dir=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
EOF
action=$(unshare -m --propagation private bash -c '
    set -e
    mount --bind "$1/usr/share/polkit-1/actions" /usr/share/polkit-1/actions
    read -r address bus < <(dbus-daemon --config-file="$2" --fork --print-address=1 --print-pid=1 | paste -sd" ")
    export DBUS_SYSTEM_BUS_ADDRESS=$address
    /usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 & polkitd=$!
    trap "kill $bus $polkitd" EXIT
    for _ in $(seq 100); do
        pkaction --action-id org.rfreader.port-access --verbose 2>/dev/null && exit 0
        sleep 0.1
    done
    exit 1' _ "$root" "$work/bus.conf" 2>&1)
check "pkaction knows the action, with its own message" \
    grep -qxF "  message:           Give this user access to the reader's USB adapter" <<<"$action"
check "and the installed program it runs" \
    grep -qxF "  annotation:        org.freedesktop.policykit.exec.path -> /$pkglib/rfreader-port-access" <<<"$action"

# Purge removes the rules that the setup helper wrote and has udev reload
# them; remove leaves them. The package's own postrm runs in a mount
# namespace whose /etc/udev/rules.d is a scratch one, with a udevadm first
# on PATH that logs what it is asked.
dpkg-deb -e "$deb" "$work/control"
mkdir "$work/fakebin"
printf '#!/bin/sh\necho "$*" >>"%s/udevadm.log"\n' "$work" >"$work/fakebin/udevadm"
chmod +x "$work/fakebin/udevadm"
postrm_left() {
    unshare -m --propagation private bash -c '
        set -e
        mount -t tmpfs scratch /etc/udev/rules.d
        cd /etc/udev/rules.d
        touch 70-rfreader-0403-6001-A1B2C3.rules 70-rfreader-port-ttyS0.rules 70-rfreader-0403-6001.rules.partial \
              60-other.rules 70-rfreaderish.conf
        PATH=$2:$PATH "$1" "$3"
        ls | paste -sd" "' _ "$work/control/postrm" "$work/fakebin" "$1" 2>&1
}
left=$(postrm_left remove)
check "postrm remove leaves the rules ($left), and udev alone" \
    bash -c '[[ $1 == "60-other.rules 70-rfreader-0403-6001-A1B2C3.rules 70-rfreader-0403-6001.rules.partial 70-rfreader-port-ttyS0.rules 70-rfreaderish.conf" && ! -e $2 ]]' \
    _ "$left" "$work/udevadm.log"
left=$(postrm_left purge)
check "postrm purge removes the helper's rules, and only those ($left)" test "$left" = "60-other.rules 70-rfreaderish.conf"
check "and has udev reload its rules and apply them to the ports again" \
    diff <(printf 'control --reload\ntrigger --action=change --subsystem-match=tty\n') "$work/udevadm.log"


finish
