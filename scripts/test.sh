#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/format.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

# The Windows program: the 64-bit build runs its tests under Wine (one at a
# time: they share one Wine prefix); the 32-bit build, the real target,
# cannot run on this kernel, so its files are checked, and it runs under the
# 32-bit Wine of a guest under QEMU (tests/vm/).
for arch in x86_64 i686; do
    cmake -S . -B "build-win-$arch" -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$arch.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DRF_HOST_RFEMU="$PWD/build/bin/rfemu" >/dev/null
    cmake --build "build-win-$arch" -j"$(nproc)"
    ctest --test-dir "build-win-$arch" --output-on-failure
done

# The library's tests and the setup helper's once more, built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRF_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target rfemu test_frame test_ports test_exchange test_readerlib test_trace \
    test_readerops test_nfcreader test_pn532 test_setuphelper test_setuphelper_window test_settings
ctest --test-dir build-asan --output-on-failure -j2 \
    -R '^test_(frame|ports|exchange|readerlib|trace|readerops|nfcreader|pn532|setuphelper|setuphelper_window|settings)$'
