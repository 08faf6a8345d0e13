#!/bin/bash
# Installs what is missing, builds the Debian package in the folder given
# (build-deb by default) and prints the package file's path.
# usage: package.sh [FOLDER]
set -eu
source=$(realpath "$(dirname "$0")/..")
folder=${1:-$source/build-deb}
bash "$source/scripts/install-deps.sh" package >&2
# The flags that Debian's own packages are built with, hardening included;
# build type None adds none of CMake's own.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S "$source" -B "$folder" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$folder" -j"$(nproc)" >/dev/null
(cd "$folder" && rm -f quilldeck_*.deb && cpack >/dev/null)
ls "$(realpath "$folder")"/quilldeck_*_amd64.deb
