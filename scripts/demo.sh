#!/bin/bash
# Shows quillDeck working without a key pad: installs what the demo needs
# (the daemon's build dependencies, QEMU, Debian's kernel, busybox), boots a
# small virtual machine, makes a virtual 20-key pad in it and runs quilldeck
# on it, tapping a few keys, then unplugs the pad.
#
# usage: demo.sh [-c FILE] [-k KEYS]
#   -c FILE  run the demo with this configuration instead of the example; its
#            devicePath is replaced by the virtual pad's node, and its scripts
#            run as root inside the virtual machine, where only /dev/shm is
#            writable
#   -k KEYS  the keys to tap, as letters (default: A B G T and W, which is not
#            on the grid; with -c, every key from A to T)
set -eu
usage="usage: $0 [-c FILE] [-k KEYS]"
config="" keys=""
while getopts c:k:h option; do
    case $option in
    c) config=$OPTARG ;;
    k) keys=$OPTARG ;;
    h) echo "$usage"; exit 0 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[ $# = 0 ] || { echo "$usage" >&2; exit 2; }
if [ -n "$config" ]; then
    [ -f "$config" ] && [ -r "$config" ] \
        || { echo "demo: cannot read the configuration $config: give a file you can read, such as examples/quillDeck.yaml" >&2; exit 2; }
    # The virtual machine starts in the project's folder: a relative name
    # must not change its meaning there.
    config=$(realpath "$config")
    keys=${keys:-ABCDEFGHIJKLMNOPQRST}
fi
[[ -z $keys || $keys =~ ^[A-Za-z]+$ ]] \
    || { echo "demo: -k takes the keys to tap as letters, such as ABT, not $keys" >&2; exit 2; }
cd "$(dirname "$0")/.."
config=${config:-$PWD/examples/quillDeck.yaml}
keys=${keys:-ABGTW}
bash scripts/install-deps.sh demo
cmake -S . -B build-demo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target quilldeck pad_demo >/dev/null
exec bash tests/vm/run-in-vm.sh "$PWD/build-demo/pad_demo" "$PWD/build-demo/quilldeck" "$config" "$keys"
