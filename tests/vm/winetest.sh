#!/usr/bin/env bash
# The 32-bit program under the 32-bit Wine of the guest made by
# wineimage.sh (see guest/wine32.sh), with rfemu on this machine as the
# reader behind the emulated USB-serial adapter.
# Usage: winetest.sh IMAGE RFEMU RWRF_EXE RFDLL_DLL FORMSTATE_EXE FAULTY_DLL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
mkdir "$files/faulty"
cp "$3" "$files/rwrf.exe"
cp "$4" "$files/rfdll.dll"
cp "$5" "$files/formstate.exe"
cp "$6" "$files/faulty/rfdll.dll"
cp "$here/guest/wine32.sh" "$here/../windows/formchecks.sh" "$files/"
"$here/vm.py" "$1" "$2" wine32 "$files"
