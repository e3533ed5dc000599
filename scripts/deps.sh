#!/usr/bin/env bash
# Installs what the build, the tests and the run command need on Debian 12.
# Skips what is installed already; never prompts.
set -euo pipefail

packages=(
    cmake make g++ binutils pkg-config    # the build; readelf for the linkage checks
    dpkg-dev file desktop-file-utils      # the Debian package and its checks
    lintian devscripts man-db             # lintian, hardening-check, man -l
    qt6-base-dev libgtest-dev python3     # Qt 6 Widgets and QtTest; GoogleTest (with its sources)
    fonts-dejavu-core                     # a font for the window
    libnfc-dev                            # NFC readers through libnfc; the virtual PN532's tests use it as the client
    xvfb xauth xdotool x11-utils openbox  # the window under a virtual X server and a window manager
    dbus-daemon at-spi2-core              # the window's texts read as a screen reader reads them (AT-SPI)
    libx11-dev libxdamage-dev libxtst-dev # the benchmarks' X client: damage events and injected clicks
    clang libclang-rt-14-dev              # the frame parser's fuzz target (libFuzzer)
    g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine  # the Windows program, and Wine to run it
    qemu-system-x86 linux-image-amd64 busybox-static cpio udev  # the VM tests: a real kernel, its USB-serial driver, udev
    mmdebstrap e2fsprogs                  # the VM tests: the guest with 32-bit Wine
)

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
