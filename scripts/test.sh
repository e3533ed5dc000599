#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

# The library's tests once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRF_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target rfemu test_frame test_ports test_readerlib test_readerops
ctest --test-dir build-asan --output-on-failure -j2 -R '^test_(frame|ports|readerlib|readerops)$'
