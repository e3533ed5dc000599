#!/usr/bin/env bash
# Installs what is needed on Debian 12: with "run", what building and running
# the program needs (the program, the library, the virtual reader and the
# setup helper); with nothing or "all", that and what the tests, the
# benchmarks and the Windows builds need too. Skips what is installed
# already; never prompts.
set -euo pipefail

run=(
    cmake make g++ pkg-config             # the build
    dpkg-dev                              # dpkg-buildflags: the hardening flags the build uses
    qt6-base-dev                          # Qt 6 Widgets (and QtTest, which the build looks for)
    libnfc-dev                            # NFC readers through libnfc
    libusbredirparser-dev                 # the virtual reader's USB NFC readers, played to a VM over usbredir
    fonts-dejavu-core                     # a font for the window
)
tests=(
    binutils                              # readelf for the linkage checks
    file desktop-file-utils               # the Debian package and its checks
    lintian devscripts man-db             # lintian, hardening-check, man -l
    libgtest-dev python3                  # GoogleTest (with its sources)
    libnfc-bin                            # nfc-list and nfc-scan-device, run against the virtual PN532
    xvfb xauth xdotool x11-utils openbox  # the window under a virtual X server and a window manager
    dbus-daemon at-spi2-core              # the window's texts read as a screen reader reads them (AT-SPI)
    python3-pyatspi                       # the same from a screen reader's own library, in the accessibility test
    libx11-dev libxdamage-dev libxtst-dev # the benchmarks' X client: damage events and injected clicks
    clang libclang-rt-14-dev              # the frame parser's fuzz target (libFuzzer)
    clang-format                          # scripts/format.sh: the sources keep to .clang-format
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine  # the Windows program, and Wine to run it
    qemu-system-x86 linux-image-amd64 busybox-static cpio udev  # the VM tests: a real kernel, its USB-serial driver, udev
    mmdebstrap e2fsprogs                  # the VM tests: the guest with 32-bit Wine
    pcscd libccid                         # the VM tests: the smart-card daemon that claims an ACR122U
    pkexec polkitd appstream imagemagick  # the package's polkit action (pkaction), its metainfo (appstreamcli), the helper's screenshot
    gcc-avr avr-libc binutils-avr avrdude # the reader's firmware (firmware/) and its flashing
    simavr libsimavr-dev libelf-dev       # the simulated board that runs it (emulator/board/; simavr.pc needs libelf.pc)
)

case ${1:-all} in
run) packages=("${run[@]}") ;;
all) packages=("${run[@]}" "${tests[@]}") ;;
*) echo "usage: deps.sh [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
