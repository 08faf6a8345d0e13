#!/bin/bash
# Builds the benchmarks and runs them: first natively (quilldeck's own event
# loop and the floor's on a pipe, about half a minute), then in the virtual
# machine (quilldeck and a minimal reader on virtual pads).
# Prints one table for each. Takes about four minutes.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" --target quilldeck bench floor_reader stamp count_reads native >/dev/null
TMPDIR=/dev/shm build/bench/native build/bench/stamp
echo
exec bash tests/vm/run-in-vm.sh -t 900 "$PWD/build/bench/bench" "$PWD/build/quilldeck" \
    "$PWD/build/bench/floor_reader" "$PWD/build/bench/stamp" "$PWD/build/bench/libcount_reads.so"
