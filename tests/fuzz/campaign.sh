#!/usr/bin/env bash
# Runs each fuzz target (or those named) for a fixed number of executions
# under ASan and UBSan, starting from its corpus in the tree, then minimises
# what it found back into that corpus (tests/fuzz/corpus/NAME). Not part of
# the test command, which only replays the corpus (replay.sh).
# Usage: campaign.sh [-n RUNS] [NAME...]; the build goes to build-fuzz/.
set -euo pipefail
runs=1000000
if [[ ${1-} == -n ]]; then runs=$2; shift 2; fi
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$src/build-fuzz
names=("$@")
[[ ${#names[@]} -gt 0 ]] || names=(settings bridgereply pn532frame)
for name in "${names[@]}"; do
    "$src/tests/fuzz/build.sh" "$src" "$work" "$name"
    corpus=$src/tests/fuzz/corpus/$name found=$work/found-$name
    mkdir -p "$corpus" "$found"
    # Each run's findings go to their own folder; the tree's corpus is only
    # read, so a crash leaves it as it was.
    "$work/fuzz_$name" -runs="$runs" -seed=1 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$work/crash-$name-" "$found" "$corpus" 2>"$work/$name.log" ||
        { tail -n 40 "$work/$name.log"; echo "campaign.sh: $name crashed; see $work/" >&2; exit 1; }
    grep -E '^stat::number_of_executed_units' "$work/$name.log" | sed "s/^/$name: /"
    # Edges alone (not how often each is taken) decide what stays: a few
    # dozen inputs each.
    minimised=$work/min-$name
    rm -rf "$minimised" && mkdir -p "$minimised"
    "$work/fuzz_$name" -merge=1 -use_counters=0 "$minimised" "$corpus" "$found" 2>>"$work/$name.log"
    rm -f "$corpus"/* && cp "$minimised"/* "$corpus"/
    echo "$name: $(find "$corpus" -type f | wc -l) inputs kept in tests/fuzz/corpus/$name"
done
