#!/bin/bash
# Shows quillDeck working without a key pad: installs what the demo needs
# (the daemon's build dependencies, QEMU, Debian's kernel, busybox), boots a
# small virtual machine, makes a virtual 20-key pad in it and runs quilldeck
# on it, tapping a few keys, then unplugs the pad.
#
# usage: demo.sh [-c FILE] [-k KEYS]
#   -c FILE  run the demo with this configuration instead of the example,
#            once quilldeck --check, run as you, finds that quilldeck would
#            start with it (else the demo stops with its message and status);
#            a copy of it runs in the virtual machine, its devicePath
#            replaced by the virtual pad's node, and its scripts run there as
#            root, where only /dev/shm is writable
#   -k KEYS  the keys to tap, as letters (default: A B G T and W, which is not
#            on the grid; with -c, every key from A to T)
set -eu
usage="usage: $0 [-c FILE] [-k KEYS]"
config="" keys="" given=""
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
    [ -e "$config" ] \
        || { echo "demo: there is no $config: give a configuration of your own, such as a copy of examples/quillDeck.yaml" >&2; exit 2; }
    # The virtual machine starts in the project's folder: a relative name
    # must not change its meaning there.
    given=$config
    config=$(realpath "$config")
    keys=${keys:-ABCDEFGHIJKLMNOPQRST}
fi
[[ -z $keys || $keys =~ ^[A-Za-z]+$ ]] \
    || { echo "demo: -k takes the keys to tap as letters, such as ABT, not $keys" >&2; exit 2; }
caller=$PWD
cd "$(dirname "$0")/.."
config=${config:-$PWD/examples/quillDeck.yaml}
keys=${keys:-ABGTW}
# build-demo/installed-packages lists what the demo installed, for its removal.
mkdir -p build-demo
QUILLDECK_INSTALLED=$PWD/build-demo/installed-packages bash scripts/install-deps.sh demo
cmake -S . -B build-demo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target quilldeck pad_demo >/dev/null
# The file itself, as the daemon would load it for you: the copy the virtual
# machine runs has another owner and mode, and another name. Its warnings are
# shown; the note on its devicePath is not, since the demo replaces it.
binary=$PWD/build-demo/quilldeck
if [ -n "$given" ]; then
    status=0
    checked=$(cd "$caller" && "$binary" --check -c "$given") || status=$?
    if [ $status != 0 ]; then
        echo "demo: quilldeck would not start with $given (status $status); mend it and run the demo again" >&2
        exit $status
    fi
    awk 'listed && /: note: / { skip = 3 } listed && skip > 0 { skip--; next } listed { print }
         / cells have a command\.$/ { listed = 1 }' <<<"$checked"
fi
exec bash tests/vm/run-in-vm.sh "$PWD/build-demo/pad_demo" "$PWD/build-demo/quilldeck" "$config" "$keys" \
    "${given:-examples/quillDeck.yaml}"
