#!/usr/bin/env bash
# Builds an optimised build, runs every benchmark and the soak, prints the
# table and writes it, with the machine, its load and the date, to
# docs/benchmarks.md. A few minutes; not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DRF_BUILD_BENCH=ON -DRF_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target rwrf rfemu rfdll bench_commands bench_takeback bench_window \
    bench_desktop bench_startup_floor bench_click_floor soak bench_nfc bench_holders bench_look rfboard bench_board >/dev/null
bin=$dir/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sections written by hand (the shortcuts' table, the fuzzing), kept.
kept=$work/kept.md
sed -n '/^## What the look for holders/,$p' docs/benchmarks.md > "$kept" 2>/dev/null || true
loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
table=$work/table.md
{
    echo "| what | figure: median (min, max) | floor, same run | ratio (paired) | on a real line at 115200 | goal | met |"
    echo "|---|---|---|---|---|---|---|"
    # A screen wide enough for the program's window and the click floor's
    # side by side; no window manager.
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" \
        "$bin/bench_desktop" "$bin/rwrf" "$bin/bench_startup_floor" "$bin/bench_click_floor" "$bin/rfemu" "$work"
    "$bin/bench_commands" "$bin/rfemu" "$work"
    "$bin/bench_takeback" "$bin/rfemu" "$work"
    "$bin/bench_nfc" "$bin/rfemu" "$work"
    "$bin/bench_holders" "$bin/rfemu" "$work"
    "$bin/bench_look"
    "$bin/bench_board" "$bin/rfboard" "$work"
    QT_QPA_PLATFORM=offscreen "$bin/bench_window" "$bin/rfemu" "$work"
} 2> >(grep -v XDG_RUNTIME_DIR >&2) | tee "$table"

echo
soak=$work/soak.md
"$bin/soak" "$bin/rfemu" "$work" 100000 | tee "$soak"
loadAfter=$(cut -d' ' -f1-3 /proc/loadavg)

cores=$(nproc)
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
busy=$(awk -v a="${loadBefore%% *}" -v b="${loadAfter%% *}" -v n="$cores" 'BEGIN { print (a > n / 2 || b > n / 2) }')
{
    echo "# Benchmarks"
    echo
    echo "Made by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $cores cores ($cpu),"
    echo "$(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -sr), Debian $(cat /etc/debian_version); a Release build."
    echo "Load average (1, 5, 15 min) before the run: $loadBefore; after it: $loadAfter."
    if [[ $busy == 1 ]]; then
        echo "**The machine was busy** with other work meanwhile, so single figures (and the min and max) are noisy;"
        echo "each floor was taken in turns with its measured side, so the ratios, and the paired ones most, are less so."
    fi
    echo
    echo "Every floor is measured in the same run, in turns with what it is the floor of (call by call, or run by"
    echo "run), each going first in every other turn. The ratio is that of the medians; \"paired\" is the median"
    echo "of the ratios of each pair. \"On a real line at 115200\" is what the bytes of the exchange take on a"
    echo "serial line at 115200 baud 8N1 (10 bits a byte, 86.8 µs), computed, beside the pseudo-terminal figures."
    echo
    cat "$table"
    echo
    echo "## How each row was measured"
    echo
    echo "- Start-up, warm font cache: the real \`rwrf\` under Xvfb (no window manager), from \`posix_spawn\` to the first X DAMAGE event inside its mapped window (its first frame on the X server), then closed with WM_DELETE_WINDOW and waited for; 15 runs in turns with the floor, a bare Qt window with the same eight widgets (\`bench/floor_startup.cpp\`), after one run of each."
    echo "- Start-up, fresh font cache: the same, with fontconfig given a private cache folder that is emptied before each run of either, as on a first start."
    echo "- Peak resident memory: \`ru_maxrss\` of the warm start-up runs, from start to close."
    echo "- Idle: the real program, connected to the virtual reader, left alone for 5 s; CPU time of all its threads from \`/proc/PID/task/*/schedstat\`."
    echo "- Click to status, end to end: the real program and the click floor (\`bench/floor_click.cpp\`: the same window from the same form file, doing the same two exchanges with a virtual reader straight from its click handler, without the library) side by side under Xvfb, each connected; the pointer moved onto the button and pressed through XTEST, then the release injected and the clock stopped at the first DAMAGE event over the status label; Power ON and Power OFF by turns (so that the text changes), 150 clicks of each on either window, in turns; each click checked with XGetImage to have changed the label's pixels (pairs where one did not are left out and counted)."
    echo "- Commands: \`turn_on\`, \`turn_off\`, \`dv_beep\` through \`librfdll.so\` to the virtual reader on a pseudo-terminal, 2000 calls, each in turn with the floor: a bare write of the same request size and read of the same reply size on a pseudo-terminal pair whose other side a child process answers at once."
    echo "- Command after idle: the same, 200 times, each side after 15 ms asleep."
    echo "- Command while 7 threads wait on silent readers: 10 blocks of 200 with the waiting threads, alternating with 10 blocks without them; in both, each call in turn with the floor; the figure and the ratio are those with the waiting threads, the blocks without them are named in the row."
    echo "- Connect, reader alone: \`auto_open\` with one port, the reader; 200 in turns with the floor, the identify exchange's sizes (7 bytes out, 13 back) on the pseudo-terminal pair."
    echo "- Connect with silent ports after the reader, and behind absent paths: \`auto_open\` with those ports, 50 rounds, each round also timing the reader alone; the cost per port or path is the median of the paired differences over their number."
    echo "- Connect behind silent ports: \`auto_open\` with 1, 8 or 32 readers that never answer before the reader, 10 rounds; the floor is the deadline (200 ms), which a reader behind silent ports must wait out."
    echo "- First command after the reader comes back: the virtual reader ended and started again on the same link, untimed, then \`turn_on\` on the handle it had (which looks for the reader, checks for holders, opens the port, identifies the reader and carries out the command); 40 in turns with its floor: the same two exchanges, identify (7 bytes out, 13 back) and power on (7 out, 8 back), made by the benchmark itself with a reader that has come back the same way, on a line it opened beforehand (raw, 115200), untimed; once with the loss seen by a command before the reader came back, once without; the same two exchanges on the warm pseudo-terminal pair are named in the row."
    echo "- libnfc's open, and connect to a PN532 alone: \`nfc_init\` and \`nfc_open\` of the virtual PN532 (\`rfemu --pn532\`) by the benchmark itself, 40 in turns with \`auto_open\` of the same chip through \`librfdll.so\` (port checks, the probe, starting the NFC bridge \`rfnfcbridge\`, then the same \`nfc_init\` and \`nfc_open\` in it), each closed again untimed; libnfc's log off; the goal is 1.15 times libnfc's open."
    echo "- Connect, PN532 behind 8 silent ports: \`auto_open\` with 8 of our readers that never answer, then the PN532; 10 rounds; the goal is two deadlines and 10 %."
    echo "- RF field on/off through the NFC bridge: \`turn_on\` and \`turn_off\` by turns on the PN532's connection, 2000 in turns with the same libnfc calls (\`NP_TIMEOUT_COMMAND\`, then \`NP_ACTIVATE_FIELD\`) made by the benchmark itself on a second virtual PN532 that it opened with libnfc, and with a bare round trip of the bridge's message sizes (6 bytes out, 11 back) over a socket pair of the same kind to a child process that sleeps in \`poll()\` between requests (\`bench/socketfloor.h\`); the goal is 1.3 times the libnfc calls; the row also gives the figure against the libnfc calls and the bare round trip together, what the bridge costs beyond being another process."
    echo "- RF field on/off round trip through libnfc: \`turn_on\` and \`turn_off\` by turns on the PN532's connection (libnfc's RFConfiguration: 11 bytes out, ACK and reply 15 back), 2000 in turns with our own protocol's power on/off to the virtual reader and with a bare exchange of the PN532's sizes on the pseudo-terminal pair; no goal is set, the figures are to compare."
    echo "- Connect with the machine's descriptors: \`auto_open\` with the reader alone, at the machine's own size, then with helper processes (\`bench/bench_holders.cpp\`: forked, each holding dups of a socket pair, a pipe, /dev/null and a regular file, its soft RLIMIT_NOFILE raised) up to 480 processes holding 31k descriptors in all, then 50k; a fresh process's first connect is timed inside a child forked untimed for each (20 or 40, in turns with the floor), a later one 200 times in the benchmark's own process; the floor is that of the connect rows (the identify exchange on the pseudo-terminal pair); the growth row is the rise of the medians' differences to the floor, per descriptor added."
    echo "- Connect as an ordinary user: the same fresh process's first connect, forked as root and then made that user (\`RF_BENCH_USER\`, or rfuser, with the groups of its login, dialout among them), with root's helpers holding 31k descriptors and one helper of the user's own holding 1000; the reader's node given to root:dialout, mode 0660, as an adapter's is. The look then reads every sign a user can: lock files, /proc/locks, utmp, its own processes' descriptors, and the command line of every process it may not look into."
    echo "- The look against its floor (\`bench/bench_look.cpp\`): the look for the holders of one free pseudo-terminal as a fresh process's first (a child forked untimed for each, timing its own CPU, all its threads', and its wall time), at 31k descriptors in 480 processes, 20 turns in turns with its floor: a bare walk on one thread of every process's fd folder with a readlink() of each descriptor (one call per descriptor, as the look's statx() is), run the same way; the look as it is (up to eight threads, one per core), on one thread, and on at most two and up to four threads."
    echo "- Take-back at 31k: the first command after the reader comes back, as above, with the helpers holding 31k descriptors in 480 processes, 20 rounds in turns with its floor and with a fresh process's first connect to a second virtual reader at the same size; the goal is that the take-back adds no more than that connect takes."
    echo "- Simulated board: \`turn_on\`, \`turn_off\`, \`dv_beep\` through \`librfdll.so\` to our firmware on \`rfboard\` (the real .elf on simavr's ATmega328P at 16 MHz, kept to the wall clock, its UART on a pseudo-terminal), 300 of each in turns; the floor is what the request's and the reply's bytes take on a real line at 115200, computed. simavr's UART spends 11 bit times on a byte where the line spends 10 (93.75 µs at the firmware's 117647 baud), and its SPI 100 µs on a byte that the MFRC522's 4 MHz clock moves in 2 µs, so the power commands, which read and write the chip's TxControlReg (three SPI transfers, six bytes), carry about 0.6 ms that a real board does not."
    echo "- The firmware's turnaround: from the moment the request's last byte has passed on the simulated wire to the reply's first byte written to the UART, in simulated time from the processor's cycles, for each command over its replies in the round trips above (the SPI transfers of the power commands included); it includes up to 70 µs of simavr's UART, which makes a byte readable 11 bit times after it starts where the benchmark's wire counts 10."
    echo "- Click handler's own cost, in-process: \`QTest::mouseClick\` on the button on the offscreen platform, until the label holds its text (no X input, no paint), 1000 in turns with the handler's library calls alone; the cost is the median of the paired differences."
    echo
    echo "## The soak"
    echo
    echo "\`bench/soak.sh\`: 100,000 commands (power on, power off, beep at random) through \`librfdll.so\`"
    echo "to a virtual reader that gives 3% of its replies a fault picked at random: no reply, garbage,"
    echo "a bad CRC, a reply past the 20 ms deadline, a refusal, or (one in eleven) a hang-up, after"
    echo "which the soak starts a new reader on the same path and connects again. Each result is"
    echo "checked against what the reader's log says it did with that request; descriptors are counted from a first"
    echo "connection made and closed again, since the library keeps its watch on the device nodes it"
    echo "has looked at (two descriptors) for the rest of the process."
    echo
    cat "$soak"
    if [[ -s $kept ]]; then
        echo
        cat "$kept"
    fi
} > docs/benchmarks.md
echo
echo "written to docs/benchmarks.md"
