#!/bin/bash
# Installs what is missing, builds the Debian package from a copy of this tree
# in the folder given (build-deb by default) with dpkg-buildpackage, and
# prints the package file's path. The tests that the package's build runs
# are the project's own (scripts/test.sh runs them), so a user's build leaves
# them out, and their tools uninstalled, unless DEB_BUILD_OPTIONS is given.
# usage: package.sh [FOLDER]
set -eu
if [ -z "${DEB_BUILD_OPTIONS+set}" ]; then
    export DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck
fi
source=$(realpath "$(dirname "$0")/..")
folder=$(realpath -m "${1:-$source/build-deb}")
bash "$source/scripts/install-deps.sh" package >&2
# dpkg-buildpackage writes its results beside the tree it builds: the copy
# keeps them, and the build, out of the checkout. The copy is of what the
# checkout holds, less its build folders.
rm -rf "$folder"
mkdir -p "$folder/quilldeck"
tar -C "$source" --exclude='./build' --exclude='./build-*' --exclude='./.git' --exclude='./obj-*' -cf - . \
    | tar -C "$folder/quilldeck" -xf -
# The build dependencies that debian/control names, the tests' among them
# unless they are left out.
bash "$source/scripts/install-deps.sh" build-dep "$folder/quilldeck" >&2
(cd "$folder/quilldeck" && dpkg-buildpackage -us -uc -b >"$folder/build.log" 2>&1) \
    || { tail -n 40 "$folder/build.log" >&2; echo "package: dpkg-buildpackage failed: see $folder/build.log" >&2; exit 1; }
ls "$folder"/quilldeck_*_*.deb
