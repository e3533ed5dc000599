#!/usr/bin/env bash
# Builds one fuzz target (settings, bridgereply, pn532frame) with clang and
# libFuzzer, under ASan and UBSan. Usage: build.sh SOURCE_DIR WORK_DIR NAME
set -euo pipefail
src=$1 work=$2 name=$3
lib=$src/readerlib
case $name in
settings) sources=("$lib/settings.cpp" "$lib/settings_posix.cpp" "$lib/printable.cpp") includes=(-I "$lib") ;;
bridgereply) sources=() includes=(-I "$lib") ;;
pn532frame) sources=("$lib/proto/pn532frame.cpp") includes=(-I "$lib/proto") ;;
*) echo "build.sh: no fuzz target named $name" >&2; exit 2 ;;
esac
mkdir -p "$work"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined "${includes[@]}" \
    "${sources[@]}" "$src/tests/fuzz/fuzz_$name.cpp" -o "$work/fuzz_$name"
