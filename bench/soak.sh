#!/usr/bin/env bash
# The soak: COMMANDS (default 100000) commands through librfdll.so to a virtual
# reader that mixes in faults at random; prints its figures. With --sanitize,
# in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench opts=(-DCMAKE_BUILD_TYPE=Release)
if [[ ${1:-} == --sanitize ]]; then
    dir=build-asan opts=(-DRF_SANITIZE=ON)
    shift
fi
scripts/deps.sh
cmake -S . -B "$dir" "${opts[@]}" -DRF_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target soak rfemu >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$dir/bin/soak" "$dir/bin/rfemu" "$work" "${1:-100000}"
