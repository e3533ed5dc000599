#!/usr/bin/env bash
# The Windows program and its reader library, as files: their type, that the
# program imports the five functions from rfdll.dll by their plain names,
# that the DLL exports just those, and that neither needs compiler DLLs.
# Usage: pe.sh OBJDUMP PROGRAM LIBRARY FORMAT   (FORMAT: pei-i386 or pei-x86-64)
set -uo pipefail
source "$(dirname "$0")/../check.sh"
objdump=$1 program=$2 library=$3 format=$4
prog=$("$objdump" -p "$program")
lib=$("$objdump" -p "$library")
check "program is $format" grep -q "file format $format" <<<"$prog"
check "library is $format" grep -q "file format $format" <<<"$lib"
check "program is a GUI program" grep -qE 'Subsystem[[:space:]]+00000002' <<<"$prog"
imports=$(awk '/DLL Name: rfdll.dll/ {on=1; next} on && /DLL Name:/ {on=0} on && NF >= 3 && $3 ~ /^[a-z_]+$/ {print $3}' <<<"$prog" | sort | tr '\n' ' ')
check "program imports from rfdll.dll: $imports" test "$imports" = "auto_open closecomm dv_beep turn_off turn_on "
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && /^[[:space:]]*\[/ {print $NF} on && /^$/ {on=0}' <<<"$lib" | sort | tr '\n' ' ')
check "library exports plain names: $exports" test "$exports" = "auto_open closecomm dv_beep turn_off turn_on "
for f in "$program" "$library"; do
    check "$(basename "$f") needs no compiler DLLs" \
        bash -c '! "$1" -p "$2" | grep -qiE "DLL Name: (libstdc|libgcc|libwinpthread)"' _ "$objdump" "$f"
done
finish
