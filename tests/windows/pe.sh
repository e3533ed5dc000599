#!/usr/bin/env bash
# The Windows program and its reader library, as files: their type, that the
# program imports the five functions from rfdll.dll by their plain names and
# nothing from other DLLs than before, that its guard around the calls into
# rfdll.dll is there, that the DLL exports just the five, and that neither
# needs compiler DLLs.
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
# imports_of DLL: the functions the program imports from DLL, sorted.
imports_of() {
    awk -v dll="$1" '/DLL Name:/ {on = $3 == dll; next} on && NF >= 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' <<<"$prog" | sort
}
dlls=$(awk '/DLL Name:/ {print $3}' <<<"$prog" | LC_ALL=C sort | tr '\n' ' ')
check "program imports from these DLLs only: $dlls" \
    test "$dlls" = "GDI32.dll KERNEL32.dll SHELL32.dll USER32.dll msvcrt.dll rfdll.dll "

# The guard around the calls into rfdll.dll (reader/libraryguard_win.cpp).
# The 32-bit build cannot run here, so this is what is known of its guard;
# not shown, for want of a 32-bit Windows: that a fault inside rfdll.dll
# reaches _rf_seh_handler (that the system walks the chain to the thunk's
# record), that RtlUnwind unwinds the library's frames and returns to
# rf_seh_unwind, and that the program runs on from the thunk's end.
symbols=$("$objdump" -t "$program")
code=$("$objdump" -d --no-show-raw-insn "$program")
has_symbol() { grep -qE "\) 0x[0-9a-f]+ $1\$" <<<"$symbols"; }
if [[ $format == pei-i386 ]]; then
    for s in _rf_seh_call _rf_seh_handler _rf_seh_unwind; do
        check "the guard's $s is in the program" has_symbol "$s"
    done
    thunk=$(awk '/<_rf_seh_call>:$/ {on = 1; next} on && /^$/ {exit} on' <<<"$code")
    handler=$(awk '/<_rf_seh_handler>:$/ {print $1}' <<<"$code" | sed 's/^0*//')
    check "the thunk registers _rf_seh_handler (0x$handler)" grep -qE "push +\\\$0x$handler\$" <<<"$thunk"
    check "the thunk links its record into the chain at fs:[0]" grep -qF 'mov    %esp,%fs:0x0' <<<"$thunk"
    check "the thunk calls the library call between linking and unlinking" \
        bash -c 'grep -A4 -F "mov    %esp,%fs:0x0" <<<"$1" | grep -q "call   \*0x8(%ebp)"' _ "$thunk"
    check "the guard imports RtlUnwind from KERNEL32.dll" grep -qx RtlUnwind <<<"$(imports_of KERNEL32.dll)"
    unwind=$(awk '/<_rf_seh_unwind>:$/ {on = 1; next} on && /^$/ {exit} on' <<<"$code")
    check "rf_seh_unwind calls through the import table, then resumes the thunk" \
        bash -c 'grep -A1 -E "call +\*0x" <<<"$1" | grep -qF "mov    0x4(%esp),%esp" && grep -qE "jmp .*<_rf_seh_call" <<<"$1"' _ "$unwind"
    flags=$(awk '/^DllCharacteristics/ {print $2}' <<<"$prog")
    check "the system lets the image's own handlers run (no NO_SEH flag: $flags)" test $((0x$flags & 0x400)) -eq 0
    check "and no SafeSEH table that would leave the handler out" \
        grep -qE '^Entry a 00000000 00000000 Load Configuration Directory' <<<"$prog"
else
    for s in rf_seh_call rf_seh_filter; do
        check "the guard's $s is in the program" has_symbol "$s"
    done
    check "the guard imports __C_specific_handler from KERNEL32.dll" \
        grep -qx __C_specific_handler <<<"$(imports_of KERNEL32.dll)"
fi

for f in "$program" "$library"; do
    check "$(basename "$f") needs no compiler DLLs" \
        bash -c '! "$1" -p "$2" | grep -qiE "DLL Name: (libstdc|libgcc|libwinpthread)"' _ "$objdump" "$f"
done
finish
