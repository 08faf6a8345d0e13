#!/bin/bash
# Runs one libFuzzer target for a bounded time, starting from the committed
# seeds plus a few made here (too large to keep in the tree), and fails on
# any finding. Findings are left as crash-* files in the build's fuzz folder.
# usage: run-fuzzer.sh FUZZER SECONDS SEED_DIR...
set -eu
fuzzer=$(realpath "$1") seconds=$2
shift 2
seeds=()
for dir in "$@"; do seeds+=("$(realpath "$dir")"); done
name=$(basename "$fuzzer")
work=$(dirname "$fuzzer")/$name-work
mkdir -p "$work/corpus"
if [ "$name" = config_fuzzer ]; then
    # Deep nesting, and a long document of many entries.
    { printf 'devicePath: x\nlogLevel: y\nkeyboard_layout: '; printf '[%.0s' $(seq 5000); } >"$work/corpus/deep-sequence.yaml"
    { printf 'a: '; printf '{b: %.0s' $(seq 3000); } >"$work/corpus/deep-map.yaml"
    {
        printf 'devicePath: /dev/input/event0\nlogLevel: debug\nkeyboard_layout:\n'
        for row in $(seq 0 400); do
            printf '  row%d:\n    keys:\n      key%d: {script: "echo %d"}\n' $((row % 5)) $((row % 4)) "$row"
        done
    } >"$work/corpus/long.yaml"
else
    # A tap of G: press, report, release, report.
    record() { printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'"$1"; }
    { record '\1\0\42\0\1\0\0\0'; record '\0\0\0\0\0\0\0\0'; record '\1\0\42\0\0\0\0\0'; record '\0\0\0\0\0\0\0\0'; } \
        >"$work/corpus/tap-g"
fi
cd "$work"
"$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    corpus "${seeds[@]}" 2>&1 | tail -n 25
exit "${PIPESTATUS[0]}"
