#!/bin/bash
# Installs what is missing, builds quillDeck with its tests and runs them all.
set -eu
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
cd build
ctest --output-on-failure -j"$(nproc)"
