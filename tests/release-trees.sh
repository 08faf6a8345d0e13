#!/bin/bash
# Two trees of one release (scripts/release-tree.sh) install at once, as CI's
# passes do side by side: the first holds its apt archive lock (apt holds it
# from the download through dpkg's run, here kept while a Pre-Invoke command
# waits) while the second downloads and installs the same package. Both must
# succeed, and what they downloaded must reach the folder that the next runs
# are filled from.
# usage: release-trees.sh [SUITE]   (default: bookworm; as root)
set -u
suite=${1:-bookworm}
project=$(cd "$(dirname "$0")/.." && pwd)
cache=${QUILLDECK_TREE_CACHE:-/var/cache/quilldeck-ci}
package=cpio
[ "$(id -u)" = 0 ] || { echo "release-trees: debootstrap and chroot need root; run this as root" >&2; exit 2; }

# The release's bare tree, made or refreshed as every run does.
bash "$project/scripts/release-tree.sh" "$suite" true || { echo "FAIL cannot make the $suite tree"; exit 1; }
# A cache of the test's own, its tree linked from the shared one, so that its
# archive folder starts empty and the download is the test's.
own=$(mktemp -d "$cache/pair.XXXXXX")
first=""
release() {
    local tmp
    for tmp in "$own/$suite"-run.*/tmp; do [ ! -d "$tmp" ] || touch "$tmp/release"; done
}
cleanup() {
    [ -z "$first" ] || { release; wait "$first"; }
    rm -rf --one-file-system "$own"
}
trap cleanup EXIT
(flock 9 && cp -al "$cache/$suite" "$own/$suite" && cp -a "$cache/$suite.made" "$own/") 9>"$cache/$suite.lock" \
    || { echo "FAIL cannot link the $suite tree into $own"; exit 1; }
export QUILLDECK_TREE_CACHE=$own

install="apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends"
# The first waits in Pre-Invoke (at most 10 min) until it is told to go on.
hold='touch /tmp/holding; n=0; while [ ! -e /tmp/release ] && [ \$n -lt 6000 ]; do sleep 0.1; n=\$((n + 1)); done'
bash "$project/scripts/release-tree.sh" "$suite" \
    "$install -o DPkg::Pre-Invoke::=\"$hold\" $package >/dev/null && $package --version >/dev/null" \
    >"$own/first.log" 2>&1 </dev/null &
first=$!
started=$SECONDS
until compgen -G "$own/$suite-run.*/tmp/holding" >/dev/null; do
    kill -0 $first 2>/dev/null || { echo "FAIL the first tree ended before it held the lock:"; cat "$own/first.log"; exit 1; }
    [ $((SECONDS - started)) -lt 300 ] || { echo "FAIL the first tree did not reach dpkg in 300 s"; cat "$own/first.log"; exit 1; }
    sleep 0.2
done
echo "release-trees: the first $suite tree holds its archive lock; the second installs $package"
failures=0
bash "$project/scripts/release-tree.sh" "$suite" "$install $package >/dev/null && $package --version >/dev/null" \
    >"$own/second.log" 2>&1 </dev/null \
    || { echo "FAIL the second tree failed while the first held its lock:"; cat "$own/second.log"; failures=1; }
kill -0 $first 2>/dev/null || { echo "FAIL the first tree had ended before the second did"; failures=1; }
release
wait $first || { echo "FAIL the first tree failed:"; cat "$own/first.log"; failures=1; }
first=""
compgen -G "$own/$suite.apt/${package}_*.deb" >/dev/null \
    || { echo "FAIL the downloaded $package did not reach $suite.apt"; failures=1; }
[ $failures = 0 ] && echo "release-trees: two $suite trees installed $package at once in $((SECONDS - started)) s"
[ $failures = 0 ]
