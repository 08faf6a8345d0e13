#!/bin/bash
# Runs the package's autopkgtests (debian/tests) on the packages that
# tests/debian-package.sh left in OUT, on a bare Debian SUITE (by default
# this machine's release):
#   unshare  the test that needs no machine of its own ("installed"), in a
#            container: autopkgtest-virt-unshare on a tarball of the bare tree;
#   qemu     every test, the virtual pad's among them, in a QEMU virtual
#            machine, emulated (TCG) and never with KVM.
# The tarball and the disk image are made with debootstrap and kept in
# QUILLDECK_TREE_CACHE (default /var/cache/quilldeck-ci) for up to
# QUILLDECK_TREE_DAYS days (default 7). Needs root.
# usage: autopkgtest.sh unshare|qemu OUT [SUITE]
set -eu
[ $# -ge 2 ] || { echo "usage: $0 unshare|qemu OUT [SUITE]" >&2; exit 2; }
mode=$1
out=$(realpath "$2")
. /etc/os-release
suite=${3:-$VERSION_CODENAME}
cache=${QUILLDECK_TREE_CACHE:-/var/cache/quilldeck-ci}
days=${QUILLDECK_TREE_DAYS:-7}
project=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "autopkgtest: skipped: debootstrap, the container's id maps and the image need root; run this as root"
    exit 77
fi
# A chroot cannot make a user namespace, which the container is.
if [ "$mode" = unshare ] && ! unshare --user true 2>/dev/null; then
    echo "autopkgtest: skipped: no user namespace can be made here (in a chroot, say): the container needs one"
    exit 77
fi
bash "$project/scripts/install-deps.sh" autopkgtest
deb=$(ls "$out"/quilldeck_*_amd64.deb)
# The tests come from the source package itself, unpacked.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-source --no-check -x "$(ls "$out"/quilldeck_*.dsc)" "$work/source" >/dev/null
source=$work/source

# The mirror this machine's apt uses, in either of apt's source formats.
mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v wanted="$VERSION_CODENAME" '
    /^$/ { if (found && uri) { print uri; exit } found = 0; uri = "" }
    /^URIs:/ { uri = $2 }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == wanted) found = 1 }
    END { if (found && uri) print uri }' | head -n 1)
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list 2>/dev/null | awk -v wanted="$VERSION_CODENAME" '
    $1 == "deb" { sub(/\[[^]]*\] */, ""); if ($3 == wanted) { print $2; exit } }')
mirror=${mirror:-http://deb.debian.org/debian}

fresh() { [ -f "$1" ] && [ -z "$(find "$1" -mmin +$((days * 24 * 60)))" ]; }
# A bare tree of the suite in $1, with the mirror's sources and lists,
# debootstrap's packages and those named in $2.
bareTree() {
    local tree=$1 include=$2
    rm -rf --one-file-system "$tree"
    debootstrap --variant=minbase ${include:+--include=$include} "$suite" "$tree" "$mirror" >"$tree.log" 2>&1 \
        || { echo "autopkgtest: debootstrap of $suite failed; its log is $tree.log" >&2; exit 1; }
    rm -f "$tree/etc/apt/sources.list"
    printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$mirror" "$suite" "$suite" >"$tree/etc/apt/sources.list.d/debian.sources"
    cp /etc/resolv.conf "$tree/etc/resolv.conf"
    chroot "$tree" apt-get update -qq
}
mkdir -p "$cache"
exec 9>"$cache/autopkgtest-$suite.lock"
flock 9
status=0
case $mode in
unshare)
    # The container's root is this machine's root mapped through newuidmap,
    # which takes its ranges from these files.
    for file in /etc/subuid /etc/subgid; do
        grep -q '^root:' "$file" 2>/dev/null || {
            echo "root:1000000:65536" >>"$file"
            echo "autopkgtest: added root:1000000:65536 to $file for the container's id map"
        }
    done
    tarball=$cache/autopkgtest-$suite.tar
    if ! fresh "$tarball"; then
        echo "autopkgtest: making a bare Debian $suite for the container from $mirror"
        bareTree "$cache/autopkgtest-$suite" ""
        tar -C "$cache/autopkgtest-$suite" -cf "$tarball.new" .
        rm -rf --one-file-system "$cache/autopkgtest-$suite"
        mv "$tarball.new" "$tarball"
    fi
    # The tarball's lists may be days old: the container reads the
    # mirror's own first.
    autopkgtest --test-name=installed --setup-commands='apt-get update -qq' "$deb" "$source" \
        -- unshare --release "$suite" --tarball "$tarball" || status=$?
    ;;
qemu)
    image=$cache/autopkgtest-$suite.qcow2
    if ! fresh "$image"; then
        # autopkgtest-build-qemu partitions its image through the kernel's
        # device mapper (vmdb2, kpartx); an image without partitions, made
        # from a tree by mkfs.ext4 -d and booted by QEMU from the tree's own
        # kernel, needs no device of the host's at all.
        echo "autopkgtest: making a QEMU image of a bare Debian $suite from $mirror"
        tree=$cache/autopkgtest-$suite-vm
        bareTree "$tree" systemd-sysv,udev,kmod,ifupdown,isc-dhcp-client,netbase,iproute2,python3
        # The initramfs needs only what mounts the image: the whole set of
        # modules takes minutes to pack under emulation's neighbours.
        mkdir -p "$tree/etc/initramfs-tools/conf.d"
        printf 'MODULES=list\nCOMPRESS=gzip\n' >"$tree/etc/initramfs-tools/conf.d/autopkgtest"
        printf '%s\n' virtio_pci virtio_blk ext4 crc32c_generic >"$tree/etc/initramfs-tools/modules"
        chroot "$tree" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            linux-image-amd64 initramfs-tools >/dev/null
        printf '/dev/vda / ext4 errors=remount-ro 0 1\n' >"$tree/etc/fstab"
        printf 'autopkgtest\n' >"$tree/etc/hostname"
        printf 'auto lo\niface lo inet loopback\n\nallow-hotplug eth0\niface eth0 inet dhcp\n' >"$tree/etc/network/interfaces"
        # The root shell on the second serial port that autopkgtest-virt-qemu
        # drives, as autopkgtest-build-qemu sets it up.
        AUTOPKGTEST_KEEP_APT_SOURCES=1 bash /usr/share/autopkgtest/setup-commands/setup-testbed "$tree" >"$tree.setup.log" 2>&1 \
            || { echo "autopkgtest: autopkgtest's setup-testbed failed; its log is $tree.setup.log" >&2; exit 1; }
        # autopkgtest-virt-qemu takes the virtio console's shell first; the
        # serial port's, which sends its output bit by bit, is less apt to
        # hand it a prompt in the same block as the output before it, which
        # it then waits for in vain. The shared folder's modules load at
        # boot, not in its few seconds of set-up.
        rm -f "$tree/etc/systemd/system/multi-user.target.wants/autopkgtest@hvc1.service"
        printf '%s\n' 9p 9pnet_virtio >"$tree/etc/modules-load.d/autopkgtest.conf"
        kernel=$(ls "$tree"/boot/vmlinuz-* | sort -V | tail -n 1)
        cp "$kernel" "$image.vmlinuz"
        cp "$tree/boot/initrd.img-${kernel#"$tree"/boot/vmlinuz-}" "$image.initrd"
        rm -f "$image.raw"
        mkfs.ext4 -q -F -L autopkgtest -d "$tree" "$image.raw" 6G
        qemu-img convert -O qcow2 "$image.raw" "$image.new"
        rm -rf --one-file-system "$image.raw" "$tree"
        mv "$image.new" "$image"
    fi
    # QEMU as autopkgtest-virt-qemu starts it, with the image's kernel booted
    # directly and emulation in place of KVM.
    cat >"$cache/autopkgtest-qemu" <<EOF
#!/bin/bash
arguments=()
for argument in "\$@"; do [ "\$argument" = -enable-kvm ] || arguments+=("\$argument"); done
exec qemu-system-x86_64 "\${arguments[@]}" -accel tcg -kernel "$image.vmlinuz" -initrd "$image.initrd" \\
    -append "root=/dev/vda rw console=ttyS0 net.ifnames=0"
EOF
    chmod 0755 "$cache/autopkgtest-qemu"
    # autopkgtest-virt-qemu copies this machine's /etc/timezone into the
    # guest with dpkg-reconfigure, and gives that 30 seconds, which an
    # emulated guest beside other work may not make: an empty one is
    # skipped, and the guest stays on UTC.
    timezone=()
    [ ! -e /etc/timezone ] || timezone=(mount --bind /dev/null /etc/timezone '&&')
    unshare --mount --propagation private sh -c "${timezone[*]} exec \"\$@\"" sh \
        autopkgtest "$deb" "$source" -- qemu --qemu-command="$cache/autopkgtest-qemu" --ram-size=2048 --cpus=2 \
        --timeout-reboot=600 "$image" || status=$?
    ;;
*) echo "usage: $0 unshare|qemu OUT [SUITE]" >&2; exit 2 ;;
esac
# autopkgtest's status 2 is a test skipped; 8, no test run.
[ "$status" = 0 ] && echo "autopkgtest: 1 passed, 0 failed" || echo "autopkgtest: 0 passed, 1 failed (autopkgtest's status $status)"
[ "$status" = 0 ]
