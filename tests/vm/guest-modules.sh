#!/bin/bash
# Copies the kernel modules NAME... and every module they need out of a
# kernel's module folder into DEST, uncompressed, and prints their file names
# in an order that loads: each after the ones it needs. The dependencies and
# the files come from the kernel's own modules.dep, as modprobe reads them,
# so the list holds on any kernel release whatever its modules are split into
# or compressed with; busybox's insmod, which the guest's initramfs uses,
# loads plain .ko files only. A module the kernel has built in
# (modules.builtin) needs no loading and is left out.
# usage: guest-modules.sh MODULE_DIR DEST NAME...
set -eu
[ $# -ge 2 ] || { echo "usage: $0 MODULE_DIR DEST NAME..." >&2; exit 2; }
tree=$1 dest=$2
shift 2

# Module names treat - and _ alike, as modprobe does.
declare -A path_of=() needs=() builtin=() placed=()
if [ -f "$tree/modules.dep" ]; then
    listed=yes
    while IFS= read -r line; do
        file=${line%%:*} base=${line%%:*}
        base=${base##*/}
        base=${base%%.ko*}
        path_of[${base//-/_}]=$file
        needs[${base//-/_}]=${line#*:}
    done <"$tree/modules.dep"
else
    listed=""
    while IFS= read -r file; do
        base=${file##*/}
        base=${base%%.ko*}
        path_of[${base//-/_}]=$file
    done < <(find "$tree" \( -name '*.ko' -o -name '*.ko.*' \) -type f)
fi
if [ -f "$tree/modules.builtin" ]; then
    while IFS= read -r file; do
        base=${file##*/}
        base=${base%%.ko*}
        builtin[${base//-/_}]=1
    done <"$tree/modules.builtin"
fi

uncompress() {
    local tool=$1 file=$2 out=$3
    command -v "$tool" >/dev/null \
        || { echo "guest-modules: $tool is missing to unpack $file; run scripts/install-deps.sh test" >&2; exit 1; }
    "$tool" -dc "$file" >"$out"
}

place() {
    local name=${1//-/_} dep base file
    [ -z "${placed[$name]:-}" ] || return 0
    placed[$name]=1
    if [ -z "${path_of[$name]:-}" ]; then
        [ -n "${builtin[$name]:-}" ] && return 0
        echo "guest-modules: the kernel of $tree has no module $1, neither loadable nor built in" >&2
        exit 1
    fi
    file=${path_of[$name]}
    [[ $file == /* ]] || file=$tree/$file
    case $file in
    *.ko) cp "$file" "$dest/$name.ko" ;;
    *.ko.xz) uncompress xz "$file" "$dest/$name.ko" ;;
    *.ko.zst) uncompress zstd "$file" "$dest/$name.ko" ;;
    *.ko.gz) uncompress gzip "$file" "$dest/$name.ko" ;;
    *) echo "guest-modules: cannot unpack $file: unknown compression" >&2; exit 1 ;;
    esac
    [ -n "$listed" ] \
        || needs[$name]=$(tr '\0' '\n' <"$dest/$name.ko" | sed -n 's/^depends=//p' | head -n 1 | tr ',' ' ')
    for dep in ${needs[$name]}; do
        base=${dep##*/}
        place "${base%%.ko*}"
    done
    echo "$name.ko"
}

mkdir -p "$dest"
for wanted in "$@"; do
    place "$wanted"
done
