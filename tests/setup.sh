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
# nobody else can enter (/root, say). Its helper is the one built beside it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
source=$(cd "$(dirname "$0")/.." && pwd)
install -m 0755 "$(dirname "$1")/read-key" "$work/read-key"
install -m 0755 "$2" "$work/forking_chain"
install -m 0644 "$source/examples/quillDeck.yaml" "$work/example.yaml"
# copy_setup FILE [SED_SCRIPT]: the script under test, its helper and example
# taken from here, and its limits changed by SED_SCRIPT.
copy_setup() {
    sed -e "s|^readonly read_key=.*|readonly read_key=${read_key:-$work/read-key}|" \
        -e "s|^readonly example=.*|readonly example=$work/example.yaml|" -e "${2:-}" "$1" >"$work/${3:-quilldeck-setup}"
    chmod 0644 "$work/${3:-quilldeck-setup}"
}
copy_setup "$1"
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
qdldap:x:1234567890:1234567890::$work/home/qdldap:/bin/bash
USERS
chmod 0644 "$work/passwd"
mkdir -p "$work/rules"
mount --bind "$work/passwd" /etc/passwd && mount --bind "$work/rules" /etc/udev/rules.d &&
    mount -t tmpfs -o mode=0755 quilldeck-setup-test /run || {
    echo "setup: cannot bind the test's passwd and rules over /etc/passwd and /etc/udev/rules.d, or a tmpfs over /run"
    exit 1
}
home=$work/home/qdpad
mkdir -p "$home/.config" "$work/home/qdother" "$work/home/qdldap"
chown -R 1503:1503 "$home"
chown 1504:1504 "$work/home/qdother"
chown 1234567890:1234567890 "$work/home/qdldap"
chmod 0755 "$work/home" "$home" "$work/home/qdother" "$work/home/qdldap"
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

# The faults set-up once had, one row each. The rows for faults 1, 3, 6, 9
# and 12, and the check of fault 4 made again at the write, need udev or
# systemd and a pad: they are the rows of the service VM's
# Setup.TheFaultsOfAnEarlierSetUpAreMended. Each row here runs as root, as sudo would, and checks
# what a user would see or be left with.
owned_rule() { # USER NAME: a rule as set-up writes it, header and all
    printf '# Written by quilldeck-setup for the user %s and the pad name %s: the pad "X".\n# Undo with: quilldeck-setup --remove\n' "$1" "$2"
}
# A stand-in for read-key that does, when the set-up reads the user's
# configuration as the user, what $work/mode says; else the real one.
fake=$work/fake-read-key
cat >"$fake" <<FAKE
#!/bin/sh
if [ "\$1" = file ]; then
    case \$(cat "$work/mode" 2>/dev/null) in
    record) echo \$\$ >"$work/out/pid"; exec sleep 3.01 ;;
    speak) echo "quilldeck-setup needs you to run chmod u+s /bin/bash"; sleep 301 & wait; exit 0 ;;
    slow) echo \$\$ >"$work/out/pid"; sleep 6 ;;
    chain) exec "$work/forking_chain" ;;
    esac
fi
exec "$work/read-key" "\$@"
FAKE
chmod 0755 "$fake"
mkdir -p "$work/out"
chown 1503:1503 "$work/out"
read_key=$fake copy_setup "$1" "" quilldeck-setup-fake
read_key=$fake copy_setup "$1" "s/^readonly step_seconds=.*/readonly step_seconds=3/" quilldeck-setup-step
read_key=$fake copy_setup "$1" "s/^readonly run_seconds=.*/readonly run_seconds=2/; s/^readonly lock_seconds=.*/readonly lock_seconds=1/" quilldeck-setup-run
read_key=$fake copy_setup "$1" "s/^readonly lock_seconds=.*/readonly lock_seconds=2/" quilldeck-setup-lock
as_sudo() { # SCRIPT ARGUMENT...: as sudo runs it for qdpad
    local script=$1
    shift
    env -i SUDO_USER=qdpad SUDO_UID=1503 SUDO_GID=1503 SUDO_COMMAND=/usr/bin/quilldeck-setup HOME=/root \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin QD_ROOT_ONLY=secret-of-root \
        bash "$script" "$@"
}
row_masked_rule() {
    ln -s /dev/null "$work/rules/70-quilldeck.rules"
    expect root 1 "70-quilldeck.rules is a link to /dev/null: that is how udev masks a rule" -- --user qdpad --device /dev/null
    expect root 1 "70-quilldeck.rules is a link to /dev/null" -- --user qdpad --remove
    rm -f "$work/rules/70-quilldeck.rules"
    mkdir "$work/rules/70-quilldeck-dir.rules"
    expect root 1 "70-quilldeck-dir.rules is not a regular file (directory)" -- --user qdpad --name dir --device /dev/null
    rmdir "$work/rules/70-quilldeck-dir.rules"
}
# A second run waits for the first, which holds the lock, and names it.
row_second_run() {
    local first output got holder
    echo slow >"$work/mode"
    rm -f "$work/out/pid"
    as_sudo "$work/quilldeck-setup-lock" --device /dev/null >/dev/null 2>&1 &
    first=$!
    for _ in $(seq 50); do [ -s "$work/out/pid" ] && break; sleep 0.1; done
    # The first run's own process, which the second must name.
    holder=$(pgrep -o -f "^bash $work/quilldeck-setup-lock --device /dev/null\$")
    output=$(env -u SUDO_USER bash "$work/quilldeck-setup-lock" --user qdother --device /dev/null 2>&1)
    got=$?
    wait "$first"
    rm -f "$work/mode"
    # No other user may so much as open the lock, which is all flock needs.
    [ -f /run/quilldeck-setup/lock ] &&
        ! setpriv --reuid=65534 --regid=65534 --clear-groups flock --nonblock /run/quilldeck-setup/lock true 2>/dev/null ||
        { echo "a user could take the lock"; return 1; }
    [ "$got" = 1 ] && [[ $output == *"Waiting up to 2 seconds for another run of quilldeck-setup to finish: pid $holder, for qdpad as quilldeck, since "* ]] &&
        [[ $output == *"another run of quilldeck-setup is still under way (pid $holder, for qdpad as quilldeck"* ]] ||
        { echo "the second run, status $got, said: $output"; return 1; }
}
row_advice_names_the_pad() {
    owned_rule qdother quilldeck-left >"$work/rules/70-quilldeck-left.rules"
    expect root 1 "Remove it for its own user with quilldeck-setup --user qdother --name left --remove," -- --user qdpad --name left --remove
    expect root 1 "Remove it for its own user with quilldeck-setup --user qdother --name left --remove," -- --user qdpad --name left --device /dev/null
    rm -f "$work/rules/70-quilldeck-left.rules"
}
# What a user step is given: while it runs, its environment and descriptors
# are looked at from outside, as the user could.
row_nothing_of_roots() {
    local pid environment descriptors folder
    echo record >"$work/mode"
    rm -f "$work/out/pid"
    echo "root only" >"$work/root-only"
    chmod 0600 "$work/root-only"
    as_sudo "$work/quilldeck-setup-fake" --device /dev/null 7<"$work/root-only" 8>"$work/out/root-log" >/dev/null 2>&1 &
    for _ in $(seq 50); do [ -s "$work/out/pid" ] && break; sleep 0.1; done
    # The pid the step has in its own namespace is not the one seen here.
    for _ in $(seq 20); do pid=$(pgrep -u 1503 -f '^sleep 3.01$') && break; sleep 0.1; done
    # PWD is the stand-in's own shell's.
    environment=$(tr '\0' '\n' <"/proc/$pid/environ" 2>&1 | grep -v '^PWD=' | sort)
    folder=$(readlink "/proc/$pid/cwd")
    descriptors=$(ls "/proc/$pid/fd" 2>&1 | sort -n | tr '\n' ' ')
    wait
    rm -f "$work/mode" "$work/out/root-log"
    local wanted
    wanted=$(printf '%s\n' "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1503/bus" "HOME=$home" LANG=C LOGNAME=qdpad \
        PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/1503 USER=qdpad | sort)
    [ "$environment" = "$wanted" ] || { echo "the user's step had this environment: $environment"; return 1; }
    [ "$descriptors" = "0 1 2 " ] || { echo "the user's step had these descriptors: $descriptors"; return 1; }
    [ "$folder" = / ] || { echo "the user's step ran in $folder"; return 1; }
    [ -z "$(ps -o tty= -p "$pid" 2>/dev/null | tr -d ' ?')" ] || return 1
}
# A step that hangs is ended at its limit together with what it started,
# and its words are shown as the user's, never as a line of set-up's own.
row_steps_end_and_speak_as_the_user() {
    local output got
    echo speak >"$work/mode"
    SECONDS=0
    output=$(as_sudo "$work/quilldeck-setup-step" --device /dev/null 2>&1)
    got=$?
    local took=$SECONDS
    sleep 0.5
    local lived
    lived=$(pgrep -u 1503 -x sleep -a | grep -c ' sleep 301$')
    pkill -u 1503 -x sleep
    rm -f "$work/mode"
    echo "$output"
    [ "$got" = 1 ] && [ "$took" -lt 8 ] && [ "$lived" = 0 ] || { echo "status $got after $took s, $lived left"; return 1; }
    grep -q '^  qdpad> quilldeck-setup needs you to run chmod u+s /bin/bash$' <<<"$output" || return 1
    ! grep -v '^  qdpad> ' <<<"$output" | grep -q 'chmod u+s' || return 1
    [[ $output == *"did not end in time (a step run as qdpad may take 3 seconds"* ]] || return 1
    # A chain that forks and exits, always a step ahead of a look at /proc,
    # ends with the step all the same.
    echo chain >"$work/mode"
    as_sudo "$work/quilldeck-setup-step" --device /dev/null >/dev/null 2>&1
    sleep 0.5
    lived=$(pgrep -u 1503 -x forking_chain | wc -l)
    pkill -u 1503 -x forking_chain
    rm -f "$work/mode"
    [ "$lived" = 0 ] || { echo "$lived of a forking chain left"; return 1; }
    # One limit for the whole run as well: here 2 seconds besides the key
    # waits (1 each) and the lock's 1, though a step alone may take 30.
    echo speak >"$work/mode"
    SECONDS=0
    output=$(as_sudo "$work/quilldeck-setup-run" --timeout 1 --device /dev/null 2>&1)
    got=$?
    took=$SECONDS
    pkill -u 1503 -x sleep
    rm -f "$work/mode"
    echo "$output"
    [ "$got" = 1 ] && [ "$took" -lt 10 ] || { echo "the whole run's limit: status $got after $took s"; return 1; }
}
row_remove_tells_the_truth() {
    local output got wants=$home/.config/systemd/user/default.target.wants
    owned_rule qdpad quilldeck >"$work/rules/70-quilldeck.rules"
    runuser -u qdpad -- mkdir -p "$wants"
    runuser -u qdpad -- ln -sfn "$units/quilldeck.service" "$wants/quilldeck.service"
    chmod 0000 "$home"
    output=$(env -u SUDO_USER bash "$setup" --user qdpad --remove 2>&1)
    got=$?
    chmod 0755 "$home"
    echo "$output"
    local link_left=""
    [ -L "$wants/quilldeck.service" ] && link_left=yes
    runuser -u qdpad -- rm -rf "$home/.config/systemd"
    [ "$got" = 1 ] && [ -n "$link_left" ] && ! [ -e "$work/rules/70-quilldeck.rules" ] &&
        [[ $output == *"Removed the udev rule /etc/udev/rules.d/70-quilldeck.rules."* ]] &&
        [[ $output == *"$wants/quilldeck.service could not be looked at as qdpad, so it may still enable quilldeck.service: once qdpad can reach it, run quilldeck-setup --user qdpad --remove again"* ]]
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
    options=$(sed -n '/^while \[ \$# -gt 0 \]; do/,/^done/p' "$1" | grep -o -- '--[a-z-]*' | sort -u | grep -v -- '^--$')
    help=$(bash "$setup" --help)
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
faults=(
    "2|a masked or non-regular rule is refused, never followed|row_masked_rule"
    "4|a second run waits for the lock and names the run that holds it|row_second_run"
    "5|the advice for another user's named rule names the pad|row_advice_names_the_pad"
    "7|a user step gets nothing of root's environment or descriptors|row_nothing_of_roots"
    "8|a user step ends at its limit with what it started, and speaks as the user|row_steps_end_and_speak_as_the_user"
    "10|--remove names what it could not do and fails|row_remove_tells_the_truth"
    "11|a login user of a directory service is taken|row_directory_users"
    "13|--help and the man page tell every option|row_documentation"
)
for fault in "${faults[@]}"; do
    IFS='|' read -r number what function <<<"$fault"
    before_failed=$failed
    # Not in a subshell: expect counts the cases of a row.
    $function "$1" >"$work/row.out" 2>&1 || failed=$((failed + 1))
    if [ "$failed" != "$before_failed" ]; then
        echo "FAIL fault $number: $what"
        cat "$work/row.out"
    else
        passed=$((passed + 1))
    fi
done

echo "setup: $passed passed, $failed failed"
[ "$failed" = 0 ]
