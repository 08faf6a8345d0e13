#!/bin/bash
# Builds the benchmark and runs it in the virtual machine: quilldeck, a
# minimal reader and triggerhappy, in one run.
# Prints one table. Takes about six minutes.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh bench
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" --target quilldeck bench floor_reader stamp >/dev/null
exec bash tests/vm/run-in-vm.sh -t 900 "$PWD/build/bench/bench" "$PWD/build/quilldeck" \
    "$PWD/build/bench/floor_reader" "$PWD/build/bench/stamp" /usr/sbin/thd
