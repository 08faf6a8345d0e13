#!/bin/bash
# The refusals of quilldeck-setup that come before it looks at any device:
# each ends with its status and its message, and leaves udev's rules and the
# users' homes as they were. One case per line.
# usage: setup.sh QUILLDECK_SETUP
set -u
# A copy that any user may read: the checkout may lie in a folder that
# nobody else can enter (/root, say).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 0644 "$1" "$work/quilldeck-setup"
setup=$work/quilldeck-setup
passed=0 failed=0
before=$(ls -la /etc/udev/rules.d 2>&1)

# expect WHO STATUS TEXT -- ARGUMENT...: WHO is root (with no SUDO_USER) or
# nobody; the output must hold TEXT.
expect() {
    local who=$1 status=$2 text=$3
    shift 4
    local output got
    if [ "$who" = nobody ]; then
        output=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -u SUDO_USER bash "$setup" "$@" 2>&1)
    else
        output=$(env -u SUDO_USER bash "$setup" "$@" 2>&1)
    fi
    got=$?
    if [ "$got" = "$status" ] && [[ $output == *"$text"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL ($who) quilldeck-setup $*: status $got, wanted $status with '$text'; it said: $output"
    fi
}

if [ "$(id -u)" != 0 ]; then
    echo "setup: these cases need root, to run quilldeck-setup both as root and as another user"
    exit 1
fi
expect nobody 1 "needs root: run it as sudo quilldeck-setup" --
expect nobody 1 "needs root: run it as sudo quilldeck-setup --name left" -- --name left
expect root 2 "it needs the pad's user: quilldeck-setup --user NAME" --
expect root 2 "there is no user 'no-such-user'" -- --user no-such-user
expect root 2 "must not run as root" -- --user root
for name in ../x 'a b' 'x"y' 'a/b' '' 'x\y' '*' "$(printf 'a%.0s' {1..33})"; do
    expect root 2 "cannot be a pad's name: use up to 32 letters, digits, - and _" -- --user nobody --name "$name"
done
for seconds in 0 -1 abc 10000; do
    expect root 2 "--timeout takes a number of seconds from 1 to 9999" -- --user nobody --timeout "$seconds"
done
expect root 2 "--name needs a value" -- --name
expect root 2 "unknown argument '--grab'" -- --grab
expect root 0 "usage: quilldeck-setup" -- --help
expect root 1 "/dev/null is not an input event node" -- --user nobody --device /dev/null

[ "$(ls -la /etc/udev/rules.d 2>&1)" = "$before" ] || { failed=$((failed + 1)); echo "FAIL the udev rules changed"; }
echo "setup: $passed passed, $failed failed"
[ "$failed" = 0 ]
