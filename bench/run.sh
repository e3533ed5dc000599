#!/usr/bin/env bash
# Builds an optimised build, runs every benchmark and the soak, prints the
# table and writes it, with the machine and the date, to docs/benchmarks.md.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DRF_BUILD_BENCH=ON -DRF_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
bin=$dir/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

table=$work/table.md
{
    echo "| what | figure: median (min, max) | floor, same run | ratio | goal | met |"
    echo "|---|---|---|---|---|---|"
    xvfb-run -a -s "-screen 0 1024x768x24" \
        "$bin/bench_desktop" "$bin/bench_startup" "$bin/bench_startup_floor" "$bin/rwrf" "$bin/rfemu" "$work"
    "$bin/bench_commands" "$bin/rfemu" "$work"
    QT_QPA_PLATFORM=offscreen "$bin/bench_window" "$bin/rfemu" "$work"
} 2> >(grep -v XDG_RUNTIME_DIR >&2) | tee "$table"

echo
soak=$work/soak.md
"$bin/soak" "$bin/rfemu" "$work" 100000 | tee "$soak"

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
    echo "# Benchmarks"
    echo
    echo "Made by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) cores ($cpu),"
    echo "$(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr), Debian $(cat /etc/debian_version); a Release build."
    echo "Each floor is measured in the same run as its figure; medians of at least 10 runs"
    echo "(start-up 15, connects behind silent ports 10, other connects 50, commands 2000, clicks 1000)."
    echo
    cat "$table"
    echo
    echo "## What the rows measure"
    echo
    echo "- Start-up: process start to the first paint of the window, under Xvfb with a warm font cache;"
    echo "  \`bench/startup_window.cpp\` has the program's own entry and ends the process on that paint."
    echo "  The floor is a bare Qt program with the same eight widgets (no form file, no reader library)."
    echo "  Peak resident memory is the child's \`ru_maxrss\`."
    echo "- Idle: the real program, connected to the virtual reader, left alone for 5 s; CPU time of all"
    echo "  its threads from \`/proc/PID/task/*/schedstat\`."
    echo "- Commands: \`turn_on\`, \`turn_off\`, \`dv_beep\` through \`librfdll.so\` to the virtual reader on a"
    echo "  pseudo-terminal. The floor is a bare write/read ping-pong of the same frame sizes (7 bytes out,"
    echo "  8 back) between two processes on a pseudo-terminal pair."
    echo "- Connects: \`auto_open\` with the reader alone, behind 8 silent virtual readers (the 200 ms"
    echo "  deadline is the floor), and behind 64 absent paths (the cost per absent path)."
    echo "- Click to status: \`QTest::mouseClick\` on a device button until the status label holds its"
    echo "  text, in-process, against the handler's library calls alone."
    echo
    echo "## The soak"
    echo
    echo "\`bench/soak.sh\`: 100,000 commands (power on, power off, beep at random) through \`librfdll.so\`"
    echo "to a virtual reader that gives 3% of its replies a fault picked at random: no reply, garbage,"
    echo "a bad CRC, a reply past the 20 ms deadline, a refusal, or (one in eleven) a hang-up, after"
    echo "which the soak starts a new reader on the same path and connects again. Each result is"
    echo "checked against what the reader's log says it did with that request."
    echo
    cat "$soak"
} > docs/benchmarks.md
echo
echo "written to docs/benchmarks.md"
