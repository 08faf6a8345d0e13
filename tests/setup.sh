#!/bin/bash
# The refusals of quilldeck-setup that come before it waits for a key: each
# ends with its status and its message, and leaves udev's rules and the
# users' homes as they were. One case per line. They run in a mount
# namespace of their own, with made-up accounts in a copy of /etc/passwd and
# an empty folder over /etc/udev/rules.d, so that this machine's own are
# never touched.
# usage: setup.sh QUILLDECK_SETUP
set -u
if [ "$(id -u)" != 0 ]; then
    echo "setup: these cases need root, to run quilldeck-setup both as root and as another user"
    exit 1
fi
if [ -z "${SETUP_TEST_NAMESPACE:-}" ]; then
    # Inside a chroot that is not a mount point itself, "/" cannot be made
    # private, and the bind mounts below would reach the machine's own.
    if ! unshare --mount --propagation private true 2>/dev/null; then
        echo "setup: skipped: no private mount namespace here (in a chroot, / must be a mount point for one)"
        exit 77
    fi
    exec unshare --mount --propagation private env SETUP_TEST_NAMESPACE=1 bash "$0" "$@"
fi
# A copy that any user may read: the checkout may lie in a folder that
# nobody else can enter (/root, say). Its helper is the one built beside it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
install -m 0755 "$(dirname "$1")/read-key" "$work/read-key"
sed "s|^readonly read_key=.*|readonly read_key=$work/read-key|" "$1" >"$work/quilldeck-setup"
chmod 0644 "$work/quilldeck-setup"
setup=$work/quilldeck-setup
units=$(sed -n 's/^readonly units=//p' "$setup")

cp /etc/passwd "$work/passwd"
cat >>"$work/passwd" <<USERS
qdzero:x:0:0::/root:/bin/bash
qdsystem:x:999:999::$work/home/qdsystem:/bin/bash
qdnologin:x:1501:1501::$work/home/qdnologin:/usr/sbin/nologin
qdfalse:x:1502:1502::$work/home/qdfalse:/bin/false
qdpad:x:1503:1503::$work/home/qdpad:/bin/bash
qdother:x:1504:1504::$work/home/qdother:/bin/bash
USERS
chmod 0644 "$work/passwd"
mkdir -p "$work/rules"
mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/rules" /etc/udev/rules.d || {
    echo "setup: cannot bind the test's passwd and rules over /etc/passwd and /etc/udev/rules.d"
    exit 1
}
home=$work/home/qdpad
mkdir -p "$home/.config"
chown -R 1503:1503 "$work/home"
chmod 0755 "$work/home" "$home"
passed=0 failed=0
fail() {
    failed=$((failed + 1))
    echo "FAIL $*"
}
# Whatever a case leaves in the home and the rules, to compare with after.
state() { (cd "$work" && find home rules -printf '%p %y %m %l\n' | sort && cat rules/* 2>/dev/null); }

# expect WHO STATUS TEXT -- ARGUMENT...: WHO is root (with no SUDO_USER) or
# nobody; the output must hold TEXT, or be TEXT when it starts with "=".
expect() {
    local who=$1 status=$2 text=$3
    shift 4
    local output got before
    before=$(state)
    if [ "$who" = nobody ]; then
        output=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -u SUDO_USER bash "$setup" "$@" 2>&1)
    else
        output=$(env -u SUDO_USER ${locale:+LOCPATH=$work/locale LC_ALL=$locale} bash "$setup" "$@" 2>&1)
    fi
    got=$?
    if [ "$got" = "$status" ] && { [[ $text == =* && $output == "${text#=}" ]] || [[ $text != =* && $output == *"$text"* ]]; }; then
        passed=$((passed + 1))
    else
        fail "($who${locale:+ $locale}) quilldeck-setup $*: status $got, wanted $status with '$text'; it said: $output"
    fi
    [ "$(state)" = "$before" ] || fail "quilldeck-setup $* changed the home or the rules: $(diff <(echo "$before") <(state))"
}

expect nobody 1 "=quilldeck-setup: this changes udev's rules and needs root: run it as sudo quilldeck-setup" --
expect nobody 1 "needs root: run it as sudo quilldeck-setup --name left" -- --name left
expect root 2 "it needs the pad's user: quilldeck-setup --user NAME" --
expect root 2 "there is no user 'no-such-user'" -- --user no-such-user
expect root 2 "must not run as root" -- --user root
expect root 2 "must not run as root (qdzero has uid 0)" -- --user qdzero
expect root 2 "must not run as root (qdzero has uid 0)" -- --user qdzero --remove
for account in qdsystem nobody; do
    expect root 2 "is a system account" -- --user $account --device /dev/input/event0
    expect root 2 "is a system account" -- --user $account --remove
done
for account in qdnologin qdfalse; do
    expect root 2 "$account cannot log in" -- --user $account --device /dev/input/event0
done
for name in ../x 'a b' 'x"y' 'a/b' '' 'x\y' '*' "$(printf 'a%.0s' {1..33})"; do
    expect root 2 "cannot be a pad's name: use up to 32 letters, digits, - and _" -- --user qdpad --name "$name"
done
# Under a UTF-8 locale bash's [A-Za-z] takes in letters and digits of other
# scripts, which systemd refuses in a unit's name.
mkdir -p "$work/locale"
if localedef -i en_US -f UTF-8 "$work/locale/en_US.UTF-8" >/dev/null 2>&1; then
    for locale in en_US.UTF-8 C.UTF-8; do
        for name in déck ß ｄｅｃｋ ٣ 'l eft'; do
            expect root 2 "cannot be a pad's name" -- --user qdpad --name "$name"
        done
    done
    locale=""
else
    fail "cannot make the locale en_US.UTF-8 with localedef (package locales)"
fi
for seconds in 0 -1 abc 10000 ٣; do
    expect root 2 "--timeout takes a number of seconds from 1 to 9999" -- --user qdpad --timeout "$seconds"
done
expect root 2 "--name needs a value" -- --name
expect root 2 "unknown argument '--grab'" -- --grab
expect root 2 "--allow-keyboard goes with --device" -- --user qdpad --allow-keyboard
expect root 0 "usage: quilldeck-setup" -- --help
expect root 1 "/dev/null is not an input event node" -- --user qdpad --device /dev/null

# The configuration is opened only as a regular file: a FIFO would hold the
# set-up up for as long as its owner likes.
runuser -u qdpad -- mkfifo "$home/.config/quillDeck.yaml"
SECONDS=0
expect root 1 "$home/.config/quillDeck.yaml is a FIFO, not a regular file" -- --user qdpad --device /dev/null
[ "$SECONDS" -lt 20 ] || fail "the FIFO held the set-up up for $SECONDS seconds"
rm -f "$home/.config/quillDeck.yaml"

# Rules that are not this user's and this name's are left alone, by set-up
# and by --remove alike.
printf 'ACTION=="add", SUBSYSTEM=="input", ATTRS{id/vendor}=="1209", SYMLINK+="input/mine"\n' \
    >"$work/rules/70-quilldeck.rules"
expect root 1 "70-quilldeck.rules was not written by quilldeck-setup" -- --user qdpad --remove
expect root 1 "70-quilldeck.rules was not written by quilldeck-setup" -- --user qdpad --device /dev/null
printf '# Written by quilldeck-setup for the user qdother and the pad name quilldeck: the pad "X".\n' \
    >"$work/rules/70-quilldeck.rules"
expect root 1 "written by quilldeck-setup for another user or pad (qdother, quilldeck)" -- --user qdpad --remove
printf '# Written by quilldeck-setup for qdother: the pad "X".\n# Undo with: quilldeck-setup --remove\n' \
    >"$work/rules/70-quilldeck.rules"
expect root 1 "for another user or pad (qdother)" -- --user qdpad --remove
printf '# Written by quilldeck-setup for the user qdpad and the pad name quilldeck: the pad "X".\n' \
    >"$work/rules/70-quilldeck-left.rules"
expect root 1 "for another user or pad (qdpad, quilldeck)" -- --user qdpad --name left --remove
rm -f "$work/rules/"*

# The session helper serves every pad of the user: --remove disables it with
# the last pad and not before.
wants=$home/.config/systemd/user/default.target.wants
session=$home/.config/systemd/user/graphical-session.target.wants/quilldeck-session.service
runuser -u qdpad -- mkdir -p "$wants" "${session%/*}"
runuser -u qdpad -- ln -s "$units/quilldeck.service" "$wants/quilldeck.service"
runuser -u qdpad -- ln -s "$units/quilldeck@.service" "$wants/quilldeck@left.service"
runuser -u qdpad -- ln -s "$units/quilldeck-session.service" "$session"
for step in "--name left:quilldeck@left.service:yes" ":quilldeck.service:"; do
    IFS=: read -r option unit kept <<<"$step"
    # shellcheck disable=SC2086
    output=$(env -u SUDO_USER bash "$setup" --user qdpad $option --remove 2>&1)
    if [ $? != 0 ] || [[ $output != *"Disabled $unit for qdpad."* ]] || [ -L "$wants/$unit" ]; then
        fail "--remove $option did not disable $unit: $output"
    elif [ -n "$kept" ] && ! [ -L "$session" ]; then
        fail "--remove $option disabled the session helper while another pad is set up: $output"
    elif [ -z "$kept" ] && [ -L "$session" ]; then
        fail "--remove $option of the last pad left the session helper enabled: $output"
    else
        passed=$((passed + 1))
    fi
done

echo "setup: $passed passed, $failed failed"
[ "$failed" = 0 ]
