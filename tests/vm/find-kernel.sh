#!/bin/bash
# Prints the newest kernel under ROOT (default /) that has uinput, as a module
# (plain or compressed: Debian 12's are .ko, Debian 13's .ko.xz) or built in:
# its image on the first line, its module folder on the second. A root may be
# an installed system or a kernel package unpacked with dpkg-deb -x, which
# has no modules.dep yet and, from Debian 13 on, keeps its modules under
# usr/lib/modules.
# usage: find-kernel.sh [ROOT]
set -u
root=${1:-/}
root=${root%/}
image="" modules=""
for candidate in $(ls "$root"/boot/vmlinuz-* 2>/dev/null | sort -V); do
    version=${candidate##*/vmlinuz-}
    for dir in "$root/lib/modules/$version" "$root/usr/lib/modules/$version"; do
        [ -d "$dir" ] || continue
        if [ -n "$(find "$dir" -name 'uinput.ko*' -print -quit 2>/dev/null)" ] \
            || grep -qE '(^|/)uinput\.ko$' "$dir/modules.builtin" 2>/dev/null; then
            image=$candidate modules=$dir
            break
        fi
    done
done
[ -n "$image" ] || exit 1
printf '%s\n%s\n' "$image" "$modules"
