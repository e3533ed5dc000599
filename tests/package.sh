#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks what is in it:
# the files, the dependencies dpkg-shlibdeps worked out, the desktop entry,
# and that the unpacked program finds the library that came with it.
# Usage: package.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passed=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; passed=$((passed + 1))
    else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; echo "0 passed, 1 failed"; exit 1; }
deb=$(ls "$work"/out/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/rwrf ./usr/bin/rfemu ./usr/lib/librfdll.so ./usr/share/applications/rfreader.desktop \
         ./usr/share/icons/hicolor/scalable/apps/rfreader.svg ./usr/share/doc/rfreader/protocol.md; do
    check "package holds $f" grep -qxF "$f" <<<"$contents"
done
check "nothing of the tests or benchmarks in the package" \
    bash -c '! grep -qE "test_|bench|fake|soak" <<<"$1"' _ "$contents"
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies from the shared libraries ($depends)" grep -q 'libqt6widgets6' <<<"$depends"
check "no dependency on a package for librfdll.so" bash -c '! grep -q rfdll <<<"$1"' _ "$depends"

root=$work/root
dpkg-deb -x "$deb" "$root"
check "desktop entry is valid" desktop-file-validate "$root/usr/share/applications/rfreader.desktop"
check "icon is well-formed SVG" python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1])' \
    "$root/usr/share/icons/hicolor/scalable/apps/rfreader.svg"
check "unpacked program finds its own librfdll.so" \
    grep -qF "librfdll.so => $root/usr/bin/../lib/librfdll.so" <<<"$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/rwrf")"
check "unpacked virtual reader runs" "$root/usr/bin/rfemu" --help

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
