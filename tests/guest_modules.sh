#!/bin/bash
# Checks tests/vm/guest-modules.sh on a small made-up module folder: the load
# order follows modules.dep whatever order its lines list the dependencies
# in, compressed modules come out unpacked under their own name, built-in
# modules are left out and an unknown one is an error; the same holds for a
# folder without modules.dep, where each module's own depends= entry (in the
# NUL-separated strings of its .modinfo) names what it needs.
# usage: guest_modules.sh
set -u -o pipefail
script=$(dirname "$0")/vm/guest-modules.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

tree=$work/lib/modules/9.9.9
mkdir -p "$tree/kernel/drivers" "$tree/kernel/fs"
# name:the depends= entry of its .modinfo
for entry in core: ring:core bus-glue:ring pad:bus_glue hid: hid-generic:hid fsmod:; do
    name=${entry%%:*}
    printf 'module %s\0name=%s\0depends=%s\0vermagic=9.9.9\0' "$name" "${name//-/_}" "${entry#*:}" >"$work/$name.plain"
done
cp "$work/core.plain" "$tree/kernel/drivers/core.ko"
cp "$work/ring.plain" "$tree/kernel/drivers/ring.ko"
cp "$work/bus-glue.plain" "$tree/kernel/drivers/bus-glue.ko"
xz -c "$work/hid.plain" >"$tree/kernel/drivers/hid.ko.xz"
zstd -qc "$work/hid-generic.plain" >"$tree/kernel/drivers/hid-generic.ko.zst"
gzip -c "$work/pad.plain" >"$tree/kernel/drivers/pad.ko.gz"
cp "$work/fsmod.plain" "$tree/kernel/fs/fsmod.ko"
# pad needs bus_glue, which needs ring, which needs core; modules.dep lists
# every module's whole closure, here in an order that does not load.
cat >"$tree/modules.dep" <<'DEP'
kernel/drivers/core.ko:
kernel/drivers/ring.ko: kernel/drivers/core.ko
kernel/drivers/bus-glue.ko: kernel/drivers/core.ko kernel/drivers/ring.ko
kernel/drivers/pad.ko.gz: kernel/drivers/core.ko kernel/drivers/ring.ko kernel/drivers/bus-glue.ko
kernel/drivers/hid.ko.xz:
kernel/drivers/hid-generic.ko.zst: kernel/drivers/hid.ko.xz
kernel/fs/fsmod.ko:
DEP
printf 'kernel/drivers/input/evdev.ko\nkernel/fs/builtinfs.ko\n' >"$tree/modules.builtin"

# wanted modules | expected output, one file name per line joined by spaces
cases=(
    "pad|core.ko ring.ko bus_glue.ko pad.ko"
    "hid_generic|hid.ko hid_generic.ko"
    "hid-generic hid pad bus_glue|hid.ko hid_generic.ko core.ko ring.ko bus_glue.ko pad.ko"
    "evdev fsmod builtinfs|fsmod.ko"
    "evdev|"
)
# The same folder as a kernel package unpacked, before depmod.
unlisted=$work/unpacked/usr/lib/modules/9.9.9
mkdir -p "$unlisted"
cp -a "$tree/." "$unlisted/"
rm "$unlisted/modules.dep"
for case in "${cases[@]/#/$tree|}" "${cases[@]/#/$unlisted|}"; do
    folder=${case%%|*} case=${case#*|}
    wanted=${case%%|*} expected=${case#*|}
    rm -rf "$work/out"
    got=$(bash "$script" "$folder" "$work/out" $wanted 2>"$work/err" | tr '\n' ' ')
    status=$?
    got=${got% }
    problem=""
    [ $status = 0 ] || problem="status $status: $(cat "$work/err")"
    [ -z "$problem" ] && [ "$got" != "$expected" ] && problem="gave \"$got\", expected \"$expected\""
    if [ -z "$problem" ]; then
        for file in $got; do
            base=${file%.ko}
            plain=$work/${base//_/-}.plain
            cmp -s "$work/out/$file" "$plain" || problem="$file is not the module unpacked"
        done
        extra=$(ls "$work/out" | wc -l)
        [ "$extra" = "$(wc -w <<<"$got")" ] || [ -n "$problem" ] || problem="left $extra files in DEST"
    fi
    if [ -z "$problem" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL $folder $wanted: $problem"; fi
done

# A module the kernel has neither as a file nor built in stops the boot
# from being prepared, naming the module.
for folder in "$tree" "$unlisted"; do
    if bash "$script" "$folder" "$work/out" pad nosuch >/dev/null 2>"$work/err"; then
        failed=$((failed + 1)); echo "FAIL $folder nosuch: accepted"
    elif ! grep -q 'no module nosuch' "$work/err"; then
        failed=$((failed + 1)); echo "FAIL $folder nosuch: said $(cat "$work/err")"
    else
        passed=$((passed + 1))
    fi
done

echo "guest_modules: $passed passed, $failed failed"
[ $failed = 0 ]
