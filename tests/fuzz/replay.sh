#!/usr/bin/env bash
# Builds a fuzz target and runs it once over each input of its corpus in the
# tree (tests/fuzz/corpus/NAME): a fault that any of them once found, or
# that the fuzzer reached, fails the test. Usage: replay.sh SOURCE_DIR WORK_DIR NAME
set -euo pipefail
src=$1 work=$2 name=$3
"$src/tests/fuzz/build.sh" "$src" "$work" "$name"
corpus=$src/tests/fuzz/corpus/$name
inputs=("$corpus"/*)
[[ -e ${inputs[0]} ]] || { echo "replay.sh: $corpus holds no inputs" >&2; exit 1; }
exec "$work/fuzz_$name" -runs=0 "${inputs[@]}"
