#!/bin/bash
# Installs the Debian packages that quillDeck needs and the machine lacks.
# usage: install-deps.sh build|demo|package|test|bench|tree
# "build" is what compiling the daemon takes; "demo" adds only what the demo's
# virtual machine boots with (qemu, busybox, cpio, and xz and zstd to unpack
# the kernel's modules; the demo downloads Debian's kernel package itself,
# without installing it, when this machine has no kernel it can use);
# "package" adds what building the Debian package takes (dpkg-dev, file);
# "test" adds the test tools and the
# virtual machine the end-to-end tests boot (qemu, Debian's kernel, busybox,
# xz and zstd to unpack the kernel's modules), what checks the installed
# files (systemd, udev, man, dpkg-dev, file, lintian)
# and what the service tests boot (systemd as process 1, dbus, logind), with
# locales to make a UTF-8 locale for the set-up tests, python3 for the focus
# companion and its tests, and python3-dbus and python3-gi for the
# notification server the unit tests run; "bench"
# adds triggerhappy, the peer the benchmark compares with; "tree" is only
# debootstrap, which CI uses to make a tree of the other Debian release, and
# what it checks the archive's signature with.
# The names are ones every tested release has: the clang runtime comes
# through llvm-defaults' libclang-rt-dev, which follows the release's default
# clang, rather than a versioned name that exists on one release only.
set -eu
packages=(cmake make g++ pkg-config libyaml-cpp-dev libspdlog-dev libfmt-dev libsystemd-dev)
if [ "${1:-build}" = test ] || [ "${1:-build}" = bench ]; then
    packages+=(libgtest-dev qemu-system-x86 linux-image-amd64 busybox-static cpio
               clang libclang-rt-dev valgrind udev systemd man-db dpkg-dev file
               systemd-sysv dbus dbus-user-session libpam-systemd acl lintian
               xz-utils zstd locales python3 python3-dbus python3-gi)
fi
[ "${1:-build}" = demo ] && packages+=(qemu-system-x86 busybox-static cpio xz-utils zstd)
[ "${1:-build}" = package ] && packages+=(dpkg-dev file)
[ "${1:-build}" = bench ] && packages+=(triggerhappy)
[ "${1:-build}" = tree ] && packages=(debootstrap gpgv debian-archive-keyring)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} = 0 ] && exit 0
echo "Installing: ${missing[*]}"
# What it installs is added to the file named in QUILLDECK_INSTALLED, if set,
# so that it can be removed again (the README says how).
[ -z "${QUILLDECK_INSTALLED:-}" ] || printf '%s\n' "${missing[@]}" >>"$QUILLDECK_INSTALLED"
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
# sudo drops the caller's environment: env sets it on the far side.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
