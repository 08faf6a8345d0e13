#!/bin/bash
# Installs what is missing, builds quillDeck and runs it; arguments (-c FILE)
# are passed on to the daemon.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake -S . -B build -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target quilldeck >/dev/null
exec build/quilldeck "$@"
