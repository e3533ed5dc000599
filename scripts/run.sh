#!/usr/bin/env bash
# Builds the program and starts it against the virtual reader: the reader
# plays on a pseudo-terminal, the program finds it through RFDLL_PORTS, and
# the reader's log (what it was asked to do) shows in this terminal. The
# reader stops when the program ends. Extra arguments go to the virtual
# reader (for instance --refuse or --silent; see build/bin/rfemu --help).
#
# It installs and builds only what running needs: the program, the reader
# library, the virtual reader and the setup helper (scripts/test.sh builds
# the rest).
set -euo pipefail
cd "$(dirname "$0")/.."

# The window is an X client (under Wayland, through Xwayland).
if [[ -z ${DISPLAY:-} ]]; then
    echo "run.sh: no display to show the window on: DISPLAY is not set (try: xvfb-run -a scripts/run.sh)" >&2
    exit 1
fi

scripts/deps.sh run
# A build folder made here leaves the tests out; one that the tests have
# configured already keeps them.
options=()
[[ -f build/CMakeCache.txt ]] || options=(-DRF_BUILD_TESTS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target rwrf rfdll rfemu rfsetup rfreader-port-access

coproc READER { exec build/bin/rfemu "$@"; }
reader_pid=$READER_PID
trap 'kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true' EXIT
exec {reader_out}<&"${READER[0]}"  # coproc descriptors do not reach background jobs
read -r port <&"$reader_out"
echo "virtual reader on $port"
sed -u 's/^/reader: /' <&"$reader_out" &

RFDLL_PORTS=$port build/bin/rwrf
