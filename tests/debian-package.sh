#!/bin/bash
# Builds the Debian source and binary packages as a maintainer would, from a
# clean export of the repository: apt-get build-dep ./, then
# dpkg-buildpackage -us -uc, whose dh_auto_test runs the tests that need no
# machine of their own. Lintian must find no error and no warning on the
# .changes, even with --pedantic, and the package must hold nothing of the
# folder it was built in and nothing under /etc. The packages stay in OUT for
# tests/autopkgtest.sh.
# usage: debian-package.sh SOURCE_DIR OUT
set -eu
source=$(realpath "$1")
out=$(realpath -m "$2")
failures=0
problem() { echo "FAIL $*"; failures=$((failures + 1)); }
rm -rf "$out"
# The build's folder has a name of its own, to be looked for in what it made.
tree=$out/quilldeck-$(date +%s%N | sha256sum | cut -c1-12)
mkdir -p "$tree"
# A clean export: what git holds, where there is git; otherwise (a copy
# without its history, as in a bare release tree) the tree less its builds.
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1 && [ -z "$(git -C "$source" status --porcelain 2>/dev/null)" ]; then
    git -C "$source" archive HEAD | tar -C "$tree" -xf -
else
    tar -C "$source" --exclude=./.git --exclude='./build' --exclude='./build-*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi
bash "$source/scripts/install-deps.sh" maintainer
(cd "$tree" && bash "$source/scripts/install-deps.sh" build-dep .)
started=$SECONDS
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(($(nproc) < 8 ? $(nproc) : 8))${DEB_BUILD_OPTIONS:+ $DEB_BUILD_OPTIONS}" dpkg-buildpackage -us -uc >"$out/build.log" 2>&1); then
    tail -n 60 "$out/build.log"
    echo "debian-package: 0 passed, 1 failed"
    exit 1
fi
echo "debian-package: dpkg-buildpackage -us -uc took $((SECONDS - started)) s: $(cd "$out" && ls quilldeck_* | tr '\n' ' ')"
if [[ " ${DEB_BUILD_OPTIONS:-} " != *" nocheck "* ]]; then
    grep -E '^[0-9]+% tests passed' "$out/build.log" || problem "dh_auto_test ran no tests"
fi
changes=$(ls "$out"/quilldeck_*.changes)
for suffix in .dsc .tar.xz _amd64.deb; do
    ls "$out"/quilldeck_*"$suffix" >/dev/null 2>&1 || problem "dpkg-buildpackage made no quilldeck_*$suffix"
done
lintian --pedantic --fail-on error,warning "$changes" >"$out/lintian" 2>&1 || problem "lintian found fault with $(basename "$changes")"
grep -v 'running with root privileges' "$out/lintian" || true

deb=$(ls "$out"/quilldeck_*_amd64.deb)
dpkg-deb -x "$deb" "$out/unpacked"
files=$(cd "$out/unpacked" && find . -type f | sed 's|^\./||')
grep -q '^usr/bin/quilldeck$' <<<"$files" || problem "the package holds no usr/bin/quilldeck: $files"
grep -q '^usr/lib/systemd/user/quilldeck.service$' <<<"$files" || problem "the package holds no user unit under usr/lib/systemd/user: $files"
! grep -q '^etc/' <<<"$files" || problem "the package holds files under /etc: $(grep '^etc/' <<<"$files")"
# The build's folder, or the build's own subfolder, in any file at all.
named=$(grep -rlF -e "$(basename "$tree")" "$out/unpacked" || true)
[ -z "$named" ] || problem "these packaged files name the folder they were built in: ${named//$out\/unpacked/}"
[ "$failures" = 0 ] && echo "debian-package: 1 passed, 0 failed" || echo "debian-package: 0 passed, 1 failed"
[ "$failures" = 0 ]
