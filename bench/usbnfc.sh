#!/usr/bin/env bash
# The USB NFC readers' benchmark, in the VM guest (QEMU, no KVM needed): the
# guest image made from the build's package (tests/vm/image.sh), then the
# scenario usbbench (tests/vm/guest/usbbench.sh, bench/guest_usbnfc.c) with
# two virtual readers of each kind played in over usb-redir. Prints the rows
# for docs/benchmarks.md; the whole run log goes to BUILD_DIR/usbnfc-bench.log.
# A few minutes; not part of the tests.
# Usage: bench/usbnfc.sh [BUILD_DIR]   (a build with the tests, as scripts/build.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 >/dev/null
tests/vm/image.sh "$build" "$build/tests/vmsurvey"
log=$build/usbnfc-bench.log
status=0
python3 tests/vm/vm.py "$build/vm/current" "$build/bin/rfemu" usbbench >"$log" 2>&1 || status=$?
grep -a '^| ' "$log" || true
tail -n 3 "$log"
echo "host: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "load average before the end: $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
exit $status
