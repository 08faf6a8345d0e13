#!/bin/bash
# Installs the Debian packages that quillDeck needs and the machine lacks.
# usage: install-deps.sh build|demo|package|maintainer|reproducible|test|bench|tree|autopkgtest
#        install-deps.sh build-dep DIR
# "build" is what compiling the daemon takes; "demo" adds only what the demo's
# virtual machine boots with (qemu, busybox, cpio, and xz and zstd to unpack
# the kernel's modules; the demo downloads Debian's kernel package itself,
# without installing it, when this machine has no kernel it can use);
# "maintainer" adds what builds and checks the Debian source package as
# tests/debian-package.sh does (dpkg-dev, debhelper, file, lintian);
# "reproducible" adds reprotest and diffoscope-minimal, which compare two
# builds of the package (see docs/testing.md);
# "autopkgtest" is what tests/autopkgtest.sh runs the package's tests with,
# in a container (uidmap) and in QEMU, on trees made by debootstrap;
# "package" adds what building the Debian package takes (dpkg-dev, debhelper,
# file); "build-dep DIR" installs what the debian/control in DIR names and
# the machine lacks, leaving out the tests' tools when DEB_BUILD_PROFILES
# holds nocheck;
# "test" adds the test tools and the
# virtual machine the end-to-end tests boot (qemu, Debian's kernel, busybox,
# xz and zstd to unpack the kernel's modules), what checks the installed
# files (systemd, udev, man, dpkg-dev, file, lintian) and builds the Debian
# source package (debhelper)
# and what the service tests boot (systemd as process 1, dbus, logind), with
# locales to make a UTF-8 locale for the set-up tests, python3 for the focus
# companion and its tests, and python3-dbus and python3-gi for the
# notification server the unit tests run; "bench"
# is what "test" is (the benchmark boots the tests' virtual machine);
# "tree" is only
# debootstrap, which CI uses to make a tree of the other Debian release, and
# what it checks the archive's signature with.
# The names are ones every tested release has: the clang runtime comes
# through llvm-defaults' libclang-rt-dev, which follows the release's default
# clang, rather than a versioned name that exists on one release only.
set -eu
packages=(cmake make g++ pkg-config libyaml-cpp-dev libspdlog-dev libfmt-dev libsystemd-dev libacl1-dev)
if [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; then
    packages+=(libgtest-dev qemu-system-x86 linux-image-amd64 busybox-static cpio
               clang libclang-rt-dev valgrind udev systemd man-db dpkg-dev file
               systemd-sysv dbus dbus-user-session libpam-systemd acl lintian
               xz-utils zstd locales python3 python3-dbus python3-gi debhelper)
fi
[ "${1:-build}" = demo ] && packages+=(qemu-system-x86 busybox-static cpio xz-utils zstd)
[ "${1:-build}" = package ] && packages+=(dpkg-dev debhelper file)
[ "${1:-build}" = tree ] && packages=(debootstrap gpgv debian-archive-keyring)
[ "${1:-build}" = maintainer ] && packages+=(dpkg-dev debhelper file lintian)
[ "${1:-build}" = reproducible ] && packages+=(dpkg-dev debhelper reprotest diffoscope-minimal)
[ "${1:-build}" = autopkgtest ] && packages=(autopkgtest uidmap debootstrap gpgv debian-archive-keyring
                                           dpkg-dev qemu-system-x86 qemu-utils e2fsprogs)
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
# Tests that run side by side install at once (the package's build
# dependencies, say), and apt fails at once on a lock another apt holds:
# DPkg::Lock::Timeout makes it wait for dpkg's lock but not for the package
# lists' one that an update takes. So every apt call here waits for a flock
# of dpkg's frontend lock file; apt locks that file with fcntl, which flock
# does not meet, so only these calls wait on each other.
aptLocked() { "${sudo[@]}" flock /var/lib/dpkg/lock-frontend env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
if [ "${1:-build}" = build-dep ]; then
    profiles=()
    [[ " ${DEB_BUILD_PROFILES:-} " != *" nocheck "* ]] || profiles=(-P nocheck)
    cd "$2"
    unmet=$(dpkg-checkbuilddeps "${profiles[@]}" 2>&1 >/dev/null | sed -n 's/.*[Uu]nmet build dependencies: //p')
    [ -z "$unmet" ] && exit 0
    echo "Installing the build dependencies: $unmet"
    # Their names, without versions, go to the record as below.
    [ -z "${QUILLDECK_INSTALLED:-}" ] \
        || sed -e 's/([^)]*)//g; s/<[^>]*>//g; s/\[[^]]*\]//g; s/:native//g' <<<"$unmet" | tr -s ' ' '\n' | sed '/^$/d' >>"$QUILLDECK_INSTALLED"
    aptLocked update -qq
    aptLocked build-dep -y -qq --no-install-recommends "${profiles[@]}" ./ >/dev/null
    exit 0
fi
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} = 0 ] && exit 0
echo "Installing: ${missing[*]}"
# What it installs is added to the file named in QUILLDECK_INSTALLED, if set,
# so that it can be removed again (the README says how).
[ -z "${QUILLDECK_INSTALLED:-}" ] || printf '%s\n' "${missing[@]}" >>"$QUILLDECK_INSTALLED"
aptLocked update -qq
# sudo drops the caller's environment: env sets it on the far side.
aptLocked install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
