#!/bin/bash
# Runs the commands of the README's first screen exactly as printed, on a
# bare tree of each Debian release (scripts/release-tree.sh), as a new user
# would: the demo, with a held key and --monitor, and its removal, as root
# without sudo and as a user who has sudo, then the package path as both.
# Each command block is the fenced block that follows a line
# "<!-- readme: NAME -->".
# usage: readme.sh [SUITE...]        (default: bookworm trixie)
#        readme.sh --block NAME      prints the commands of block NAME
#        readme.sh --inside          the checks themselves, inside a bare tree
#        readme.sh --tests-listed    checks, after scripts/test.sh on a bare
#                                    tree, that build/installed-packages lists
#                                    what it installed
set -u
project=$(cd "$(dirname "$0")/.." && pwd)
readme=$project/README.md

block() {
    local text
    text=$(awk -v name="$1" '
        $0 ~ "^[ \t]*<!-- readme: " name " -->[ \t]*$" { wanted = 1; next }
        wanted && /^[ \t]*```/ { if (inside) exit; inside = 1; next }
        inside { sub(/^[ \t]+/, ""); print }' "$readme")
    [ -n "$text" ] || { echo "readme: README.md has no block marked <!-- readme: $1 -->" >&2; return 1; }
    printf '%s\n' "$text"
}

failures=0
problem() { echo "FAIL $*"; failures=$((failures + 1)); }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# What the installed packages take, in MiB, as dpkg counts it.
installedSize() { dpkg-query -W -f='${Status} ${Installed-Size}\n' | awk '/install ok installed/ { k += $NF } END { print int(k / 1024) }'; }

# The package's files are there, its binary runs with the libraries the
# package pulled in, and its man page is a man page.
checkPackage() {
    local how=$1 status
    installed quilldeck || { problem "$how: the package quilldeck is not installed"; return; }
    for file in /usr/bin/quilldeck /usr/bin/quilldeck-setup /usr/share/man/man1/quilldeck.1.gz \
        /usr/share/man/man1/quilldeck-setup.1.gz /usr/lib/systemd/user/quilldeck.service; do
        [ -e "$file" ] || [ -e "${file/\/usr\/lib\//\/lib\/}" ] || problem "$how: $file is missing"
    done
    zcat /usr/share/man/man1/quilldeck.1.gz | grep -q '^\.TH QUILLDECK' || problem "$how: quilldeck.1.gz is not the man page"
    # An empty configuration does not load: the status that says so shows
    # that the binary starts.
    : >/tmp/readme-empty.yaml
    quilldeck -c /tmp/readme-empty.yaml >/dev/null 2>&1
    status=$?
    [ $status = 78 ] || problem "$how: quilldeck -c on an empty file gave status $status, not 78"
}

user=reader
asRoot() { (cd "$project" && bash -e -c "$1" </dev/null); }
asUser() { (cd /home/$user && runuser -u $user -- bash -e -c "$1" </dev/null); }

# The demo, run by WHO with RUNNER in the checkout FOLDER, prints the log and
# the scripts' output and leaves none of the test tools installed.
checkDemo() {
    local who=$1 runner=$2 folder=$3 before started output status size
    before=$(dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')
    size=$(installedSize)
    echo "+ $(block demo)   ($who)"
    started=$SECONDS
    output=$($runner "$(block demo)" 2>&1)
    status=$?
    echo "readme: the demo $who took $((SECONDS - started)) s and installed" \
        "$(($(dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') - before)) packages," \
        "$(($(installedSize) - size)) MiB; build-demo takes $(du -sm "$folder/build-demo" | cut -f1) MiB," \
        "its kernel $(du -sm "$folder/build-demo/kernel" 2>/dev/null | cut -f1) MiB"
    [ $status = 0 ] || problem "the demo $who ended with status $status"
    for line in '[I] Running script: echo "Hello from key A"' 'Hello from key A' 'Key T: the last key' \
        '[E] Key 17 not found in key map' '[E] Device disconnected. Exiting' 'That is the end of the demo.'; do
        grep -qF -- "$line" <<<"$output" || problem "the demo $who did not print: $line"
    done
    for tool in libgtest-dev clang valgrind lintian; do
        ! installed $tool || problem "the demo $who installed $tool, a test tool it does not need"
    done
    # A kernel, once installed, is never autoremoved: the demo unpacks its own.
    ! dpkg-query -W -f='${Status} ${Package}\n' 'linux-image-*' 2>/dev/null | grep -q '^install ok installed' \
        || problem "the demo $who installed a kernel: $(dpkg-query -W -f='${Package} ' 'linux-image-*')"
    [ -s "$folder/build-demo/installed-packages" ] || problem "the demo $who listed no package it installed"
    [ $failures = 0 ] || printf '%s\n' "$output"
}

# The removal BLOCK of what the demo installed, run by WHO with RUNNER in
# FOLDER, as printed: QEMU, busybox and yaml-cpp go, and the build folders.
checkRemoval() {
    local block=$1 who=$2 runner=$3 folder=$4 output
    echo "+ $(block "$block")   ($who)"
    output=$($runner "$(block "$block")" 2>&1) || problem "the demo's removal $who failed: $output"
    for package in qemu-system-x86 linux-image-amd64 busybox-static libyaml-cpp-dev; do
        ! installed $package || problem "the demo's removal $who left $package"
    done
    echo "readme: after the demo's removal $who $(dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed')" \
        "packages are installed, $(installedSize) MiB"
    [ ! -e "$folder/build-demo" ] && [ ! -e "$folder/build-deb" ] || problem "the demo's removal $who left a build folder"
}

inside() {
    . /etc/os-release
    echo "readme: on a bare $PRETTY_NAME: $(dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') packages, $(installedSize) MiB"
    checkDemo "as root" asRoot "$project"
    started=$SECONDS
    asRoot "$(block demo)" >/dev/null 2>&1 || problem "the demo as root, run again, failed"
    echo "readme: the demo as root, run again, took $((SECONDS - started)) s"

    # A held key, a page switch and --monitor's lines, as printed.
    echo "+ $(block demo-hold)   (as root)"
    output=$(asRoot "$(block demo-hold)" 2>&1) || problem "the demo with a held key ended with status $?"
    for pattern in '^Monitoring /dev/input/event[0-9]*; nothing is run\. Hold time 600 ms; page main\.' \
        'release 30 KEY_A A 0x0 held [0-9]* ms: script: echo "A tapped"$' \
        'release 30 KEY_A A 0x0 held (9[0-9][0-9]|1[0-9]{3}) ms: hold script: echo "A held"$' \
        ' Page tools$' 'release 30 KEY_A A 0x0 held [0-9]* ms: hold script: echo "tools: A held"$' \
        '^demo: quilldeck --monitor ended by SIGINT' '\[I\] Running hold script: echo "A held"$' '^A held$' \
        '\[I\] Page tools$' '^tools: A held$' '\[I\] Page main$' 'That is the end of the demo\.$'; do
        grep -Eq -- "$pattern" <<<"$output" || problem "the demo with a held key did not print a line like: $pattern"
    done
    # --monitor runs nothing: the scripts' output comes only after it.
    [ "$(grep -c '^A held$' <<<"$output")" = 1 ] || problem "the demo with a held key ran a script under --monitor"
    [ $failures = 0 ] || printf '%s\n' "$output"

    # The demo with a configuration of one's own, named relative to another
    # folder: the device it names is not the one used, the keys given are
    # tapped.
    printf '%s\n' 'devicePath: /dev/input/no-such-pad' 'logLevel: info' 'keyboard_layout:' '  row4:' \
        '    keys:' '      key3:' "        script: 'echo \"my own T: cell\"'" >/tmp/readme-own.yaml
    echo "+ scripts/demo.sh -c readme-own.yaml -k AT   (in /tmp)"
    output=$(cd /tmp && bash "$project/scripts/demo.sh" -c readme-own.yaml -k AT 2>&1 </dev/null)
    for line in '[W] No script found for key: 0x0' '[I] Running script: echo "my own T: cell"' 'my own T: cell' \
        '[E] Device disconnected. Exiting'; do
        grep -qF -- "$line" <<<"$output" || problem "the demo with -c did not print: $line"
    done
    ! grep -q 'Running script: echo "Hello from key A"' <<<"$output" || problem "the demo with -c ran the example's cells"
    [ $failures = 0 ] || printf '%s\n' "$output"

    # A file that quilldeck would refuse stops the demo before the virtual
    # machine, with quilldeck's own message naming that file, and its status.
    cp "$project/examples/quillDeck.yaml" /tmp/readme-open.yaml && chmod 0666 /tmp/readme-open.yaml
    printf 'devicePath: /dev/input/quilldeck\nkeyboard_layout:\n  row5: {}\n' >/tmp/readme-broken.yaml
    for file in readme-open.yaml readme-broken.yaml; do
        echo "+ scripts/demo.sh -c $file   (in /tmp)"
        started=$SECONDS
        output=$(cd /tmp && bash "$project/scripts/demo.sh" -c $file 2>&1 </dev/null)
        status=$?
        [ $status = 78 ] || problem "the demo with -c $file ended with status $status, not 78"
        # Before the virtual machine (the lines below show it): the bound
        # leaves room for a loaded machine, where the build's check alone
        # took 14 s.
        [ $((SECONDS - started)) -le 30 ] || problem "the demo with -c $file took $((SECONDS - started)) s to stop"
        grep -q "^quilldeck: cannot load configuration $file[: ]" <<<"$output" \
            || problem "the demo with -c $file did not give quilldeck's message on $file"
        grep -q "^demo: quilldeck would not start with $file (status 78)" <<<"$output" \
            || problem "the demo with -c $file did not say it stopped"
        ! grep -q 'quillDeck-demo\|virtual pad is at' <<<"$output" || problem "the demo with -c $file went on to the copy"
        [ $file != readme-open.yaml ] || grep -q "^quilldeck: cannot load configuration $file: other users may write it" <<<"$output" \
            || problem "the demo with a file of mode 0666 did not say that others may write it"
        [ $failures = 0 ] || printf '%s\n' "$output"
    done

    # What the demo installed goes, as printed for root. The block for a
    # user with sudo, pasted whole as a user would (no -e), fails here, as
    # root has no sudo, and leaves the list.
    bash -c "cd '$project' && $(block remove-demo)" >/dev/null 2>&1 </dev/null \
        && problem "the demo's removal with sudo worked as root without sudo"
    [ -s "$project/build-demo/installed-packages" ] \
        || problem "the demo's removal with sudo, failing as root, did not leave build-demo/installed-packages"
    checkRemoval remove-demo-root "as root" asRoot "$project"

    # A user who has sudo, in a checkout of their own.
    apt-get install -y -qq --no-install-recommends sudo >/dev/null </dev/null || problem "cannot install sudo"
    # sudo looks the machine's name up; a bare tree does not list it.
    echo "127.0.1.1 $(hostname)" >>/etc/hosts
    useradd -m $user && echo "$user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/$user
    tar -C "$project" --exclude=./build-demo -cf - . | runuser -u $user -- tar -C /home/$user -xf -
    checkDemo "as a user with sudo" asUser /home/$user
    checkRemoval remove-demo "as a user with sudo" asUser /home/$user
    # Line by line, as printed, to tell what install-deps.sh prints through
    # sudo (scripts/package.sh) from what apt prints when it has no terminal
    # to ask on, as here.
    echo "+ $(block package)   (as a user with sudo)"
    while IFS= read -r line; do
        output=$(asUser "$line" 2>&1) || { problem "the package path with sudo failed at $line: $output"; break; }
        if [[ $line == scripts/package.sh* ]]; then
            # sudo drops DEBIAN_FRONTEND unless it is passed on the far side.
            ! grep -q '^debconf: unable to initialize frontend' <<<"$output" \
                || problem "scripts/package.sh with sudo printed debconf's lines: $(grep '^debconf' <<<"$output")"
        fi
        grep -q '^debconf' <<<"$output" && echo "readme: with sudo, $line printed" \
            "$(grep -c '^debconf' <<<"$output") debconf lines, the first: $(grep -m 1 '^debconf' <<<"$output")"
    done <<<"$(block package)"
    checkPackage "with sudo"
    apt-get remove -y -qq quilldeck >/dev/null </dev/null || problem "cannot remove the package installed with sudo"

    # Root on a system without sudo (whose removal it refuses while root has
    # no password, unless forced).
    SUDO_FORCE_REMOVE=yes apt-get purge -y -qq sudo >/dev/null </dev/null
    ! command -v sudo >/dev/null || problem "cannot remove sudo for the path as root"
    echo "+ $(block package-root)   (as root)"
    asRoot "$(block package-root)" || problem "the package path as root failed"
    checkPackage "as root"
    [ $failures = 0 ] && echo "readme: the first screen's commands did what it says on $PRETTY_NAME"
    [ $failures = 0 ]
}

# After scripts/test.sh on a bare tree: its list names the test tools and
# the kernel it installed.
testsListed() {
    local list=$project/build/installed-packages
    [ -s "$list" ] || { echo "FAIL scripts/test.sh left no list in build/installed-packages"; return 1; }
    for package in libgtest-dev clang valgrind linux-image-amd64 qemu-system-x86; do
        grep -qx "$package" "$list" || problem "build/installed-packages does not list $package"
    done
    [ $failures = 0 ] && echo "readme: scripts/test.sh listed the $(wc -l <"$list") packages it installed in build/installed-packages"
    [ $failures = 0 ]
}

case ${1:-} in
--block) block "$2"; exit ;;
--inside) inside; exit ;;
--tests-listed) testsListed; exit ;;
esac
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)
for name in demo demo-hold remove-demo remove-demo-root tests package package-root; do block $name >/dev/null || exit 1; done
for suite in "${suites[@]}"; do
    started=$SECONDS
    bash "$project/scripts/release-tree.sh" "$suite" "bash tests/readme.sh --inside" || problem "on $suite"
    echo "readme: $suite took $((SECONDS - started)) s"
done
[ $failures = 0 ]
