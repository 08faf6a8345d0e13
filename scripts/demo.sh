#!/bin/bash
# Shows quillDeck working without a key pad: installs what the demo needs
# (the daemon's build dependencies, QEMU, busybox), boots a small virtual
# machine on Debian's kernel (this machine's own, or Debian's kernel package
# downloaded into build-demo/ and unpacked there, not installed), makes a
# virtual 20-key pad in it and runs quilldeck on it, tapping a few keys, then
# unplugs the pad.
#
# usage: demo.sh [-c FILE] [-k KEYS] [-m]
#   -c FILE  run the demo with this configuration instead of the example,
#            once quilldeck --check, run as you, finds that quilldeck would
#            start with it (else the demo stops with its message and status);
#            a copy of it runs in the virtual machine, its devicePath
#            replaced by the virtual pad's node, and its scripts run there as
#            root, where only /dev/shm is writable
#   -k KEYS  the keys to press, as letters, each tapped, or held for MS
#            milliseconds (1 to 10000) when followed by :MS, commas between
#            them allowed (A:900,B); default: A B G T and W, which is not on
#            the grid; with -c, every key from A to T
#   -m       first show what quilldeck --monitor prints for those keys (it
#            runs nothing), then run quilldeck on them
set -eu
usage="usage: $0 [-c FILE] [-k KEYS] [-m]"
config="" keys="" given="" monitor=()
while getopts c:k:mh option; do
    case $option in
    c) config=$OPTARG ;;
    k) keys=$OPTARG ;;
    m) monitor=(--monitor) ;;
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
[[ -z $keys || $keys =~ ^([A-Za-z](:[0-9]+)?,?)+$ ]] \
    || { echo "demo: -k takes the keys as letters, each held MS milliseconds with :MS, such as AB:900T, not $keys" >&2; exit 2; }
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
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)
# The versioned package that linux-image-amd64 stands for, downloaded as a
# file: apt-get download needs no root, and as root it would hand the
# download to the user _apt, who may not write into this folder.
fetchKernel() {
    local package="" try options=()
    [ "$(id -u)" != 0 ] || options=(-o APT::Sandbox::User=root)
    for try in 1 2; do
        package=$(apt-cache depends linux-image-amd64 2>/dev/null \
            | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
        rm -rf build-demo/kernel.new && mkdir -p build-demo/kernel.new
        [ -n "$package" ] && echo "demo: downloading $package, Debian's kernel, into build-demo/kernel (not installed)" \
            && (cd build-demo/kernel.new && apt-get download -qq "${options[@]}" "$package" 2>/dev/null) && break
        [ $try = 2 ] || "${sudo[@]}" apt-get update -qq
        package=""
    done
    [ -n "$package" ] || { echo "demo: cannot download Debian's kernel package (linux-image-amd64)" >&2; exit 1; }
    dpkg-deb -x build-demo/kernel.new/"$package"_*.deb build-demo/kernel.new
    rm -f build-demo/kernel.new/*.deb
    rm -rf build-demo/kernel && mv build-demo/kernel.new build-demo/kernel
}
# A kernel that is installed is never autoremoved, and what it recommends
# stays with it: the demo unpacks one of its own instead when this machine
# has none that the virtual pad can run on.
if ! bash tests/vm/find-kernel.sh / >/dev/null; then
    export QUILLDECK_KERNEL_ROOT=$PWD/build-demo/kernel
    bash tests/vm/find-kernel.sh "$QUILLDECK_KERNEL_ROOT" >/dev/null || fetchKernel
fi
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
exec bash tests/vm/run-in-vm.sh "$PWD/build-demo/pad_demo" "${monitor[@]}" "$PWD/build-demo/quilldeck" "$config" "$keys" \
    "${given:-examples/quillDeck.yaml}"
