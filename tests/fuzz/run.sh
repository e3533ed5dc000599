#!/usr/bin/env bash
# Builds the frame parser's fuzz target with clang and libFuzzer, and runs it
# for a bounded time. Usage: run.sh SOURCE_DIR WORK_DIR [SECONDS]
set -euo pipefail
src=$1 work=$2 seconds=${3:-10}
mkdir -p "$work/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$src/readerlib/proto" "$src/readerlib/proto/frame.cpp" "$src/tests/fuzz/fuzz_frame.cpp" -o "$work/fuzz_frame"
exec "$work/fuzz_frame" -max_total_time="$seconds" -seed=1 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus"
