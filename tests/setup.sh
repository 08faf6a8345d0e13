#!/bin/bash
# The refusals of quilldeck-setup that come before it waits for a key: each
# ends with its status and its message, and leaves udev's rules and the
# users' homes as they were. One case per line. Then a table of the faults
# that set-up once had, one row each, for those that need neither udev nor
# systemd; the service VM's Setup cases hold the others. They run in a
# mount namespace of their own, with made-up accounts in a copy of
# /etc/passwd, an empty folder over /etc/udev/rules.d and a tmpfs over /run
# (where the lock is), so that this machine's own are never touched.
# usage: setup.sh QUILLDECK_SETUP FORKING_CHAIN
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
# nobody else can enter (/root, say). The tool under test is the build's
# test-only one, whose every system path lies under the folder that
# QUILLDECK_SETUP_TEST_ROOT names: the rules, the journal, the lock, /dev,
# /sys, the user's runtime folder, and the programs it runs (stand-ins for
# the pad's reader, udevadm and systemctl). Everything of a run (its folder,
# its made-up users' uids) is its own, so that copies can run at once.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
work=$(realpath "$work")
source=$(cd "$(dirname "$0")/.." && pwd)
setup=$work/quilldeck-setup-test
install -m 0755 "$1" "$setup"
install -m 0755 "$(dirname "$1")/read-key" "$work/read-key"
install -m 0755 "$2" "$work/forking_chain"
root=$work/root
units=$root/units

# Made-up accounts, with uids no other copy of this test has at the same time.
base=$((2000000 + $$ * 8))
uid_pad=$base uid_other=$((base + 1)) uid_nologin=$((base + 2)) uid_false=$((base + 3))
cp /etc/passwd "$work/passwd"
cat >>"$work/passwd" <<USERS
qdzero:x:0:0::/root:/bin/bash
qdsystem:x:999:999::$work/home/qdsystem:/bin/bash
qdnologin:x:$uid_nologin:$uid_nologin::$work/home/qdnologin:/usr/sbin/nologin
qdfalse:x:$uid_false:$uid_false::$work/home/qdfalse:/bin/false
qdpad:x:$uid_pad:$uid_pad::$work/home/qdpad:/bin/bash
qdother:x:$uid_other:$uid_other::$work/home/qdother:/bin/bash
qdldap:x:1234567890:1234567890::$work/home/qdldap:/bin/bash
USERS
chmod 0644 "$work/passwd"
mkdir -p "$work/rules"
# The machine's own rules folder and /run are covered as well, should the
# tool ever reach past its test folder.
mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/rules" /etc/udev/rules.d &&
    mount -t tmpfs -o mode=0755 quilldeck-setup-test /run || {
    echo "setup: cannot bind the test's passwd and rules over /etc/passwd and /etc/udev/rules.d, or a tmpfs over /run"
    exit 1
}
home=$work/home/qdpad
mkdir -p "$home/.config" "$work/home/qdother" "$work/home/qdldap"
chown -R $uid_pad:$uid_pad "$home"
chown $uid_other:$uid_other "$work/home/qdother"
chown 1234567890:1234567890 "$work/home/qdldap"
chmod 0755 "$work/home" "$home" "$work/home/qdother" "$work/home/qdldap"

# The machine the tool sees: a keyboard (event3) and two pads of one model
# (event7, event8), each with its udev properties; the stand-ins read and
# change what lies here.
rules=$root/etc/udev/rules.d
mkdir -p "$rules" "$root/etc/modules-load.d" "$root/dev/input" "$root/bin" "$root/libexec" "$units" "$root/udev" "$root/systemd/active" \
    "$root/systemd/pid" "$root/run/user/$uid_pad" "$root/var/lib"
chmod 0777 "$root/systemd/active" "$root/systemd/pid" "$root/systemd"
chown $uid_pad:$uid_pad "$root/run/user/$uid_pad"
chmod 0700 "$root/run/user/$uid_pad"
install -m 0644 "$source/examples/quillDeck.yaml" "$root/example.yaml"
for device in "event3 AT Translated Set 2 keyboard 0001 0001 - platform-i8042-serio-0 i8042" \
    "event7 Test Pad 1209 0020 QDT1 pci-0000:00:14.0-usb-0:1:1.0 usb" \
    "event8 Test Pad 1209 0020 QDT2 pci-0000:00:14.0-usb-0:2:1.0 usb"; do
    read -r node words <<<"$device"
    read -r -a fields <<<"$words"
    count=${#fields[@]}
    name=${fields[*]:0:count-5} vendor=${fields[count-5]} product=${fields[count-4]} serial=${fields[count-3]}
    port=${fields[count-2]} bus=${fields[count-1]}
    mknod -m 0666 "$root/dev/input/$node" c 1 3
    mkdir -p "$root/sys/devices/$node/id"
    mkdir -p "$root/sys/class/input/$node"
    ln -s "$root/sys/devices/$node" "$root/sys/class/input/$node/device"
    echo "$name" >"$root/sys/devices/$node/name"
    echo "$vendor" >"$root/sys/devices/$node/id/vendor"
    echo "$product" >"$root/sys/devices/$node/id/product"
    {
        [ "$serial" = - ] || echo "ID_SERIAL_SHORT=$serial"
        echo "ID_PATH=$port"
        echo "ID_BUS=$bus"
    } >"$root/udev/$node"
done
# read-key's waits for keys, stood in for: the key comes from the node that
# $root/key names (or never, with "hang"), the Enter from the keyboard.
cat >"$root/libexec/read-key" <<STANDIN
#!/bin/bash
case \$1 in
file | link | flush | exec | code) exec "$work/read-key" "\$@" ;;
esac
if [ "\$1" = 0 ]; then
    # A pad of other keys than A to T, while $root/no-letters is there.
    [ "\$2" = letters ] && [ -e "$root/no-letters" ] && exit 2
    shift 2
    for node; do echo "\$node"; done
    exit 0
fi
case \$2 in
letters | any | keys=*)
    echo "\$2" >"$root/read-key-mode"
    key=\$(cat "$root/key" 2>/dev/null)
    if [ "\$key" = hang ]; then echo \$\$ >"$root/key-pid"; exec sleep 60; fi
    echo "$root/dev/input/\${key:-event7}"
    cat "$root/key-sent" 2>/dev/null || echo "30 a" ;;
enter) printf '%s\n28 enter\n' "$root/dev/input/event3" ;;
esac
STANDIN
# udevadm: info from the properties above and the links; a trigger names
# each pad by the rules that match its serial number or its port. A
# subcommand named in $root/udev-fails fails as udevadm does without udevd;
# with $root/udev-slow, a trigger takes a second, its pid in $root/udev-pid;
# with $root/udev-stale, a trigger changes nothing and says all is well; the
# node that $root/unplug names is unplugged when udev is asked about it.
cat >"$root/bin/udevadm" <<STANDIN
#!/bin/bash
if grep -qx "\$1" "$root/udev-fails" 2>/dev/null; then
    echo "Failed to send reload request: No such file or directory" >&2
    exit 1
fi
case \$1 in
info)
    node=\${3#--name=}
    [ "\$(cat "$root/unplug" 2>/dev/null)" = "\${node##*/}" ] && rm -f "\$node"
    [ -e "\$node" ] || { echo "Unknown device \"\$node\": No such device" >&2; exit 4; }
    cat "$root/udev/\${node##*/}"
    links=""
    for link in "$root"/dev/input/quilldeck*; do
        [ -L "\$link" ] && [ "\$(readlink -f "\$link")" = "\$node" ] && links="\$links \$link"
    done
    echo "DEVLINKS=\${links# }" ;;
trigger)
    if [ -e "$root/udev-slow" ]; then echo \$\$ >"$root/udev-pid"; sleep 1; fi
    [ -e "$root/udev-stale" ] && exit 0
    # The uinput node, given to the user at the seat (logged in, here) by
    # any rule that tags it as 73-seat-late.rules gives tagged nodes; udev's
    # TAGS keep a tag once given, its CURRENT_TAGS are the rules' now.
    if [[ " \$* " == *" --subsystem-match=misc "* ]]; then
        if grep -qs 'KERNEL=="uinput".*TAG+="uaccess"' "$root"/etc/udev/rules.d/*.rules; then
            printf 'TAGS=:seat:uaccess:\nCURRENT_TAGS=:seat:uaccess:\n' >"$root/udev/uinput"
            [ -e "$root/dev/uinput" ] && [ -S "$root/run/user/$uid_pad/bus" ] && setfacl -m u:$uid_pad:rw "$root/dev/uinput"
        elif [ -e "$root/udev/uinput" ]; then
            printf 'TAGS=:seat:uaccess:\nCURRENT_TAGS=:seat:\n' >"$root/udev/uinput"
        fi
        exit 0
    fi
    rm -f "$root"/dev/input/quilldeck*
    for rule in "$root"/etc/udev/rules.d/*.rules; do
        [ -f "\$rule" ] || continue
        link=\$(sed -n 's/.*SYMLINK+="input\/\([^"]*\)".*/\1/p' "\$rule")
        serial=\$(sed -n 's/.*ENV{ID_SERIAL_SHORT}=="\([^"]*\)".*/\1/p' "\$rule")
        port=\$(sed -n 's/.*ENV{ID_PATH}=="\([^"]*\)".*/\1/p' "\$rule")
        for properties in "$root"/udev/event*; do
            { [ -n "\$serial" ] && grep -qx "ID_SERIAL_SHORT=\$serial" "\$properties"; } ||
                { [ -n "\$port" ] && grep -qx "ID_PATH=\$port" "\$properties"; } || continue
            [ -n "\$link" ] && ln -sfn "\${properties##*/}" "$root/dev/input/\$link"
        done
    done ;;
esac
exit 0
STANDIN
# modprobe: uinput loaded makes its node, root's alone, and its folders in
# sysfs (its reference count 0); unloaded, they go, unless it is in use. It
# fails while $root/udev-fails names it.
cat >"$root/bin/modprobe" <<STANDIN
#!/bin/bash
echo "modprobe \$*" >>"$root/modprobe.log"
if grep -qx modprobe "$root/udev-fails" 2>/dev/null; then
    echo "modprobe: FATAL: Module uinput not found in directory /lib/modules/6.1.0-test" >&2
    exit 1
fi
case \$1 in
-r) if [ "\$(cat "$root/sys/module/uinput/refcnt" 2>/dev/null || echo 0)" != 0 ]; then
        echo "modprobe: FATAL: Module uinput is in use." >&2
        exit 1
    fi
    rm -rf "$root/sys/class/misc/uinput" "$root/sys/module/uinput" "$root/dev/uinput" ;;
uinput) mkdir -p "$root/sys/class/misc/uinput" "$root/sys/module/uinput/holders" &&
    { [ -e "$root/sys/module/uinput/refcnt" ] || echo 0 >"$root/sys/module/uinput/refcnt"; } &&
    { [ -e "$root/dev/uinput" ] || install -m 0600 /dev/null "$root/dev/uinput"; } ;;
esac
STANDIN
# systemctl --user, run as the user: a unit is active while its file in
# $root/systemd/active is there; a started pad unit holds its pad open; a
# start fails while $root/systemd/fail-start is there.
cat >"$root/bin/systemctl" <<STANDIN
#!/bin/bash
state=$root/systemd
shift
command=\$1
shift
case \$command in
list-units)
    for unit in "\$state"/active/*; do [ -e "\$unit" ] && echo "\${unit##*/} loaded active running quillDeck"; done
    exit 0 ;;
stop)
    for unit; do
        [ -f "\$state/pid/\$unit" ] && kill "\$(cat "\$state/pid/\$unit")" 2>/dev/null
        rm -f "\$state/active/\$unit" "\$state/pid/\$unit"
    done ;;
start | restart)
    for unit; do
        if [ -e "\$state/fail-start" ]; then
            echo "Job for \$unit failed because the control process exited with error code." >&2
            exit 1
        fi
        touch "\$state/active/\$unit"
        rm -f "\$state/pid/\$unit"
        touch "\$state/start/\$unit"
        for _ in \$(seq 50); do [ -s "\$state/pid/\$unit" ] && break; sleep 0.05; done
    done ;;
is-active)
    [ -e "\$state/active/\$1" ] && { echo active; exit 0; }
    echo inactive
    exit 3 ;;
is-enabled)
    [ -L "\$HOME/.config/systemd/user/default.target.wants/\$1" ] && { echo enabled; exit 0; }
    echo disabled
    exit 1 ;;
show)
    unit=\${*: -1}
    cat "\$state/pid/\$unit" 2>/dev/null || echo 0 ;;
esac
exit 0
STANDIN
# The user's manager, stood in for: outside every step of the set-up, it
# starts a process of the user's that holds the pad of each unit asked for.
mkdir -p "$root/systemd/start"
chmod 0777 "$root/systemd/start"
(
    while sleep 0.05; do
        for request in "$root"/systemd/start/*; do
            [ -e "$request" ] || continue
            unit=${request##*/} name=${request##*/quilldeck}
            name=${name#@} name=${name%.service}
            rm -f "$request"
            setpriv --reuid=$uid_pad --regid=$uid_pad --clear-groups \
                sh -c 'exec sleep 300 <"$1"' sh "$root/dev/input/quilldeck${name:+-$name}" >/dev/null 2>&1 &
            echo $! >"$root/systemd/pid/$unit"
        done
    done
) &
manager=$!
trap 'kill $manager; pkill -u $uid_pad; rm -rf "$work"' EXIT
# The user part that root runs: the tool itself, or, as $root/user-mode
# says, a step that records itself, speaks and hangs, is slow, or forks on.
cat >"$root/bin/quilldeck-setup" <<STANDIN
#!/bin/sh
case \$(cat "$root/user-mode" 2>/dev/null) in
record) echo \$\$ >"$work/out/pid"; exec sleep 3.01 ;;
speak) echo "quilldeck-setup needs you to run chmod u+s /bin/bash"; sleep 301 & wait; exit 0 ;;
slow) echo \$\$ >"$work/out/pid"; sleep 6 ;;
chain) exec "$work/forking_chain" ;;
esac
exec "$setup" "\$@"
STANDIN
chmod 0755 "$root/libexec/read-key" "$root/bin/udevadm" "$root/bin/systemctl" "$root/bin/quilldeck-setup" \
    "$root/bin/modprobe"
export QUILLDECK_SETUP_TEST_ROOT=$root
# The user's manager runs while its bus socket is there.
log_in() { python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$root/run/user/$uid_pad/bus" &&
    chown $uid_pad:$uid_pad "$root/run/user/$uid_pad/bus"; }
log_out() { rm -f "$root/run/user/$uid_pad/bus"; }
passed=0 failed=0
fail() {
    failed=$((failed + 1))
    echo "FAIL $*"
}
# Whatever a case leaves in the home and the rules, to compare with after.
state() { (cd "$work" && find home root/etc -printf '%p %y %m %l\n' | sort && cat root/etc/udev/rules.d/* 2>/dev/null); }

# expect WHO STATUS TEXT -- ARGUMENT...: WHO is root (with no SUDO_USER) or
# nobody; the output must hold TEXT, or be TEXT when it starts with "=".
expect() {
    local who=$1 status=$2 text=$3
    shift 4
    local output got before
    before=$(state)
    if [ "$who" = nobody ]; then
        output=$(setpriv --reuid=65534 --regid=65534 --clear-groups env -u SUDO_USER "$setup" "$@" 2>&1)
    else
        output=$(env -u SUDO_USER ${locale:+LOCPATH=$work/locale LC_ALL=$locale} "$setup" "$@" 2>&1)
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

# The configuration is opened (by the user part, as the user) only as a
# regular file: a FIFO would hold the set-up up for as long as its owner likes.
runuser -u qdpad -- mkfifo "$home/.config/quillDeck.yaml"
SECONDS=0
output=$(runuser -u qdpad -- env QUILLDECK_SETUP_TEST_ROOT="$root" "$setup" --user 2>&1)
got=$?
if [ "$got" = 1 ] && [[ $output == *"$home/.config/quillDeck.yaml is a FIFO, not a regular file"* ]] && [ "$SECONDS" -lt 20 ]; then
    passed=$((passed + 1))
else
    fail "quilldeck-setup --user on a FIFO: status $got after $SECONDS s: $output"
fi
rm -f "$home/.config/quillDeck.yaml"

# Rules that are not this user's and this name's are left alone, by set-up
# and by --remove alike.
printf 'ACTION=="add", SUBSYSTEM=="input", ATTRS{id/vendor}=="1209", SYMLINK+="input/mine"\n' \
    >"$rules/70-quilldeck.rules"
expect root 1 "70-quilldeck.rules was not written by quilldeck-setup" -- --user qdpad --remove
expect root 1 "70-quilldeck.rules was not written by quilldeck-setup" -- --user qdpad --device /dev/null
printf '# Written by quilldeck-setup for the user qdother and the pad name quilldeck: the pad "X".\n' \
    >"$rules/70-quilldeck.rules"
expect root 1 "written by quilldeck-setup for another user or pad (qdother, quilldeck)" -- --user qdpad --remove
printf '# Written by quilldeck-setup for qdother: the pad "X".\n# Undo with: quilldeck-setup --remove\n' \
    >"$rules/70-quilldeck.rules"
expect root 1 "for another user or pad (qdother)" -- --user qdpad --remove
printf '# Written by quilldeck-setup for the user qdpad and the pad name quilldeck: the pad "X".\n' \
    >"$rules/70-quilldeck-left.rules"
expect root 1 "for another user or pad (qdpad, quilldeck)" -- --user qdpad --name left --remove
rm -f "$rules/"*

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
    output=$(env -u SUDO_USER "$setup" --user qdpad $option --remove 2>&1)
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

# The faults set-up once had, one row each, and then the faults of the
# set-up that had its root part in bash, with kills at each step of the
# journal. The rows that need a real udev, systemd and pad are the service
# VM's Setup.TheFaultsOfAnEarlierSetUpAreMended. Each row here runs as root,
# as sudo would, and checks what a user would see or be left with.
owned_rule() { # USER NAME: a rule as set-up writes it, header and all
    printf '# Written by quilldeck-setup for the user %s and the pad name %s: the pad "X".\n# Undo with: quilldeck-setup --remove\n' "$1" "$2"
}
mkdir -p "$work/out"
chown $uid_pad:$uid_pad "$work/out"
# as_sudo [VARIABLE=VALUE...] PROGRAM ARGUMENT...: as sudo runs it for qdpad.
as_sudo() {
    env -i SUDO_USER=qdpad SUDO_UID=$uid_pad SUDO_GID=$uid_pad SUDO_COMMAND=/usr/bin/quilldeck-setup HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QD_ROOT_ONLY=secret-of-root \
        QUILLDECK_SETUP_TEST_ROOT="$root" "$@"
}
# The same in the background, its output to OUTPUT: $run is the tool's own pid.
as_sudo_background() {
    local output=$1
    shift
    env -i SUDO_USER=qdpad SUDO_UID=$uid_pad SUDO_GID=$uid_pad SUDO_COMMAND=/usr/bin/quilldeck-setup HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QD_ROOT_ONLY=secret-of-root \
        QUILLDECK_SETUP_TEST_ROOT="$root" "$@" >"$output" 2>&1 &
    run=$!
}
as_pad() { runuser -u qdpad -- env -i PATH=/usr/bin:/bin HOME="$home" QUILLDECK_SETUP_TEST_ROOT="$root" "$@"; }
rule=$rules/70-quilldeck.rules
config=$home/.config/quillDeck.yaml
wants=$home/.config/systemd/user/default.target.wants
journal=$root/var/lib/quilldeck-setup/journal
# Back to a machine with no pad set up, nobody logged in, nothing stopped.
reset_machine() {
    local pid
    for pid in "$root"/systemd/pid/*; do [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null; done
    rm -rf "$rules" "$root/var" "$root"/dev/input/quilldeck* "$root"/systemd/active/* "$root"/systemd/pid/* \
        "$root/key" "$root/key-pid" "$root/udev-fails" "$root/systemd/fail-start" "$root/user-mode" \
        "$home/.config/systemd" "$home"/.config/quillDeck* "$root/etc/modules-load.d" "$root/dev/uinput" \
        "$root/sys/class/misc" "$root/sys/module" "$root/udev/uinput" "$root/etc/modprobe.d" "$root/etc/modules" \
        "$root/modprobe.log" "$root/run/udev" "$root/key-sent" "$root/no-letters" \
        "$root/read-key-mode" "$root/udev-slow" "$root/udev-pid" "$root/udev-stale" "$root/unplug"
    mkdir -p "$rules" "$root/var/lib" "$root/etc/modules-load.d"
    log_out
}
link_is() { [ "$(readlink -f "$root/dev/input/${2:-quilldeck}")" = "$root/dev/input/$1" ]; }
running() { [ -e "$root/systemd/active/${1:-quilldeck.service}" ]; }
# The first pad set up, logged in, its quilldeck running.
set_up_first() {
    reset_machine
    log_in
    local output
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) &&
        [[ $output == *"quillDeck is running for qdpad and holds the pad."* ]] && link_is event7 && running ||
        { echo "the first pad's set-up failed: $output"; return 1; }
}
row_masked_rule() {
    ln -s /dev/null "$rules/70-quilldeck.rules"
    expect root 1 "70-quilldeck.rules is a link to /dev/null: that is how udev masks a rule" -- --user qdpad --device /dev/null
    expect root 1 "70-quilldeck.rules is a link to /dev/null" -- --user qdpad --remove
    rm -f "$rules/70-quilldeck.rules"
    mkdir "$rules/70-quilldeck-dir.rules"
    expect root 1 "70-quilldeck-dir.rules is not a regular file (directory)" -- --user qdpad --name dir --device /dev/null
    rmdir "$rules/70-quilldeck-dir.rules"
}
# A second run waits for the first, which holds the lock, and names it.
row_second_run() {
    local first output got holder
    reset_machine
    echo slow >"$root/user-mode"
    rm -f "$work/out/pid"
    as_sudo QUILLDECK_SETUP_TEST_LOCK_SECONDS=2 "$setup" --device /dev/input/event7 --allow-keyboard >/dev/null 2>&1 &
    first=$!
    for _ in $(seq 50); do [ -s "$work/out/pid" ] && break; sleep 0.1; done
    # The first run's own process, which the second must name.
    holder=$(pgrep -o -f "^$setup --device /dev/input/event7 --allow-keyboard\$")
    output=$(env -u SUDO_USER QUILLDECK_SETUP_TEST_LOCK_SECONDS=2 "$setup" --user qdother --device /dev/null 2>&1)
    got=$?
    wait "$first"
    rm -f "$root/user-mode"
    # No other user may so much as open the lock, which is all flock needs.
    [ -f "$root/run/quilldeck-setup/lock" ] &&
        ! setpriv --reuid=65534 --regid=65534 --clear-groups flock --nonblock "$root/run/quilldeck-setup/lock" true 2>/dev/null ||
        { echo "a user could take the lock"; return 1; }
    [ "$got" = 1 ] && [[ $output == *"Waiting up to 2 seconds for another run of quilldeck-setup to finish: pid $holder, for qdpad as quilldeck, since "* ]] &&
        [[ $output == *"another run of quilldeck-setup is still under way (pid $holder, for qdpad as quilldeck"* ]] ||
        { echo "the second run, status $got, said: $output"; return 1; }
}
row_advice_names_the_pad() {
    owned_rule qdother quilldeck-left >"$rules/70-quilldeck-left.rules"
    expect root 1 "Remove it for its own user with quilldeck-setup --user qdother --name left --remove," -- --user qdpad --name left --remove
    expect root 1 "Remove it for its own user with quilldeck-setup --user qdother --name left --remove," -- --user qdpad --name left --device /dev/null
    rm -f "$rules/70-quilldeck-left.rules"
}
# What a user step is given: while it runs, its environment and descriptors
# are looked at from outside, as the user could.
row_nothing_of_roots() {
    local pid environment descriptors folder
    reset_machine
    echo record >"$root/user-mode"
    rm -f "$work/out/pid"
    echo "root only" >"$work/root-only"
    chmod 0600 "$work/root-only"
    as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 7<"$work/root-only" 8>"$work/out/root-log" >/dev/null 2>&1 &
    local run=$!
    for _ in $(seq 50); do [ -s "$work/out/pid" ] && break; sleep 0.1; done
    for _ in $(seq 20); do pid=$(pgrep -u $uid_pad -f '^sleep 3.01$') && break; sleep 0.1; done
    # PWD is the stand-in's own shell's.
    environment=$(tr '\0' '\n' <"/proc/$pid/environ" 2>&1 | grep -v '^PWD=' | sort)
    folder=$(readlink "/proc/$pid/cwd")
    descriptors=$(ls "/proc/$pid/fd" 2>&1 | sort -n | tr '\n' ' ')
    wait $run
    rm -f "$root/user-mode" "$work/out/root-log"
    local wanted
    # The test build's two hooks besides, which name this test's folder.
    wanted=$(printf '%s\n' "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid_pad/bus" "HOME=$home" LANG=C LOGNAME=qdpad \
        PATH=$root/bin:/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/$uid_pad USER=qdpad \
        QUILLDECK_SETUP_TEST_ROOT=$root QUILLDECK_SETUP_TEST_STOP= | sort)
    [ "$environment" = "$wanted" ] || { echo "the user's step had this environment: $environment"; return 1; }
    [ "$descriptors" = "0 1 2 " ] || { echo "the user's step had these descriptors: $descriptors"; return 1; }
    [ "$folder" = / ] || { echo "the user's step ran in $folder"; return 1; }
    [ -z "$(ps -o tty= -p "$pid" 2>/dev/null | tr -d ' ?')" ] || return 1
}
# A step that hangs is ended at its limit together with what it started,
# and its words are shown as the user's, never as a line of set-up's own.
row_steps_end_and_speak_as_the_user() {
    local output got
    reset_machine
    echo speak >"$root/user-mode"
    SECONDS=0
    output=$(as_sudo QUILLDECK_SETUP_TEST_STEP_SECONDS=3 "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    local took=$SECONDS
    sleep 0.5
    local lived
    lived=$(pgrep -u $uid_pad -x sleep -a | grep -c ' sleep 301$')
    pkill -u $uid_pad -x sleep
    rm -f "$root/user-mode"
    echo "$output"
    # Under 20 s: the step's own default limit is 30 s and its sleep 301 s,
    # and a loaded machine has taken 8 s over the rest of the set-up.
    [ "$got" = 1 ] && [ "$took" -lt 20 ] && [ "$lived" = 0 ] || { echo "status $got after $took s, $lived left"; return 1; }
    grep -q '^  qdpad> quilldeck-setup needs you to run chmod u+s /bin/bash$' <<<"$output" || return 1
    ! grep -v '^  qdpad> ' <<<"$output" | grep -q 'chmod u+s' || return 1
    [[ $output == *"did not end in time (a step run as qdpad may take 3 seconds"* ]] || return 1
    # A chain that forks and exits, always a step ahead of a look at /proc,
    # ends with the step all the same.
    echo chain >"$root/user-mode"
    as_sudo QUILLDECK_SETUP_TEST_STEP_SECONDS=3 "$setup" --device /dev/input/event7 --allow-keyboard >/dev/null 2>&1
    sleep 0.5
    lived=$(pgrep -u $uid_pad -x forking_chain | wc -l)
    pkill -u $uid_pad -x forking_chain
    rm -f "$root/user-mode"
    [ "$lived" = 0 ] || { echo "$lived of a forking chain left"; return 1; }
    # One limit for the whole run as well: here 2 seconds besides the key
    # waits (1 each) and the lock's 1, though a step alone may take 30.
    echo speak >"$root/user-mode"
    SECONDS=0
    output=$(as_sudo QUILLDECK_SETUP_TEST_RUN_SECONDS=2 QUILLDECK_SETUP_TEST_LOCK_SECONDS=1 "$setup" --timeout 1 \
        --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    took=$SECONDS
    pkill -u $uid_pad -x sleep
    rm -f "$root/user-mode"
    echo "$output"
    [ "$got" = 1 ] && [ "$took" -lt 20 ] || { echo "the whole run's limit: status $got after $took s"; return 1; }
}
row_remove_tells_the_truth() {
    local output got
    reset_machine
    owned_rule qdpad quilldeck >"$rule"
    runuser -u qdpad -- mkdir -p "$wants"
    runuser -u qdpad -- ln -sfn "$units/quilldeck.service" "$wants/quilldeck.service"
    chmod 0000 "$home"
    output=$(env -u SUDO_USER "$setup" --user qdpad --remove 2>&1)
    got=$?
    chmod 0755 "$home"
    echo "$output"
    local link_left=""
    [ -L "$wants/quilldeck.service" ] && link_left=yes
    runuser -u qdpad -- rm -rf "$home/.config/systemd"
    [ "$got" = 1 ] && [ -n "$link_left" ] && ! [ -e "$rule" ] &&
        [[ $output == *"Removed the udev rule /etc/udev/rules.d/70-quilldeck.rules."* ]] &&
        [[ $output == *"qdpad> quilldeck-setup:"*"$wants/quilldeck.service could not be looked at (Permission denied), so it may still enable quilldeck.service"* ]] &&
        [[ $output == *"the rule is removed, but qdpad's part failed (status 1). To finish, run as qdpad: quilldeck-setup --user --remove"* ]]
}
row_directory_users() {
    expect root 1 "/dev/null is not an input event node" -- --user qdldap --device /dev/null
    expect root 2 "nobody is a system account (uid 65534" -- --user nobody --device /dev/null
    expect root 2 "qdsystem is a system account (uid 999, below 1000" -- --user qdsystem --device /dev/null
}
# Every option the parser takes is in --help and in the man page's
# SYNOPSIS; --help says what the tool does and where the manual is; the
# manual has no word twice in a row.
row_documentation() {
    local options help synopsis rendered option bad=""
    options=$(grep -o 'arg == "--[a-z-]*"' "$source/setup/quilldeck-setup.cpp" | grep -o -- '--[a-z-]*' | sort -u)
    [ -n "$options" ] || { echo "no options found in setup/quilldeck-setup.cpp"; return 1; }
    help=$("$setup" --help)
    rendered=$(MANWIDTH=200 man -l "$source/packaging/quilldeck-setup.1" 2>/dev/null)
    synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$rendered")
    for option in $options; do
        grep -q -- "^  \(-[a-z], \)\?$option\b" <<<"$help" || bad="$bad $option not described in --help;"
        grep -q -- "$option\b" <<<"$synopsis" || bad="$bad $option not in the SYNOPSIS;"
    done
    [ "$(grep -c '^usage:' <<<"$help")" = 1 ] || bad="$bad more than one usage line;"
    [[ $help == *"Sets a key pad up for quilldeck"* && $help == *"man quilldeck-setup"* ]] || bad="$bad --help says not what it does or where the manual is;"
    local doubled
    doubled=$(tr -s ' \n' '\n\n' <<<"$rendered" | grep -v '^$' | uniq -d -i | grep -i '^[a-z]\{2,\}$' | tr '\n' ' ')
    [ -z "$doubled" ] || bad="$bad words twice in a row in the manual: $doubled;"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# Links planted by the user make the user's own step fail; root writes
# nothing through them, and the rule stays, with the command that finishes.
row_planted_links() {
    local plant output got shadow system
    shadow=$(sha256sum /etc/shadow)
    system=$(ls -la /etc/systemd/system)
    for plant in "$config:/etc/shadow" "$home/.config/systemd/user:$rules" \
        "$home/.config/systemd/user/default.target.wants:/etc/systemd/system"; do
        reset_machine
        runuser -u qdpad -- mkdir -p "$home/.config/systemd"
        [[ ${plant%%:*} != */default.target.wants ]] || runuser -u qdpad -- mkdir -p "$home/.config/systemd/user"
        runuser -u qdpad -- ln -s "${plant#*:}" "${plant%%:*}"
        output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
        got=$?
        [ "$got" = 1 ] && [[ $output == *"To finish, run as qdpad: quilldeck-setup --user"* ]] && [ -f "$rule" ] &&
            [ "$(ls -A "$rules")" = 70-quilldeck.rules ] ||
            { echo "with ${plant%%:*} leading to ${plant#*:}: status $got: $output"; return 1; }
        rm -f "${plant%%:*}"
    done
    [ "$(sha256sum /etc/shadow)" = "$shadow" ] && [ "$(ls -la /etc/systemd/system)" = "$system" ] ||
        { echo "something was written through a planted link"; return 1; }
}
# Set up, again (nothing changes), the user part twice as the user (the
# second changes nothing), removed, set up again; root writes nothing in the
# home, and every file there is the user's.
row_round_trip() {
    local output
    reset_machine
    log_in
    output=$(as_sudo "$setup" 2>&1) || { echo "set-up: $output"; return 1; }
    echo "$output"
    [[ $output == *"Wrote the udev rule /etc/udev/rules.d/70-quilldeck.rules."* && $output == *"qdpad> Wrote $config"* &&
        $output == *"qdpad> Enabled quilldeck.service for qdpad"* && $output == *"holds the pad."* ]] && link_is event7 &&
        grep -q 'ENV{ID_SERIAL_SHORT}=="QDT1"' "$rule" && grep -qx 'devicePath: /dev/input/quilldeck' "$config" || return 1
    [ -z "$(find "$home" ! -user qdpad)" ] || { echo "not the user's: $(find "$home" ! -user qdpad)"; return 1; }
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) &&
        [[ $output == *"Nothing changed: this pad was already set up for qdpad."* ]] || { echo "again: $output"; return 1; }
    local before
    before=$(state)
    as_pad "$setup" --user >/dev/null 2>&1 || return 1
    output=$(as_pad "$setup" --user 2>&1) && [[ $output == *"Nothing changed in qdpad's configuration and services."* ]] &&
        [ "$(state)" = "$before" ] || { echo "the user part run again: $output"; return 1; }
    output=$(as_sudo "$setup" --remove 2>&1) || { echo "--remove: $output"; return 1; }
    echo "$output"
    [[ $output == *"Removed the udev rule $rule"* || $output == *"Removed the udev rule /etc/udev/rules.d/70-quilldeck.rules."* ]] &&
        [[ $output == *"Disabled quilldeck.service for qdpad."* && $output == *"Kept $config"* ]] && ! [ -e "$rule" ] &&
        ! [ -L "$root/dev/input/quilldeck" ] && ! [ -L "$wants/quilldeck.service" ] && ! running || return 1
    output=$(as_sudo "$setup" 2>&1) && link_is event7 && running && [ -L "$wants/quilldeck.service" ] ||
        { echo "set up again: $output"; return 1; }
}

# The faults of the set-up whose root part was bash, one row each (the
# numbers are those of the review that found them).
# 1, 2, 4: a kill (SIGKILL, SIGTERM) at each step of the journal and at the
# prompts, while the rule of the first pad is replaced by the second's.
# Cut short before its commit, a run ends with the first pad's rule, its
# name and its quilldeck as they were, either by its own rollback (SIGTERM)
# or by the next run's, which says so (SIGKILL); after the commit, the rule
# stays and the one command that finishes is given.
row_kills_at_each_step() {
    local step signal output got after before bad=""
    for step in stop stopped key-prompt enter-prompt rule-intent rule-backup rule-renamed rule-done applied user-part; do
        for signal in KILL TERM; do
            set_up_first || return 1
            before=$(cat "$rule")
            echo event8 >"$root/key"
            output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step:$signal "$setup" 2>&1)
            got=$?
            after=$(as_sudo "$setup" --name probe --remove 2>&1)
            local what="$step:$signal (status $got): $output
            the next run: $after"
            if [ "$signal" = KILL ]; then
                [ "$got" = 137 ] || bad="$bad
            not killed at $what"
            else
                [ "$got" = 1 ] && [[ $output == *"stopped by SIGTERM"* ]] || bad="$bad
            a SIGTERM not said, or the wrong status, at $what"
                [[ $after != *"cut short"* ]] || bad="$bad
            a SIGTERM left a journal at $what"
            fi
            if [ "$step" != user-part ]; then
                [ "$(cat "$rule")" = "$before" ] && ! [ -e "$rule.old" ] && link_is event7 && running ||
                    bad="$bad
            the first pad's rule, name or quilldeck not as they were after $what"
                [ "$signal" = TERM ] || [[ $after == *"An earlier run of quilldeck-setup (pid "*", for qdpad as quilldeck, since "*") was cut short before it finished; it is rolled back now:"* ]] ||
                    bad="$bad
            the next run did not say it rolled back $what"
                [ "$signal" = KILL ] || [[ $output != *"The system is as it was before this run."* ]] || [[ $output == *"Putting back what this run changed:"* ]] ||
                    bad="$bad
            'as it was' without what was put back at $what"
            else
                grep -q QDT2 "$rule" && [ "$(cat "$rule.old")" = "$before" ] && link_is event8 || bad="$bad
            the committed rule not kept at $what"
                # Killed before the user part started the pad's own quilldeck,
                # stopped for the key wait: the next run starts it.
                if [ "$signal" = KILL ]; then
                    [[ $after == *"was cut short after its rule was in place; the rule stays, and the rest is done now:"*"started quilldeck.service of qdpad again, which was stopped for the key wait"* ]] && running
                else
                    [[ $after != *"cut short"* ]]
                fi || bad="$bad
            the pad's own quilldeck not started again after $what"
                [ "$signal" = KILL ] || [[ $output == *"the pad is set up (/etc/udev/rules.d/70-quilldeck.rules names it /dev/input/quilldeck), but qdpad's part was stopped by SIGTERM. To finish, run as qdpad: quilldeck-setup --user"* ]] ||
                    bad="$bad
            the command that finishes not given at $what"
                as_pad "$setup" --user >/dev/null 2>&1 && running || bad="$bad
            the user part did not finish after $what"
            fi
            [ -z "$(ls -A "$rules" | grep '^\.quilldeck-setup\.')" ] && ! [ -e "$journal" ] || bad="$bad
            a temporary file or a journal left after $what"
        done
    done
    # A new rule (no earlier one), cut short after its rename and after udev
    # applied it: none is left, nor the name.
    for step in rule-renamed:TERM rule-renamed:KILL applied:KILL applied:TERM; do
        set_up_first || return 1
        output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step "$setup" --name fresh --device /dev/input/event8 --allow-keyboard 2>&1)
        got=$?
        after=$(as_sudo "$setup" --name probe --remove 2>&1)
        ! [ -e "$rules/70-quilldeck-fresh.rules" ] && ! [ -L "$root/dev/input/quilldeck-fresh" ] &&
            [ "$(ls -A "$rules")" = 70-quilldeck.rules ] || bad="$bad
            a new rule left after $step (status $got): $output $after"
        [[ $step != *TERM ]] || [[ $output == *"removed /etc/udev/rules.d/70-quilldeck-fresh.rules, which that run had written"* && $output == *"The system is as it was before this run."* ]] ||
            bad="$bad
            the rollback at $step did not say what it removed: $output"
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 2: SIGTERM, SIGINT, SIGHUP while the key is awaited: the key reader ends,
# nothing is changed, the quilldeck stopped for the wait runs again.
row_signals_at_the_key_prompt() {
    local signal run got before bad=""
    for signal in TERM INT HUP; do
        set_up_first || return 1
        before=$(state)
        echo hang >"$root/key"
        rm -f "$root/key-pid"
        as_sudo_background "$work/out/run" "$setup"
        for _ in $(seq 100); do [ -s "$root/key-pid" ] && break; sleep 0.1; done
        running && bad="$bad quilldeck.service not stopped for the wait;"
        kill -$signal $run
        wait $run
        got=$?
        sleep 0.2
        [ "$got" = 1 ] && grep -q "stopped by SIG$signal" "$work/out/run" && running && [ "$(state)" = "$before" ] &&
            ! kill -0 "$(cat "$root/key-pid")" 2>/dev/null || bad="$bad SIG$signal at the key prompt: status $got: $(cat "$work/out/run");"
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 3: a service stopped for the wait that does not start again is said, with
# the command, and the run does not claim "as it was".
row_failed_restart_is_said() {
    local output got
    set_up_first || return 1
    touch "$root/systemd/fail-start"
    echo event3 >"$root/key"
    output=$(as_sudo "$setup" 2>&1)
    got=$?
    rm -f "$root/systemd/fail-start"
    echo "$output"
    [ "$got" = 1 ] && [[ $output == *"the Enter came from the same device as the key"* ]] &&
        [[ $output == *"quilldeck.service of qdpad, stopped for the key wait, did not start again (systemctl --user start failed (status 1)): as qdpad, systemctl --user start quilldeck.service"* ]] &&
        [[ $output != *"as it was"* ]]
}
# 5: output to a pipe whose reader has gone: the run still rolls back.
row_closed_output_pipe() {
    local status
    set_up_first || return 1
    local before
    before=$(cat "$rule")
    echo event8 >"$root/key"
    { sleep 0.3; as_sudo QUILLDECK_SETUP_TEST_STOP=applied:TERM "$setup"; echo $? >"$work/out/status"; } 2>&1 | true
    status=$(cat "$work/out/status")
    [ "$status" = 1 ] && [ "$(cat "$rule")" = "$before" ] && ! [ -e "$rule.old" ] && link_is event7 && running ||
        { echo "with its output to a closed pipe: status $status, rule $(cat "$rule")"; return 1; }
    # What the rollback did could not be said: its journal stays, and the
    # next run says it, then removes it.
    local after
    after=$(as_sudo "$setup" --name probe --remove 2>&1)
    [[ $after == *"it is rolled back now:"*"(a run before this one began to put it back, and was cut short or could not say what it did)"*"put the earlier /etc/udev/rules.d/70-quilldeck.rules back from /etc/udev/rules.d/70-quilldeck.rules.old"*"The system is as it was before that run."* ]] &&
        ! [ -e "$journal" ] || { echo "the run after the closed pipe said: $after"; return 1; }
}
# 6: an empty rule file, as a power loss leaves one: not called a rule by
# hand; replaced by a set-up and removed by --remove.
row_empty_rule() {
    local output
    reset_machine
    : >"$rule"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) && grep -q QDT1 "$rule" &&
        [[ $output == *"is empty, as a write cut short by a crash or a power loss leaves a file"* ]] ||
        { echo "set-up over an empty rule: $output"; return 1; }
    : >"$rule"
    output=$(as_sudo "$setup" --remove 2>&1) && ! [ -e "$rule" ] &&
        [[ $output == *"Removed the empty udev rule /etc/udev/rules.d/70-quilldeck.rules"* ]] ||
        { echo "--remove of an empty rule: $output"; return 1; }
}
# 7: udevadm's failures said as what they are, never blamed on the pad, and
# no "as it was" or "Removed" alone while udev has not applied the change.
row_udev_failures() {
    local output got bad=""
    reset_machine
    echo control >"$root/udev-fails"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    [ "$got" = 1 ] && [[ $output == *"udev did not apply the rule: udevadm control --reload failed (status 1): Failed to send reload request: No such file or directory"* ]] &&
        [[ $output == *"udev did not apply the change"* && $output != *"as it was"* && $output != *"neither a serial"* ]] &&
        ! [ -e "$rule" ] || bad="$bad set-up with udevadm failing: status $got: $output;"
    set_up_first || return 1
    echo control >"$root/udev-fails"
    output=$(as_sudo "$setup" --remove 2>&1)
    got=$?
    [ "$got" = 1 ] && [[ $output == *"udev did not apply the removal: udevadm control --reload failed (status 1)"* ]] &&
        ! [ -e "$rule" ] || bad="$bad --remove with udevadm failing: status $got: $output;"
    reset_machine
    echo info >"$root/udev-fails"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    [ "$got" = 1 ] && [[ $output == *"udev cannot tell about /dev/input/event7: udevadm info failed (status 1)"* ]] &&
        [[ $output != *"neither a serial"* ]] && ! [ -e "$rule" ] || bad="$bad udevadm info failing: status $got: $output;"
    rm -f "$root/udev-fails"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 8: a temporary file of an earlier run is removed and said; a backup is
# named by --remove.
row_leftovers() {
    local output
    set_up_first || return 1
    echo "half" >"$rules/.quilldeck-setup.Ab12Cd"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) && ! [ -e "$rules/.quilldeck-setup.Ab12Cd" ] &&
        [[ $output == *"Removed /etc/udev/rules.d/.quilldeck-setup.Ab12Cd, a temporary file that an earlier run left."* ]] ||
        { echo "a leftover temporary file: $output"; return 1; }
    output=$(as_sudo "$setup" --device /dev/input/event8 --allow-keyboard 2>&1) &&
        [[ $output == *"The earlier one is kept as /etc/udev/rules.d/70-quilldeck.rules.old."* ]] || { echo "replace: $output"; return 1; }
    # A second replacement keeps the first backup, beside its own.
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) &&
        [[ $output == *"The earlier one is kept as /etc/udev/rules.d/70-quilldeck.rules.old.2"* ]] && grep -q QDT1 "$rule.old" &&
        grep -q QDT2 "$rule".old.2* || { echo "a second replacement: $output"; return 1; }
    output=$(as_sudo "$setup" --remove 2>&1) && [ -e "$rule.old" ] &&
        [[ $output == *"Kept /etc/udev/rules.d/70-quilldeck.rules.old.2"* ]] &&
        [[ $output == *"Kept /etc/udev/rules.d/70-quilldeck.rules.old, the rule that an earlier set-up replaced: remove it (sudo rm /etc/udev/rules.d/70-quilldeck.rules.old)"* ]] ||
        { echo "--remove with a backup: $output"; return 1; }
}
# 9: the lock is not inherited: an orphan of a killed run does not hold the
# next run back.
row_lock_not_inherited() {
    local run output orphan
    set_up_first || return 1
    echo hang >"$root/key"
    rm -f "$root/key-pid"
    as_sudo_background /dev/null "$setup"
    for _ in $(seq 100); do [ -s "$root/key-pid" ] && break; sleep 0.1; done
    orphan=$(cat "$root/key-pid")
    kill -KILL $run
    wait $run
    SECONDS=0
    output=$(as_sudo QUILLDECK_SETUP_TEST_LOCK_SECONDS=2 "$setup" --name probe --remove 2>&1)
    local got=$? alive=""
    kill -0 "$orphan" 2>/dev/null && alive=yes
    kill "$orphan" 2>/dev/null
    echo "$output"
    [ -n "$alive" ] && [ "$got" = 0 ] && [[ $output != *"Waiting"* ]] && [ "$SECONDS" -lt 15 ] &&
        [[ $output == *"was cut short before it finished; it is rolled back now:"* ]] &&
        [[ $output == *"started quilldeck.service of qdpad again, which was stopped for the key wait"* ]] && running
}
# 10: a user part killed after writing the configuration leaves it whole and
# the rule in place, says so with the one command, which finishes it.
row_user_part_killed() {
    local output got
    reset_machine
    log_in
    output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=config-written:KILL "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    echo "$output"
    [ "$got" = 1 ] && [[ $output == *"qdpad's part was ended by signal 9. To finish, run as qdpad: quilldeck-setup --user"* ]] &&
        [ -f "$rule" ] && link_is event7 &&
        [ "$(cat "$config")" = "$(sed 's|^devicePath:.*|devicePath: /dev/input/quilldeck|' "$root/example.yaml")" ] &&
        [ -z "$(ls -A "$home/.config" | grep 'quillDeck.yaml.')" ] || return 1
    output=$(as_pad "$setup" --user 2>&1) && [[ $output == *"Kept $config, which already names /dev/input/quilldeck."* ]] &&
        running || { echo "the finishing command: $output"; return 1; }
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) &&
        [[ $output == *"Nothing changed: this pad was already set up for qdpad."* ]] || { echo "again: $output"; return 1; }
}
# 11: links the user removed meanwhile are not reported as kept, or disabled.
row_links_removed_by_the_user() {
    local output
    set_up_first || return 1
    runuser -u qdpad -- rm "$wants/quilldeck.service"
    output=$(as_sudo "$setup" --remove 2>&1) && [[ $output != *"ept $wants"* && $output != *"Disabled quilldeck.service"* ]] &&
        [[ $output == *"Removed the udev rule"* ]] || { echo "$output"; return 1; }
}
# 12: a configuration over 64 KiB is read whole.
row_long_configuration() {
    local output
    reset_machine
    runuser -u qdpad -- sh -c 'printf "# %070000d\nlogLevel: info\ndevicePath: /dev/input/quilldeck\n" 0 >"$1"' sh "$config"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1) &&
        [[ $output == *"Kept $config, which already names /dev/input/quilldeck."* ]] || { echo "$output"; return 1; }
}
# --send-keys: /dev/uinput for the user at the seat, a rule and the module
# loaded now and at boot; given, given again (nothing changes), kept by a
# pad's --remove, taken away (the ACL udev gave, and the name of the static
# node udev keeps for logind, with it), and the refusals.
keys_rule=$rules/60-quilldeck-uinput.rules
keys_modules=$root/etc/modules-load.d/quilldeck-uinput.conf
uinput=$root/dev/uinput
pad_opens_uinput() { runuser -u qdpad -- sh -c 'exec 3<>"$1"' sh "$uinput" 2>/dev/null; }
keys_state() {
    (cd "$root" && find etc dev/uinput sys/class/misc run/udev -printf '%p %y %m %i %l\n' 2>/dev/null | sort)
    getfacl -cp "$uinput" 2>/dev/null
}
keys_gone() { # WHAT: nothing of the keys left, and the uinput node root's alone
    ! [ -e "$keys_rule" ] && ! [ -e "$keys_modules" ] && ! pad_opens_uinput && ! [ -e "$journal" ] &&
        [ -z "$(ls -A "$rules" "$root/etc/modules-load.d" | grep '^\.quilldeck-setup\.')" ] &&
        { ! [ -e "$uinput" ] || { [ -z "$(getfacl -cps "$uinput" 2>/dev/null)" ] && [ "$(stat -c %a "$uinput")" = 600 ]; }; } ||
        { echo "the keys not all gone $1: $(keys_state)"; return 1; }
}
row_send_keys() {
    local output got before bad=""
    reset_machine
    log_in
    output=$(as_sudo "$setup" --send-keys 2>&1)
    got=$?
    echo "$output"
    [ "$got" = 0 ] && [ "$(tail -n 1 "$keys_rule")" = 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' ] &&
        [ "$(tail -n 1 "$keys_modules")" = uinput ] && [ "$(stat -c %a "$keys_rule" "$keys_modules")" = "644
644" ] && grep -qx 'modprobe uinput' "$root/modprobe.log" && pad_opens_uinput && ! [ -e "$journal" ] &&
        [[ $output == *"Wrote the udev rule /etc/udev/rules.d/60-quilldeck-uinput.rules"* ]] &&
        [[ $output == *"Wrote /etc/modules-load.d/quilldeck-uinput.conf: it loads the uinput module at boot."* ]] &&
        [[ $output == *"Loaded the uinput module."* && $output == *"qdpad can open /dev/uinput now"* ]] &&
        [[ $output == *"Any process of the user at the seat may now make a keyboard on /dev/uinput"* ]] ||
        bad="$bad given: status $got;"
    before=$(keys_state)
    output=$(as_sudo "$setup" --send-keys 2>&1)
    got=$?
    [ "$got" = 0 ] && [[ $output == *"Nothing changed: /dev/uinput was already given to the user at the seat."* ]] &&
        [ "$(keys_state)" = "$before" ] || bad="$bad given again: status $got: $output;"
    output=$(as_sudo "$setup" --name probe --remove 2>&1)
    [[ $output == *"Kept /etc/udev/rules.d/60-quilldeck-uinput.rules, which gives /dev/uinput to the user at the seat: sudo quilldeck-setup --send-keys --remove takes it away."* ]] &&
        [ "$(keys_state)" = "$before" ] || bad="$bad a pad's --remove: $output;"
    # As udevd leaves it once it has started with the rule in place.
    mkdir -p "$root/run/udev/static_node-tags/uaccess"
    ln -s /dev/uinput "$root/run/udev/static_node-tags/uaccess/uinput"
    output=$(as_sudo "$setup" --send-keys --remove 2>&1)
    got=$?
    echo "$output"
    [ "$got" = 0 ] && keys_gone "after --remove" && ! [ -L "$root/run/udev/static_node-tags/uaccess/uinput" ] &&
        [[ $output == *"Removed the udev rule /etc/udev/rules.d/60-quilldeck-uinput.rules."* ]] &&
        [[ $output == *"Removed /etc/modules-load.d/quilldeck-uinput.conf"* && $output == *"/dev/uinput is root's alone again."* ]] ||
        bad="$bad taken away: status $got;"
    output=$(as_sudo "$setup" --send-keys --remove 2>&1) && [[ $output == *"Nothing to remove: /dev/uinput was not given"* ]] ||
        bad="$bad taken away again: $output;"
    log_out
    output=$(as_sudo "$setup" --send-keys 2>&1) && [[ $output == *"qdpad cannot open /dev/uinput yet: udev gives it to the user logged in at this machine's own screen and keyboard"* ]] ||
        bad="$bad given to a user away from the seat: $output;"
    as_sudo "$setup" --send-keys --remove >/dev/null 2>&1
    # A file of these names that is not this tool's is left alone.
    echo 'KERNEL=="uinput", MODE="0666"' >"$keys_rule"
    expect root 1 "/etc/udev/rules.d/60-quilldeck-uinput.rules was not written by quilldeck-setup: it is left alone" -- --user qdpad --send-keys
    expect root 1 "/etc/udev/rules.d/60-quilldeck-uinput.rules was not written by quilldeck-setup: it is left alone" -- --user qdpad --send-keys --remove
    rm -f "$keys_rule"
    ln -s /dev/null "$keys_modules"
    expect root 1 "quilldeck-uinput.conf was not written by quilldeck-setup (it is not a plain file)" -- --user qdpad --send-keys
    rm -f "$keys_modules"
    for option in "--name left" "--device /dev/input/event7" "--timeout 5"; do
        # shellcheck disable=SC2086
        expect root 2 "--send-keys concerns no pad" -- --user qdpad --send-keys $option
    done
    # A module that does not load: said as modprobe's, and put back.
    reset_machine
    echo modprobe >"$root/udev-fails"
    output=$(as_sudo "$setup" --send-keys 2>&1)
    got=$?
    rm -f "$root/udev-fails"
    [ "$got" = 1 ] && keys_gone "after a failed modprobe" &&
        [[ $output == *"cannot load the uinput module: modprobe uinput failed (status 1): modprobe: FATAL: Module uinput not found"* ]] &&
        [[ $output == *"The system is as it was before this run."* ]] || bad="$bad a failed modprobe: status $got: $output;"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# --send-keys --remove takes away only what quillDeck's rule gave: while
# another rule still tags uinput for the seat (a game controller's package,
# say), the ACL and udev's name of the static node stay, and it says so, also
# when a removal cut short is finished by the next run; an admin's group
# entry stays, with the mask made again, and the user's entry goes; alone,
# the user's entry goes and the plain mode is back; a link put in the
# node's place is refused, and what it leads to left alone. One case a
# line: WHAT, the status, what is left of the node, what the output says.
row_send_keys_remove_keeps_others() {
    local what status keeps says output got tag=$root/run/udev/static_node-tags/uaccess/uinput bad=""
    local others='Another udev rule still gives /dev/uinput to the user at the seat, so its ACL is left as it is (udevadm info /dev/uinput shows uaccess in its CURRENT_TAGS'
    while IFS='|' read -r what status keeps says; do
        reset_machine
        log_in
        [ "$what" = rule ] || [ "$what" = rule-killed ] &&
            echo 'KERNEL=="uinput", SUBSYSTEM=="misc", TAG+="uaccess", OPTIONS+="static_node=uinput"' >"$rules/60-steam-input.rules"
        as_sudo "$setup" --send-keys >/dev/null 2>&1 && pad_opens_uinput || { bad="$bad $what: --send-keys failed;"; continue; }
        [ "$what" = group ] && setfacl -m g:$uid_other:rw "$uinput"
        [ "$what" = link ] && mv "$uinput" "$uinput.real" && ln -s uinput.real "$uinput"
        mkdir -p "${tag%/*}" && ln -s /dev/uinput "$tag"
        if [ "$what" = rule-killed ]; then
            as_sudo QUILLDECK_SETUP_TEST_STOP=keys-removed:KILL "$setup" --send-keys --remove >/dev/null 2>&1
            output=$(as_sudo "$setup" --name probe --remove 2>&1)
        else
            output=$(as_sudo "$setup" --send-keys --remove 2>&1)
        fi
        got=$?
        local acl
        acl=$(getfacl -cpn "$uinput" 2>&1)
        [ "$what" = link ] && acl=$(getfacl -cpn "$uinput.real" 2>&1) && rm "$uinput" && mv "$uinput.real" "$uinput"
        [ "$got" = "$status" ] && ! [ -e "$keys_rule" ] && ! [ -e "$keys_modules" ] && ! [ -e "$journal" ] && [[ $output == *"$says"* ]] &&
            case $keeps in
            keeps) pad_opens_uinput && [[ $acl == *"user:$uid_pad:rw-"* ]] && [ -L "$tag" ] ;;
            group) ! pad_opens_uinput && [[ $acl != *"user:$uid_pad"* && $acl == *"group:$uid_other:rw-"*"mask::rw-"* ]] && ! [ -L "$tag" ] ;;
            *) ! pad_opens_uinput && [ -z "$(getfacl -cps "$uinput" 2>/dev/null)" ] && [ "$(stat -c %a "$uinput")" = 600 ] && ! [ -L "$tag" ] ;;
            esac || bad="$bad
        $what: status $got, ACL $acl: $output"
    done <<CASES
plain|0|drops|/dev/uinput is root's alone again.
rule|0|keeps|$others
rule-killed|0|keeps|left the ACL of /dev/uinput as it is: another udev rule still gives /dev/uinput to the user at the seat (udevadm info
group|0|group|The user at the seat has /dev/uinput no more; its ACL keeps the entries of groups (g:$uid_other), which udev does not give
link|1|keeps|/dev/uinput is a link: see ls -l /dev/uinput
CASES
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# The recovery of a --send-keys cut short once it had loaded the uinput
# module, as at boot: it removes quillDeck's file for modules-load.d, and
# unloads the module only when nothing else asks for it (another
# modules-load.d file, Debian's /etc/modules through its link there, a
# modprobe.d softdep) and nothing uses it, saying which. One case a line:
# WHAT, then the recovery's line.
row_send_keys_recovery_keeps_module() {
    local what says output got bad=""
    while IFS='|' read -r what says; do
        reset_machine
        log_in
        as_sudo QUILLDECK_SETUP_TEST_STOP=keys-applied:KILL "$setup" --send-keys >/dev/null 2>&1
        case $what in
        modules-load) echo uinput >"$root/etc/modules-load.d/steam.conf" ;;
        etc-modules) printf '# /etc/modules\nloop\n uinput \n' >"$root/etc/modules" && ln -s ../modules "$root/etc/modules-load.d/modules.conf" ;;
        softdep) mkdir -p "$root/etc/modprobe.d" && echo 'softdep hid_steam pre: uinput' >"$root/etc/modprobe.d/steam.conf" ;;
        in-use) echo 1 >"$root/sys/module/uinput/refcnt" ;;
        esac
        log_out
        output=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUILLDECK_SETUP_TEST_ROOT="$root" "$setup" --recover 2>&1)
        got=$?
        [ "$got" = 0 ] && ! [ -e "$keys_modules" ] && ! [ -e "$keys_rule" ] && ! [ -e "$journal" ] &&
            [[ $output == *"removed /etc/modules-load.d/quilldeck-uinput.conf, which that run had written"*"$says"* ]] &&
            if [ "$what" = plain ]; then ! [ -e "$root/sys/class/misc/uinput" ]; else [ -e "$root/sys/class/misc/uinput" ]; fi ||
            bad="$bad
        $what: status $got: $output"
    done <<'CASES'
plain|unloaded the uinput module, which that run had loaded
modules-load|kept the uinput module loaded: /etc/modules-load.d/steam.conf loads it at boot
etc-modules|kept the uinput module loaded: /etc/modules-load.d/modules.conf loads it at boot
softdep|kept the uinput module loaded: /etc/modprobe.d/steam.conf loads it with hid_steam
in-use|kept the uinput module loaded: it is in use (/sys/module/uinput/refcnt is 1: a program holds /dev/uinput open, or a module uses it)
CASES
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# A kill at each step of the journal of --send-keys and of its --remove: a
# cut giving is rolled back (the module it loaded unloaded), by the run
# itself on SIGTERM or by the next run, which says so, on SIGKILL; a cut
# removal is finished.
row_send_keys_kills() {
    local step signal output got after bad=""
    for step in keys-modules-intent keys-modules-renamed keys-rules-intent keys-rules-renamed keys-load keys-applied; do
        for signal in KILL TERM; do
            reset_machine
            log_in
            output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step:$signal "$setup" --send-keys 2>&1)
            got=$?
            after=$(as_sudo "$setup" --name probe --remove 2>&1)
            local what="$step:$signal (status $got): $output
            the next run: $after"
            if [ "$signal" = KILL ]; then
                [ "$got" = 137 ] && [[ $after == *"was cut short before it finished; it is rolled back now:"* ]] ||
                    bad="$bad
            not killed, or the next run did not say it rolled back, at $what"
            else
                [ "$got" = 1 ] && [[ $output == *"stopped by SIGTERM"* && $after != *"cut short"* ]] || bad="$bad
            a SIGTERM not said, or a journal left, at $what"
            fi
            keys_gone "after $step:$signal" && ! [ -e "$root/sys/class/misc/uinput" ] || bad="$bad
            the keys or the module left at $what"
        done
    done
    for step in keys-remove-intent keys-removed keys-taken; do
        for signal in KILL TERM; do
            reset_machine
            log_in
            as_sudo "$setup" --send-keys >/dev/null 2>&1 && pad_opens_uinput || { echo "--send-keys failed"; return 1; }
            output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step:$signal "$setup" --send-keys --remove 2>&1)
            got=$?
            after=$(as_sudo "$setup" --name probe --remove 2>&1)
            local what="$step:$signal (status $got): $output
            the next run: $after"
            if [ "$signal" = KILL ]; then
                [ "$got" = 137 ] && [[ $after == *"was cut short while removing a rule; it is finished now:"* ]] ||
                    bad="$bad
            not killed, or the next run did not say it finished, at $what"
            else
                [ "$got" = 0 ] && [[ $output == *"/dev/uinput is root's alone again."* && $after != *"cut short"* ]] ||
                    bad="$bad
            a removal not finished on SIGTERM at $what"
            fi
            keys_gone "after $step:$signal" || bad="$bad
            the keys left at $what"
        done
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# The findings of the review of the root part in C++, one row each (the
# numbers are the review's).
# 1: past the commit a signal rolls nothing back and is not told as
# "nothing was changed": the steps that finish the run go on to their end,
# and the user part is stopped with the command that finishes it. A signal
# during --remove's udev step lets it end, and a kill leaves the next run
# to apply the removal again.
row_signals_past_the_commit() {
    local output got after signal step bad=""
    set_up_first || return 1
    echo event8 >"$root/key"
    output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=committed:TERM "$setup" 2>&1)
    got=$?
    [ "$got" = 1 ] && [[ $output != *"nothing was changed"* && $output != *"put back"* ]] && grep -q QDT2 "$rule" &&
        [[ $output == *"the pad is set up (/etc/udev/rules.d/70-quilldeck.rules names it /dev/input/quilldeck), but qdpad's part was stopped by SIGTERM. To finish, run as qdpad: quilldeck-setup --user"* ]] &&
        link_is event8 && ! [ -e "$journal" ] || bad="$bad
    SIGTERM right after the commit: status $got: $output"
    # A SIGTERM while udev applies a removal.
    set_up_first || return 1
    touch "$root/udev-slow"
    rm -f "$root/udev-pid"
    as_sudo_background "$work/out/run" "$setup" --remove
    for _ in $(seq 100); do [ -s "$root/udev-pid" ] && break; sleep 0.05; done
    kill -TERM $run
    wait $run
    got=$?
    rm -f "$root/udev-slow"
    output=$(cat "$work/out/run")
    [ "$got" = 1 ] && [[ $output != *"nothing was changed"* ]] && ! [ -e "$rule" ] && ! [ -L "$root/dev/input/quilldeck" ] &&
        [[ $output == *"Removed the udev rule /etc/udev/rules.d/70-quilldeck.rules."* ]] &&
        [[ $output == *"the rule is removed, but qdpad's part was stopped by SIGTERM. To finish, run as qdpad: quilldeck-setup --user --remove"* ]] &&
        ! [ -e "$journal" ] || bad="$bad
    SIGTERM during --remove's udev step: status $got: $output"
    # Kills at each step of --remove: the next run finishes the removal,
    # udev's apply of it included.
    for step in rule-intent rule-done applied; do
        for signal in KILL TERM; do
            set_up_first || return 1
            output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step:$signal "$setup" --remove 2>&1)
            got=$?
            after=$(as_sudo "$setup" --name probe --remove 2>&1)
            ! [ -e "$rule" ] && ! [ -L "$root/dev/input/quilldeck" ] && ! [ -e "$journal" ] || bad="$bad
    --remove cut at $step:$signal (status $got): $output; the next run: $after"
            if [ "$signal" = KILL ]; then
                [[ $after == *"was cut short while removing a rule; it is finished now:"*"removed /etc/udev/rules.d/70-quilldeck.rules"* ]] ||
                    bad="$bad
    the next run did not finish --remove cut at $step:$signal: $after"
            else
                [[ $output == *"To finish, run as qdpad: quilldeck-setup --user --remove"* && $output != *"nothing was changed"* ]] ||
                    bad="$bad
    --remove with a SIGTERM at $step: $output"
            fi
        done
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# The question at the end of a set-up in a terminal: yes gives /dev/uinput,
# no, an empty answer or none at all (Enter) do not; a kill at the question
# leaves the pad set up and nothing of the keys; without a terminal no
# question is asked; once given, it is not asked again.
cat >"$work/answer.py" <<'ANSWER'
import os, pty, select, sys, time
answer, command = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(command[0], command)
said, sent, until = b"", False, time.time() + 60
while time.time() < until:
    if select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        said += chunk
    if not sent and b"[y/N]" in said:
        time.sleep(0.2)
        os.write(fd, answer.encode() + b"\r")
        sent = True
sys.stdout.write(said.decode(errors="replace").replace("\r", ""))
code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
sys.exit(128 - code if code < 0 else code)
ANSWER
row_send_keys_question() {
    local answer output got bad=""
    for answer in y YES n "" kill fail; do
        reset_machine
        log_in
        local stop=""
        [ "$answer" = kill ] && stop=keys-prompt:KILL
        # Yes, with a module that does not load.
        [ "$answer" = fail ] && echo modprobe >"$root/udev-fails"
        output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$stop /usr/bin/python3 "$work/answer.py" "${answer/fail/y}" "$setup" --device /dev/input/event7 2>&1)
        got=$?
        rm -f "$root/udev-fails"
        [[ $output == *"quillDeck can also send keys from the pad's cells"*"any process of that user may make a keyboard"*"Give it? [y/N]"* ]] &&
            link_is event7 && running || bad="$bad the question not asked after a set-up, answer '$answer': status $got: $output;"
        case $answer in
        y | YES)
            [ "$got" = 0 ] && [ -e "$keys_rule" ] && [ -e "$keys_modules" ] && pad_opens_uinput &&
                [[ $output == *"qdpad can open /dev/uinput now"* ]] || bad="$bad answer '$answer': status $got: $output;" ;;
        kill)
            [ "$got" = 137 ] && keys_gone "after a kill at the question" || bad="$bad a kill at the question: status $got: $output;" ;;
        fail)
            [ "$got" = 1 ] && keys_gone "after a failed modprobe at the question" &&
                [[ $output == *"cannot load the uinput module"* && $output == *"/dev/uinput is as it was before this run; the pad stays set up."* ]] &&
                [[ $output != *"The system is as it was"* ]] || bad="$bad a failed modprobe at the question: status $got: $output;" ;;
        *)
            [ "$got" = 0 ] && keys_gone "after answer '$answer'" &&
                [[ $output == *"Not given: the pad's cells cannot send keys. sudo quilldeck-setup --send-keys gives /dev/uinput later."* ]] ||
                bad="$bad answer '$answer': status $got: $output;" ;;
        esac
    done
    output=$(as_sudo /usr/bin/python3 "$work/answer.py" y "$setup" --send-keys 2>&1) &&
        output=$(as_sudo /usr/bin/python3 "$work/answer.py" y "$setup" --device /dev/input/event7 2>&1) &&
        [[ $output == *"Nothing changed: this pad was already set up"* && $output != *"Give it?"* ]] ||
        bad="$bad asked again once given: $output;"
    reset_machine
    log_in
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    [[ $output != *"Give it?"* ]] && keys_gone "after a set-up without a terminal" || bad="$bad asked without a terminal: $output;"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# A pad that sends other keys than A to T: the key wait takes any key, or
# one of those the configuration names as padKeys (a flow or a block list),
# says which key came, and names in the rule the node that has the first of
# them (none beyond the key bitmap's lowest word); without padKeys such a
# pad is set up with the note on padKeys; a name that is no key's is refused.
row_pad_keys() {
    local output got form key bad=""
    local numbers="1 2 3 4 5 6 7 8 9 0 f13 f14 f15 f16 f17 f18 f19 f20 f21 f22"
    local mode="keys=${numbers// /,}"
    local letters_node='  ATTRS{capabilities/key}=="*[4-7c-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]", \'
    local one_node='  ATTRS{capabilities/key}=="*[4-7c-f]", \'
    write_config() { printf "$@" >"$config" && chown $uid_pad:$uid_pad "$config"; }
    reset_machine
    log_in
    output=$(as_sudo "$setup" 2>&1)
    got=$?
    [ "$got" = 0 ] && [ "$(cat "$root/read-key-mode")" = any ] && grep -qxF "$letters_node" "$rule" &&
        [[ $output == *"Press and release a key on the pad (any key) within 60 seconds."* ]] &&
        [[ $output == *"at /dev/input/event7; it sent a."* && $output != *"has not the keys A to T"* ]] ||
        bad="$bad without a configuration: status $got: $output;"
    for form in flow block; do
        reset_machine
        log_in
        if [ $form = flow ]; then
            write_config 'devicePath: /dev/input/quilldeck\npadKeys: [%s]   # as the pad came\n' "${numbers// /, }"
        else
            write_config 'devicePath: /dev/input/quilldeck\npadKeys:\n%s\nlogLevel: info\n' \
                "$(for key in $numbers; do printf '  - "%s"\n' "$key"; done)"
        fi
        echo "2 1" >"$root/key-sent"
        output=$(as_sudo "$setup" 2>&1)
        got=$?
        [ "$got" = 0 ] && [ "$(cat "$root/read-key-mode")" = "$mode" ] && grep -qxF "$one_node" "$rule" &&
            [[ $output == *"Press and release a key on the pad (one of the keys that padKeys names in $config) within"* ]] &&
            [[ $output == *"; it sent 1."* && $output != *"has not the keys A to T"* ]] ||
            bad="$bad padKeys as a $form list: status $got, mode $(cat "$root/read-key-mode"): $output $(cat "$rule");"
    done
    write_config 'padKeys: [f13, 1]\n'
    output=$(as_sudo "$setup" 2>&1) && [ -f "$rule" ] && ! grep -q 'capabilities/key' "$rule" ||
        bad="$bad a first padKey beyond the lowest word: $output $(cat "$rule");"
    reset_machine
    log_in
    touch "$root/no-letters"
    echo "2 1" >"$root/key-sent"
    output=$(as_sudo "$setup" 2>&1)
    got=$?
    [ "$got" = 0 ] && grep -qxF "$one_node" "$rule" &&
        [[ $output == *"That pad has not the keys A to T"*"as padKeys in $config (quilldeck --monitor shows them in order)."* ]] ||
        bad="$bad a pad without A to T and no padKeys: status $got: $output;"
    expect root 1 "does not have the keys A to T, so it is not a pad quillDeck can use as it is: a pad that sends other keys needs them named as padKeys in $config first" -- --user qdpad --device /dev/input/event7
    rm -f "$root/no-letters"
    reset_machine
    write_config 'padKeys: [1, f99]\n'
    output=$(as_sudo "$setup" 2>&1)
    got=$?
    [ "$got" = 1 ] && ! [ -e "$rule" ] && [[ $output == *"$config names 'f99' in its padKeys, which is no key's name"* ]] ||
        bad="$bad an unknown name: status $got: $output;"
    [ "$("$work/read-key" code 1 F13 volumeUp kp7 a | tr '\n' ' ')" = "2 183 115 71 30 " ] &&
        ! "$work/read-key" code f99 2>/dev/null || bad="$bad read-key's key names;"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 2: a recovery is not cut by a signal, and one cut by a kill is taken up
# by the next, which applies udev's rules again and says all that was put
# back, not "it had changed nothing yet".
row_recovery_cut_short() {
    local step output got after before bad=""
    for step in recover-rule:KILL recover-applied:KILL recover-rule:TERM recover-applied:TERM; do
        set_up_first || return 1
        before=$(cat "$rule")
        echo event8 >"$root/key"
        as_sudo QUILLDECK_SETUP_TEST_STOP=applied:KILL "$setup" >/dev/null 2>&1
        link_is event8 && ! running || { echo "the kill after udev's apply did not leave the new name"; return 1; }
        output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step "$setup" --name probe --remove 2>&1)
        got=$?
        after=$(as_sudo "$setup" --name probe --remove 2>&1)
        [ "$(cat "$rule")" = "$before" ] && ! [ -e "$rule.old" ] && link_is event7 && running && ! [ -e "$journal" ] ||
            bad="$bad
    not as it was after a recovery cut at $step (status $got): $output; the next run: $after"
        if [[ $step == *KILL ]]; then
            [[ $after == *"it is rolled back now:"*"put the earlier /etc/udev/rules.d/70-quilldeck.rules back from /etc/udev/rules.d/70-quilldeck.rules.old"*"The system is as it was before that run."* ]] &&
                [[ $after != *"it had changed nothing yet"* ]] || bad="$bad
    the run after a recovery killed at $step said: $after"
        else
            [ "$got" = 1 ] && [[ $output == *"The system is as it was before that run."*"stopped by SIGTERM; nothing was changed"* ]] &&
                [[ $after != *"cut short"* ]] || bad="$bad
    a SIGTERM cut the recovery at $step (status $got): $output"
        fi
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 5: "as it was" only once the pad's name is as it was.
row_recovery_checks_the_name() {
    local output
    set_up_first || return 1
    echo event8 >"$root/key"
    as_sudo QUILLDECK_SETUP_TEST_STOP=applied:KILL "$setup" >/dev/null 2>&1
    touch "$root/udev-stale"
    output=$(as_sudo "$setup" --name probe --remove 2>&1)
    rm -f "$root/udev-stale"
    echo "$output"
    [[ $output != *"as it was"* ]] &&
        [[ $output == *"put the earlier /etc/udev/rules.d/70-quilldeck.rules back"*"Not everything could be put back; what is left, and how to finish:"*"/dev/input/quilldeck leads to /dev/input/event8, not to /dev/input/event7 as before that run: see udevadm test /sys/class/input/event7"* ]]
}
# 7: the pad's own quilldeck, stopped for the key wait, is in the journal
# past the commit: a run killed before its user part leaves it to the next.
row_own_service_past_the_commit() {
    local output got after
    set_up_first || return 1
    echo event8 >"$root/key"
    output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=committed:KILL "$setup" 2>&1)
    got=$?
    [ "$got" = 137 ] && ! running || { echo "not killed past the commit with quilldeck stopped: $got $output"; return 1; }
    after=$(as_sudo "$setup" --name probe --remove 2>&1)
    echo "$after"
    [[ $after == *"was cut short after its rule was in place; the rule stays, and the rest is done now:"*"started quilldeck.service of qdpad again, which was stopped for the key wait"* ]] &&
        running && grep -q QDT2 "$rule" && link_is event8 && ! [ -e "$journal" ]
}
# 8: an empty rule (which may mask one of /usr/lib/udev/rules.d) is
# replaced in one journalled step: a run cut short puts it back.
row_empty_rule_journalled() {
    local step output got after bad=""
    for step in rule-intent:KILL rule-renamed:KILL rule-done:KILL applied:KILL rule-renamed:TERM applied:TERM; do
        reset_machine
        : >"$rule"
        output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=$step "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
        got=$?
        after=$(as_sudo "$setup" --name probe --remove 2>&1)
        [ -f "$rule" ] && ! [ -s "$rule" ] && [ "$(ls -A "$rules")" = 70-quilldeck.rules ] && ! [ -e "$journal" ] &&
            ! [ -L "$root/dev/input/quilldeck" ] || bad="$bad
    the empty rule not back after $step (status $got): $output; the next run: $after"
        [[ $step == rule-intent* ]] || [[ "$output$after" == *"put the empty /etc/udev/rules.d/70-quilldeck.rules back, as it was"* ]] ||
            bad="$bad
    the putting back of the empty rule not said at $step: $output $after"
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 9: a file the journal names is known by more than its inode number: a
# rule edited in place after the kill is not taken for the run's own.
row_recovery_knows_its_files() {
    local after
    set_up_first || return 1
    as_sudo QUILLDECK_SETUP_TEST_STOP=rule-renamed:KILL "$setup" --name fresh --device /dev/input/event8 --allow-keyboard \
        >/dev/null 2>&1
    echo "# kept by hand" >>"$rules/70-quilldeck-fresh.rules"
    after=$(as_sudo "$setup" --name probe --remove 2>&1)
    echo "$after"
    grep -q "kept by hand" "$rules/70-quilldeck-fresh.rules" && [[ $after != *"removed /etc/udev/rules.d/70-quilldeck-fresh.rules"* ]] &&
        [[ $after != *"as it was"* ]]
}
# 6: what the caller's process hands on through sudo (limits, a timer set
# before the exec, signals that end or stop a process) does not end root's
# run at a step of the caller's choosing.
row_caller_limits_and_signals() {
    local limit output got signal state bad="" limits=("ulimit -S -f 0" "ulimit -S -n 8" "ulimit -S -v 4000000" alarm "ulimit -f 0")
    # A sanitized build cannot start under an address-space limit (its
    # shadow memory is mapped before main); the plain build's run has it.
    [ -z "${SETUP_SANITIZED:-}" ] || unset 'limits[2]'
    for limit in "${limits[@]}"; do
        reset_machine
        log_in
        touch "$root/udev-slow"
        if [ "$limit" = alarm ]; then
            output=$(as_sudo python3 -c 'import os, signal, sys; signal.alarm(1); os.execv(sys.argv[1], sys.argv[1:])' \
                "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
        else
            output=$($limit && as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
        fi
        got=$?
        rm -f "$root/udev-slow"
        # A hard limit is lifted, or, where root may not raise it (no
        # CAP_SYS_RESOURCE), refused before anything is changed.
        [ "$got" = 0 ] && grep -q QDT1 "$rule" && link_is event7 && running && ! [ -e "$journal" ] &&
            [ -z "$(ls -A "$rules" | grep '^\.quilldeck-setup\.')" ] ||
            { [[ $limit != *-S* && $limit != alarm ]] && [ "$got" = 1 ] && ! [ -e "$rule" ] && ! [ -e "$journal" ] &&
                [[ $output == "quilldeck-setup: cannot reset the limit of file size (ulimit -f) (Operation not permitted), which the calling process set: run it from a shell without such limits; nothing was changed" ]]; } ||
            bad="$bad
    with $limit: status $got: $output"
    done
    for signal in USR1 USR2 ALRM VTALRM PROF IO PWR XFSZ XCPU RTMIN TSTP TTIN TTOU; do
        set_up_first || return 1
        before=$(state)
        echo hang >"$root/key"
        rm -f "$root/key-pid"
        as_sudo_background "$work/out/run" "$setup"
        for _ in $(seq 100); do [ -s "$root/key-pid" ] && break; sleep 0.1; done
        kill -$signal $run
        sleep 0.3
        state=$(awk '{print $3}' "/proc/$run/stat" 2>/dev/null)
        kill -TERM $run
        wait $run
        got=$?
        sleep 0.2
        [ "$state" = S ] && [ "$got" = 1 ] && grep -q "stopped by SIGTERM" "$work/out/run" && running &&
            [ "$(state)" = "$before" ] || bad="$bad
    SIG$signal at the key prompt: in state '$state', then status $got: $(cat "$work/out/run")"
    done
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 10: output that nobody takes (a terminal stopped with Ctrl-S, a reader
# that does not read: here a full pipe) does not hold the run, and the lock,
# up; the stop signals are the (6) row's.
row_blocked_output() {
    local output
    set_up_first || return 1
    echo event8 >"$root/key"
    SECONDS=0
    output=$(as_sudo timeout 60 python3 -c '
import fcntl, os, subprocess, sys
read, write = os.pipe()
fcntl.fcntl(write, fcntl.F_SETFL, os.O_NONBLOCK)
try:
    while True:
        os.write(write, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(write, fcntl.F_SETFL, 0)
sys.exit(subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=write, stderr=write).returncode)
' "$setup" 2>&1)
    local got=$? took=$SECONDS
    [ "$got" = 0 ] && [ "$took" -lt 30 ] && grep -q QDT2 "$rule" && link_is event8 && running && ! [ -e "$journal" ] ||
        { echo "with its output to a full pipe: status $got after $took s: $output"; return 1; }
}
# 11: --device takes only a name under /dev/input/, resolved without
# leaving that folder (udev's by-id links are relative), so that no link a
# user can plant or swap (in /dev/shm, say) is followed; names that others
# chose (an argument, a device's name, a rule's owner) reach root's
# messages capped and escaped.
row_device_beneath_input() {
    local device output bad=""
    reset_machine
    mkdir -p "$root/dev/shm" "$root/dev/input/by-id"
    ln -s ../input/event7 "$root/dev/shm/pad"
    ln -s "$root/dev/input/event7" "$root/dev/input/by-id/absolute"
    ln -s ../event7 "$root/dev/input/by-id/usb-Test_Pad_QDT1-event-kbd"
    for device in /dev/shm/pad /dev/input/../shm/pad /dev/input/by-id/absolute /dev/input/event7/.. /dev/input/; do
        expect root 1 "$device is not an input event node: give one of /dev/input/eventN" -- --user qdpad --device "$device"
    done
    expect root 1 '/dev/input/x\x1b[31my is not an input event node' -- --user qdpad --device "/dev/input/x$(printf '\033')[31my"
    output=$(env -u SUDO_USER "$setup" --user qdpad --device "/dev/input/$(printf 'a%.0s' {1..300})" 2>&1)
    [[ $output == *"/dev/input/$(printf 'a%.0s' {1..69})... is not an input event node"* ]] || bad="$bad
    a long --device not capped: $output"
    output=$(as_sudo "$setup" --device /dev/input/by-id/usb-Test_Pad_QDT1-event-kbd --allow-keyboard 2>&1)
    grep -q QDT1 "$rule" && link_is event7 || bad="$bad
    a by-id link not taken: $output"
    rm -rf "$root/dev/shm" "$root/dev/input/by-id"
    reset_machine
    local name
    name=$(cat "$root/sys/devices/event8/name")
    printf 'Pad\033]0;owned\007%0300d\n' 0 >"$root/sys/devices/event8/name"
    echo event8 >"$root/key"
    output=$(as_sudo "$setup" 2>&1)
    echo "$name" >"$root/sys/devices/event8/name"
    [[ $output == *'The key came from "Pad\x1b]0;owned\x07'*'..." (vendor 1209, product 0020) at /dev/input/event8; it sent a.'* ]] &&
        [[ $output != *$'\033'* ]] && [ "$(grep -o '"Pad[^"]*"' <<<"$output" | head -1 | wc -c)" -lt 80 ] || bad="$bad
    a device's name not capped and escaped: $output"
    reset_machine
    printf '# Written by quilldeck-setup for the user x;id and the pad name quilldeck: the pad "X".\n' >"$rule"
    expect root 1 "Remove it for its own user with quilldeck-setup --user 'x;id' --remove" -- --user qdpad --remove
    rm -f "$rule"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# The smaller findings: a twin unplugged while the devices are looked at
# is not blamed on udev; a user part killed while its configuration has no
# name yet leaves no temporary file.
row_smaller_findings() {
    local output got bad=""
    reset_machine
    mknod -m 0666 "$root/dev/input/event9" c 1 3
    mkdir -p "$root/sys/devices/event9/id" "$root/sys/class/input/event9"
    ln -sfn "$root/sys/devices/event9" "$root/sys/class/input/event9/device"
    echo "Test Pad" >"$root/sys/devices/event9/name"
    echo 1209 >"$root/sys/devices/event9/id/vendor"
    echo 0020 >"$root/sys/devices/event9/id/product"
    echo event9 >"$root/unplug"
    output=$(as_sudo "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    rm -rf "$root/dev/input/event9" "$root/sys/devices/event9" "$root/sys/class/input/event9" "$root/unplug"
    [ "$got" = 0 ] && grep -q 'ENV{ID_SERIAL_SHORT}=="QDT1"' "$rule" && [[ $output != *"udev cannot tell"* ]] || bad="$bad
    a twin unplugged while listed: status $got: $output"
    reset_machine
    log_in
    output=$(as_sudo QUILLDECK_SETUP_TEST_STOP=config-temporary:KILL "$setup" --device /dev/input/event7 --allow-keyboard 2>&1)
    got=$?
    [ "$got" = 1 ] && [[ $output == *"qdpad's part was ended by signal 9. To finish, run as qdpad: quilldeck-setup --user"* ]] &&
        [ -z "$(ls -A "$home/.config" | grep 'quillDeck')" ] || bad="$bad
    a user part killed before its configuration had a name: status $got: $output; left: $(ls -A "$home/.config")"
    output=$(as_pad "$setup" --user 2>&1) && grep -qx 'devicePath: /dev/input/quilldeck' "$config" && running || bad="$bad
    the finishing command: $output"
    [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# 3: after a power loss the rule a run was writing is live from boot until
# the next run: at boot, quilldeck-setup --recover (its unit in packaging/)
# rolls it back, with nobody logged in yet, and does nothing else.
row_boot_recovery() {
    local output got
    set_up_first || return 1
    echo event8 >"$root/key"
    as_sudo QUILLDECK_SETUP_TEST_STOP=applied:KILL "$setup" >/dev/null 2>&1
    log_out
    output=$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin QUILLDECK_SETUP_TEST_ROOT="$root" "$setup" --recover 2>&1)
    got=$?
    echo "$output"
    [ "$got" = 0 ] && [[ $output == *"was cut short before it finished; it is rolled back now:"*"put the earlier /etc/udev/rules.d/70-quilldeck.rules back from /etc/udev/rules.d/70-quilldeck.rules.old"*"qdpad is not logged in: quilldeck.service, stopped for the key wait, start at qdpad's next login if enabled"*"The system is as it was before that run."* ]] &&
        link_is event7 && ! [ -e "$rule.old" ] && ! [ -e "$journal" ] || return 1
    output=$(env -i PATH=/usr/bin:/bin QUILLDECK_SETUP_TEST_ROOT="$root" "$setup" --recover 2>&1) && [ -z "$output" ] ||
        { echo "--recover with nothing to do: $output"; return 1; }
    expect root 2 "--recover takes no other option" -- --recover --name left
    grep -qx 'ConditionPathExists=/var/lib/quilldeck-setup/journal' "$source/packaging/quilldeck-setup-recover.service.in" &&
        grep -qx 'ExecStart=@CMAKE_INSTALL_FULL_BINDIR@/quilldeck-setup --recover' "$source/packaging/quilldeck-setup-recover.service.in"
}
# 4: the journal's removal is checked: one that cannot be removed (its
# folder read-only) is said, and the next run goes over it again.
row_journal_not_removed() {
    local output after
    set_up_first || return 1
    echo event8 >"$root/key"
    as_sudo QUILLDECK_SETUP_TEST_STOP=applied:KILL "$setup" >/dev/null 2>&1
    mount --bind "$root/var/lib/quilldeck-setup" "$root/var/lib/quilldeck-setup" &&
        mount -o remount,bind,ro "$root/var/lib/quilldeck-setup" || { echo "cannot make the journal's folder read-only"; return 1; }
    output=$(as_sudo "$setup" --name probe --remove 2>&1)
    umount "$root/var/lib/quilldeck-setup"
    after=$(as_sudo "$setup" --name probe --remove 2>&1)
    echo "$output"
    echo "$after"
    [[ $output == *"put the earlier /etc/udev/rules.d/70-quilldeck.rules back"*"cannot remove the journal /var/lib/quilldeck-setup/journal (Read-only file system): the next run goes over it again"* ]] &&
        [[ $after == *"was cut short before it finished; it is rolled back now:"* ]] && grep -q QDT1 "$rule" && link_is event7 &&
        running && ! [ -e "$journal" ]
}
faults=(
    "2|a masked or non-regular rule is refused, never followed|row_masked_rule"
    "4|a second run waits for the lock and names the run that holds it|row_second_run"
    "5|the advice for another user's named rule names the pad|row_advice_names_the_pad"
    "7|a user step gets nothing of root's environment or descriptors|row_nothing_of_roots"
    "8|a user step ends at its limit with what it started, and speaks as the user|row_steps_end_and_speak_as_the_user"
    "10|--remove names what it could not do and fails|row_remove_tells_the_truth"
    "11|a login user of a directory service is taken|row_directory_users"
    "13|--help and the man page tell every option|row_documentation"
    "-|links planted by the user fail the user's step, and nothing is written through them|row_planted_links"
    "-|set-up, again, the user part twice, --remove, set-up again|row_round_trip"
    "1, 2, 4|a kill at each journal step and prompt leaves the first pad as it was, or says the command|row_kills_at_each_step"
    "2|SIGTERM, SIGINT and SIGHUP at the key prompt change nothing|row_signals_at_the_key_prompt"
    "3|a failed restart of a stopped service is said, with its command|row_failed_restart_is_said"
    "5|a closed output pipe changes nothing of the rollback|row_closed_output_pipe"
    "6|an empty rule file is replaced and removed|row_empty_rule"
    "7|udevadm's failures are said as udev's|row_udev_failures"
    "8|leftovers are removed or named|row_leftovers"
    "9|the lock is not inherited by an orphan of a killed run|row_lock_not_inherited"
    "10|a killed user part leaves the configuration whole and the command that finishes|row_user_part_killed"
    "11|links removed by the user are not reported|row_links_removed_by_the_user"
    "12|a configuration over 64 KiB is read whole|row_long_configuration"
    "-|--send-keys gives /dev/uinput to the user at the seat, again changes nothing, --remove takes it away|row_send_keys"
    "-|a kill at each step of --send-keys and of its --remove is rolled back or finished|row_send_keys_kills"
    "-|--send-keys --remove leaves another rule's access and an admin's group entry, and says so|row_send_keys_remove_keeps_others"
    "-|the recovery of a cut --send-keys unloads uinput only when nothing else asks for it or uses it|row_send_keys_recovery_keeps_module"
    "-|the question at the end of a set-up in a terminal, answered yes or no|row_send_keys_question"
    "-|a pad that sends other keys than A to T: any key, or one of padKeys, and the key said|row_pad_keys"
    "review 1|past the commit a signal rolls nothing back, and --remove's udev step ends|row_signals_past_the_commit"
    "review 2|a recovery is not cut by a signal, and one killed is taken up by the next|row_recovery_cut_short"
    "review 4|a journal that cannot be removed is said, and gone over again|row_journal_not_removed"
    "review 5|a recovery says \"as it was\" only once the name is|row_recovery_checks_the_name"
    "review 7|the pad's own stopped quilldeck is started again after a kill past the commit|row_own_service_past_the_commit"
    "review 8|an empty rule is replaced in one journalled step, and put back|row_empty_rule_journalled"
    "review 9|recovery knows its files by more than the inode number|row_recovery_knows_its_files"
    "review 6|the caller's limits, timers and signals do not end root's run|row_caller_limits_and_signals"
    "review 10|output nobody takes does not hold the run up|row_blocked_output"
    "review 11|--device is resolved beneath /dev/input only, and others' names are capped and escaped|row_device_beneath_input"
    "review 3|at boot, --recover rolls back a run a power loss cut short|row_boot_recovery"
    "review, smaller|a twin unplugged while listed, a user part killed before its file had a name|row_smaller_findings"
)
for fault in "${faults[@]}"; do
    IFS='|' read -r number what function <<<"$fault"
    [ -z "${SETUP_ROWS:-}" ] || [[ " $SETUP_ROWS " == *" $function "* ]] || continue
    before_failed=$failed
    # Not in a subshell: expect counts the cases of a row.
    $function >"$work/row.out" 2>&1 || failed=$((failed + 1))
    if [ "$failed" != "$before_failed" ]; then
        echo "FAIL fault $number: $what"
        cat "$work/row.out"
    else
        passed=$((passed + 1))
    fi
done
reset_machine

echo "setup: $passed passed, $failed failed"
[ "$failed" = 0 ]
