#!/bin/bash
# Runs a command on a copy of this project inside a bare Debian tree of
# another release, as root in a chroot: what CI uses to prove a second
# release on the same machine.
# usage: release-tree.sh SUITE [COMMAND]   (default: bash scripts/test.sh)
#
# The bare tree (debootstrap's minbase) is kept in QUILLDECK_TREE_CACHE
# (default /var/cache/quilldeck-ci), one folder per suite, and made again when
# it is missing or older than QUILLDECK_TREE_DAYS days (default 7), so that it
# follows the release's updates. Each run works on a throwaway copy of it,
# so what one run installs never reaches the next; only the downloaded .deb
# files are kept between runs, in SUITE.apt, to spare the mirror. Each run
# has an archive folder of its own, filled from SUITE.apt by hard links and
# merged back into it when the run ends: apt does not wait for the lock of
# its archive folder (DPkg::Lock::Timeout covers only dpkg's locks), so two
# trees that shared one would fail on each other's downloads.
set -eu
[ $# -ge 1 ] || { echo "usage: $0 SUITE [COMMAND]" >&2; exit 2; }
suite=$1
command=${2:-bash scripts/test.sh}
project=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUILLDECK_TREE_CACHE:-/var/cache/quilldeck-ci}
days=${QUILLDECK_TREE_DAYS:-7}
if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || { echo "release-tree: debootstrap and chroot need root; run this as root" >&2; exit 2; }
    exec sudo QUILLDECK_TREE_CACHE="$cache" QUILLDECK_TREE_DAYS="$days" bash "$0" "$@"
fi
bash "$project/scripts/install-deps.sh" tree

# The mirror and the security archive this machine's own apt uses, in either
# of apt's two source formats.
. /etc/os-release
archive() {
    local wanted=$1
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v wanted="$wanted" '
        /^$/ { if (found && uri) { print uri; exit } found = 0; uri = "" }
        /^URIs:/ { uri = $2 }
        /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == wanted) found = 1 }
        END { if (found && uri) print uri }' | head -n 1
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk -v wanted="$wanted" '
        $1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == wanted) { print $2; exit } }'
}
mirror=$(archive "$VERSION_CODENAME" | head -n 1)
security=$(archive "$VERSION_CODENAME-security" | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$cache"
base=$cache/$suite
exec 9>"$cache/$suite.lock"
flock 9
if [ ! -f "$base.made" ] || [ -n "$(find "$base.made" -mmin +$((days * 24 * 60)))" ]; then
    echo "release-tree: making a bare Debian $suite in $base from $mirror"
    rm -rf --one-file-system "$base" "$base.new" "$base.made"
    debootstrap --variant=minbase "$suite" "$base.new" "$mirror" >"$cache/$suite.log" 2>&1 \
        || { echo "release-tree: debootstrap of $suite failed; its log is $cache/$suite.log" >&2; exit 1; }
    rm -f "$base.new/etc/apt/sources.list"
    {
        printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\n' "$mirror" "$suite" "$suite"
        printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
        if [ -n "$security" ]; then
            printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\n' "$security" "$suite"
            printf 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
        fi
    } >"$base.new/etc/apt/sources.list.d/debian.sources"
    mv "$base.new" "$base"
    touch "$base.made"
fi

run=$(mktemp -d "$cache/$suite-run.XXXXXX")
mounts=()
cleanup() {
    local index
    for ((index = ${#mounts[@]} - 1; index >= 0; index--)); do
        umount "${mounts[index]}" 2>/dev/null || umount -l "${mounts[index]}"
    done
    # What this run downloaded is kept for the next ones. A name already in
    # the shared folder is the same file (apt names a .deb by package,
    # version and architecture); a link is made whole or not at all.
    find "$run/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -type f \
        -exec ln -t "$cache/$suite.apt" {} + 2>/dev/null || true
    # Nothing of the machine's own /dev or /proc may go with the copy.
    if findmnt -rn -o TARGET | grep -q "^$run/"; then
        echo "release-tree: $run still has mounts; left in place" >&2
    else
        rm -rf --one-file-system "$run"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
cp -a "$base/." "$run/"
flock -u 9
mkdir -p "$run/root/project" "$cache/$suite.apt" "$run/var/cache/apt/archives/partial"
find "$cache/$suite.apt" -maxdepth 1 -name '*.deb' -type f -exec ln -f -t "$run/var/cache/apt/archives" {} +
tar -C "$project" --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$run/root/project" -xf -
cp /etc/resolv.conf "$run/etc/resolv.conf"
bind() { mount "$@" && mounts+=("${*: -1}"); }
# The copy's root is made a mount point of its own, so that the tests that
# make a private mount namespace can make its "/" private.
bind --bind "$run" "$run"
mount --make-private "$run"
bind -t proc proc "$run/proc"
bind -t sysfs sys "$run/sys"
bind --bind /dev "$run/dev"
bind --bind /dev/pts "$run/dev/pts"

chroot "$run" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb CI="${CI:-}" bash -c "cd /root/project && $command"
