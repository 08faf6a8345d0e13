#!/bin/bash
# Installs what is missing, builds the Debian package in the folder given
# (build-deb by default) and prints the package file's path.
# usage: package.sh [FOLDER]
set -eu
source=$(realpath "$(dirname "$0")/..")
folder=${1:-$source/build-deb}
bash "$source/scripts/install-deps.sh" package >&2
cmake -S "$source" -B "$folder" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$folder" -j"$(nproc)" >/dev/null
(cd "$folder" && rm -f quilldeck_*.deb && cpack >/dev/null)
ls "$(realpath "$folder")"/quilldeck_*_amd64.deb
