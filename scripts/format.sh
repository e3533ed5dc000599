#!/usr/bin/env bash
# Checks that every C and C++ source the project tracks keeps to .clang-format;
# with --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
[[ ${#files[@]} -gt 0 ]] || exit 0
if [[ ${1:-} == --fix ]]; then
    clang-format -i -- "${files[@]}"
    exit 0
fi
if ! clang-format --dry-run --Werror -- "${files[@]}"; then
    echo "format.sh: the files above do not keep to .clang-format; scripts/format.sh --fix formats them" >&2
    exit 1
fi
echo "format.sh: ${#files[@]} files keep to .clang-format"
