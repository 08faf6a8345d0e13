#!/bin/bash
# Installs what is missing (listed in build/installed-packages), then
# builds and runs every test twice over: with g++ (unit tests, runs of the
# binary, the same under valgrind, the end-to-end tests in a virtual machine,
# the check of the installed files and the Debian package, the Debian source
# package's build with lintian and its container autopkgtest), and with
# clang under AddressSanitizer and UndefinedBehaviorSanitizer (unit tests,
# runs of the binary and both fuzzers for a bounded time). Any failure or
# finding fails the whole run. The run of the README's commands on bare
# trees (label readme) is CI's: see .ci/run.
set -eu
cd "$(dirname "$0")/.."
# build/installed-packages lists what it installed, for its removal (the
# README says how).
mkdir -p build
QUILLDECK_INSTALLED=$PWD/build/installed-packages bash scripts/install-deps.sh test
jobs=$(nproc)

cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$jobs" >/dev/null
(cd build && ctest --output-on-failure -j"$jobs" -LE readme)

CXX=clang++ cmake -S . -B build-sanitize -DBUILD_TESTING=ON -DQUILLDECK_SANITIZE=ON -DQUILLDECK_FUZZ=ON >/dev/null
cmake --build build-sanitize -j"$jobs" >/dev/null
(cd build-sanitize && ctest --output-on-failure -j"$jobs" -LE "vm|install|debian|readme")
