#!/bin/bash
# Boots Debian's kernel under qemu (software emulation) with this machine's
# whole file tree shared read-only, and runs one command inside it, chrooted
# into that tree, so that the guest runs the binaries built here against a
# real evdev and uinput. The command's output is printed here and its exit
# status becomes this script's.
#
# usage: run-in-vm.sh [-t SECONDS] [-s] COMMAND [ARG...]
# In the guest the command starts in the current folder, as root, with TMPDIR
# set to /dev/shm, a tmpfs of the guest's own (nothing else is writable there
# but /dev).
#
# With -s the guest boots systemd as process 1 instead, on a writable copy of
# this machine's tree (an overlay on a tmpfs), with a user "qd" (uid 1000)
# logged in on tty1; the command then runs as root from a system unit once
# the boot is done, and everything in the guest is writable.
#
# With -u (together with -s) the guest also has a USB controller (qemu-xhci,
# id xhci) and four spare displays (qdisp1 to qdisp4) to bind USB keyboards
# to, and the command can drive QEMU's monitor: it finds in VM_QMP a folder
# where each file NAME.request holding one QMP command is answered by a file
# NAME.reply (see qmp-relay.sh). Keys sent with input-send-event to a display
# reach the keyboard bound to it; without a display, the PS/2 keyboard.
set -u
timeout=240 systemd="" usb=""
while [ $# -gt 0 ]; do
    case $1 in
    -t) timeout=$2; shift 2 ;;
    -s) systemd=yes; shift ;;
    -u) usb=yes; shift ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-t SECONDS] [-s [-u]] COMMAND [ARG...]" >&2; exit 2; }
[ -z "$usb" ] || [ -n "$systemd" ] || { echo "run-in-vm: -u needs -s" >&2; exit 2; }

# The newest kernel with uinput, from this machine's /boot or, with
# QUILLDECK_KERNEL_ROOT=DIR, from DIR/boot and DIR's module folder (as the
# demo unpacks Debian's kernel package without installing it).
kernelRoot=${QUILLDECK_KERNEL_ROOT:-/}
if ! found=$(bash "$(dirname "$0")/find-kernel.sh" "$kernelRoot"); then
    if [ -n "${QUILLDECK_KERNEL_ROOT:-}" ]; then
        echo "run-in-vm: no kernel with uinput in $kernelRoot/boot" >&2
    else
        echo "run-in-vm: no kernel with uinput in /boot; install linux-image-amd64 (scripts/install-deps.sh test)" >&2
    fi
    exit 2
fi
{ read -r image; read -r moduleDir; } <<<"$found"
for tool in qemu-system-x86_64 cpio; do
    command -v $tool >/dev/null || { echo "run-in-vm: $tool is missing; run scripts/install-deps.sh test" >&2; exit 2; }
done
busybox=/bin/busybox
[ -x $busybox ] && $busybox --list 2>/dev/null | grep -qx insmod \
    || { echo "run-in-vm: busybox-static is missing; run scripts/install-deps.sh test" >&2; exit 2; }

# The folder shared for the results lives outside /tmp, which a test may
# want to keep clean.
work=$(mktemp -d "${VM_WORK_ROOT:-/var/tmp}/quilldeck-vm.XXXXXX")
[ -n "${VM_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/initrd/{bin,modules,proc,sys,dev}
cp $busybox "$work/initrd/bin/busybox"

# The input devices, the shares and, for systemd, its root's overlay, the
# automounts it sets up and QEMU's USB keyboard; what these need comes with
# them, in load order.
wanted=(evdev uinput virtio_pci 9pnet_virtio 9p)
[ -n "$systemd" ] && wanted+=(overlay autofs4 xhci_pci usbhid hid_generic)
bash "$(dirname "$0")/guest-modules.sh" "$moduleDir" "$work/initrd/modules" "${wanted[@]}" \
    >"$work/initrd/modules.list" || exit 2

{
    printf 'cd %q\n' "$PWD"
    printf 'export TMPDIR=/dev/shm HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n'
    [ -z "$usb" ] || printf 'export VM_QMP=%q\n' "$work/qmp"
    printf '%q ' "$@"
    printf '\n'
} >"$work/command.sh"

# The guest's root: the host's tree itself, or with -s a writable overlay on it.
root=/host
[ -n "$systemd" ] && root=/root
cat >"$work/initrd/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in \$(cat /modules.list); do insmod /modules/\$module || echo "insmod \$module failed"; done
mkdir -p /host /root /upper
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 host /host || echo "9p mount of the host failed"
INIT
if [ -n "$systemd" ]; then
    cat >>"$work/initrd/init" <<INIT
mount -t tmpfs -o mode=0755 upper /upper
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/host,upperdir=/upper/data,workdir=/upper/work root /root || echo "overlay mount failed"
INIT
fi
cat >>"$work/initrd/init" <<INIT
mount -t 9p -o trans=virtio,version=9p2000.L,rw,msize=262144 work $root$work || echo "9p mount of the work folder failed"
for dir in proc sys dev; do mount -o bind /\$dir $root/\$dir; done
INIT
if [ -n "$systemd" ]; then
    bash "$(dirname "$0")/systemd-guest.sh" "$work" >"$work/initrd/prepare.sh"
    cat >>"$work/initrd/init" <<INIT
chroot /root /bin/bash /proc/1/root/prepare.sh >/root$work/prepare.log 2>&1
umount /root/proc /root/sys /root/dev
exec switch_root /root /lib/systemd/systemd
INIT
else
    cat >>"$work/initrd/init" <<INIT
mkdir -p /dev/shm /dev/pts
mount -t tmpfs run /host/run
mount -t tmpfs shm /dev/shm
chroot /host /bin/bash $work/command.sh >/host$work/output 2>&1 </dev/null
echo \$? >/host$work/status
sync
poweroff -f
INIT
fi
chmod +x "$work/initrd/init"
(cd "$work/initrd" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd.gz"

memory=1024 cpus=2
[ -n "$systemd" ] && memory=2048 cpus=4
devices=()
if [ -n "$usb" ]; then
    # The monitor's pipes stay on this side: the guest sees only the folder
    # of requests and replies.
    monitor=$work/monitor/qmp
    mkdir -p "$work/qmp" "$work/monitor"
    mkfifo "$monitor.in" "$monitor.out"
    devices=(-device qemu-xhci,id=xhci -chardev pipe,id=qmp,path="$monitor" -mon chardev=qmp,mode=control)
    for display in 1 2 3 4; do devices+=(-device bochs-display,id=qdisp$display); done
fi
timeout "$timeout" qemu-system-x86_64 -accel tcg -m $memory -smp $cpus -nographic -no-reboot \
    -kernel "$image" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$work",mount_tag=work,security_model=none,multidevs=remap \
    "${devices[@]}" </dev/null >"$work/console" 2>&1 &
qemu_pid=$!
relay=""
if [ -n "$usb" ]; then
    bash "$(dirname "$0")/qmp-relay.sh" "$work/qmp" "$monitor" $qemu_pid 2>"$work/relay.log" &
    relay=$!
fi
wait $qemu_pid
qemu=$?
[ -z "$relay" ] || kill $relay 2>/dev/null

[ -f "$work/output" ] && cat "$work/output"
if [ ! -f "$work/status" ]; then
    if [ $qemu = 124 ]; then echo "run-in-vm: the virtual machine ran past ${timeout}s" >&2
    else echo "run-in-vm: the virtual machine stopped without running the command (qemu status $qemu)" >&2; fi
    echo "run-in-vm: its console said:" >&2
    tr -d '\r' <"$work/console" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tail -n 40 >&2
    exit 2
fi
exit "$(cat "$work/status")"
