#!/usr/bin/env bash
# The program binds librfdll.so when it loads, finds it beside itself, and
# takes whatever librfdll.so comes first on LD_LIBRARY_PATH instead.
# Usage: linkage.sh PROGRAM LIBRARY SUBSTITUTE_DIR
set -uo pipefail
source "$(dirname "$0")/check.sh"
program=$1 library=$2 substitute=$3
dyn=$(readelf -d "$program")
lib=$(readelf -d "$library")

check "program needs librfdll.so" grep -qF '(NEEDED)             Shared library: [librfdll.so]' <<<"$dyn"
check "program looks beside itself (RUNPATH \$ORIGIN)" grep -qE '\(RUNPATH\).*\[\$ORIGIN' <<<"$dyn"
check "program has no RPATH that would beat LD_LIBRARY_PATH" bash -c '! grep -q "(RPATH)" <<<"$1"' _ "$dyn"
check "library's SONAME is librfdll.so" grep -qF 'Library soname: [librfdll.so]' <<<"$lib"
# libnfc runs in the NFC bridge beside the library, never in the host.
check "library does not link libnfc" bash -c '! grep -q "Shared library: \[libnfc" <<<"$1"' _ "$lib"
check "the NFC bridge lies beside the library" test -x "$(dirname "$library")/rfnfcbridge"
exports=$(nm -D --defined-only "$library" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
check "library exports the five functions and nothing else ($exports)" \
    test "$exports" = "auto_open closecomm dv_beep turn_off turn_on "
check "program has none of the library compiled in" \
    bash -c '! nm "$1" | grep -qE " [TtWw] (auto_open|closecomm|turn_on|turn_off|dv_beep)$"' _ "$program"
check "loader takes the library beside the program" \
    grep -qF "librfdll.so => $(dirname "$(readlink -f "$program")")/librfdll.so" <<<"$(env -u LD_LIBRARY_PATH ldd "$program")"
check "loader takes a substitute first on LD_LIBRARY_PATH" \
    grep -qF "librfdll.so => $substitute/librfdll.so" <<<"$(LD_LIBRARY_PATH=$substitute ldd "$program")"

finish
