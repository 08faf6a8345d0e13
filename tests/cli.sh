#!/bin/bash
# Runs the real quilldeck binary, one case per line: the environment and the
# arguments, then the exit status and what must appear on standard output and
# standard error (extended regular expressions over the whole text; an empty
# pattern means the stream must be empty).
#
# usage: cli.sh PATH_TO_QUILLDECK
# QUILLDECK_WRAPPER, if set, is put before the binary (valgrind, say).
set -u
quilldeck=$1
wrapper=${QUILLDECK_WRAPPER:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passes=0

# The log line format, up to the level letter.
stamp='\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\]'

config() { # config FILE DEVICE LEVEL
    printf 'devicePath: %s\nlogLevel: %s\nkeyboard_layout:\n  row0:\n    keys:\n      key0:\n        script: touch %s/ran\n' \
        "$2" "$3" "$work" >"$1"
}

# check NAME STATUS STDOUT STDERR -- env [VAR=VALUE | -u VAR]... -- ARGS...
check() {
    local name=$1 status=$2 out=$3 err=$4
    shift 5
    local envargs=()
    while [ "$1" != -- ]; do envargs+=("$1"); shift; done
    shift
    rm -f "$work/ran"
    # A hang is a failure too.
    env -i "${envargs[@]}" PATH="$PATH" timeout 60 $wrapper "$quilldeck" "$@" >"$work/out" 2>"$work/err" </dev/null
    local got=$? problem=""
    [ "$got" = "$status" ] || problem+=" status $got, not $status;"
    matches "$work/out" "$out" || problem+=" standard output does not match;"
    matches "$work/err" "$err" || problem+=" standard error does not match;"
    [ ! -e "$work/ran" ] || problem+=" a script ran;"
    if [ -n "$problem" ]; then
        failures=$((failures + 1))
        echo "FAIL $name:$problem"
        echo "  stdout: $(cat -A "$work/out")"
        echo "  stderr: $(cat -A "$work/err")"
    else
        passes=$((passes + 1))
        echo "ok   $name"
    fi
}

matches() { # matches FILE PATTERN
    local text
    text=$(cat "$1"; echo x)
    text=${text%x}
    if [ -z "$2" ]; then [ -z "$text" ]; else [[ $text =~ ^$2$ ]]; fi
}

home=$work/home
mkdir -p "$home/.config" "$work/other"
config "$home/.config/quillDeck.yaml" "$work/missing-home-node" info
config "$work/a.yaml" "$work/missing-a" info
config "$work/b.yaml" "$work/missing-b" info
config "$work/critical.yaml" "$work/missing-critical" critical
config "$work/regular.yaml" "$work/regular-file" debug
: >"$work/regular-file"
config "$work/fifo.yaml" "$work/fifo" info
mkfifo "$work/fifo"
printf 'devicePath: /dev/null\n' >"$work/no-level.yaml"

nofile='No such file or directory'
usage="Usage: $quilldeck \[-c config_file_path\]"$'\n'
missing="$stamp \[E\] Is the pad plugged in\? sudo quilldeck-setup finds it at a key press and names it /dev/input/quilldeck; ls -l /dev/input/by-id/ lists the input devices there are"$'\n'
notInput=" is not an input device: set devicePath to an event node such as /dev/input/quilldeck or one under /dev/input/by-id/"$'\n'

check "default path under HOME" 1 "$stamp \[E\] Cannot open $work/missing-home-node: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- 
check "empty HOME" 78 "" "quilldeck: cannot load configuration /.config/quillDeck.yaml: $nofile"$'\n' \
    -- HOME= --
check "HOME unset" 1 "" "HOME environment variable is not set. Exiting."$'\n' \
    -- -u HOME --
check "HOME unset with -c" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -u HOME -- -c "$work/a.yaml"
check "the last -c counts" 1 "$stamp \[E\] Cannot open $work/missing-b: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- -c "$work/a.yaml" -c "$work/b.yaml"
check "empty -c falls back to HOME" 1 "$stamp \[E\] Cannot open $work/missing-home-node: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- -c ""
check "arguments that are not options are ignored" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -- -c "$work/a.yaml" extra words
check "unknown option" 1 "" "$quilldeck: invalid option -- 'x'"$'\n'"$usage" \
    -- HOME="$home" -- -x
check "-c without its argument" 1 "" "$quilldeck: option requires an argument -- 'c'"$'\n'"$usage" \
    -- HOME="$home" -- -c
check "configuration that does not load" 78 "" "quilldeck: cannot load configuration $work/no-level.yaml: .*logLevel.*"$'\n' \
    -- -- -c "$work/no-level.yaml"
check "missing configuration file" 78 "" "quilldeck: cannot load configuration $work/none.yaml: $nofile"$'\n' \
    -- -- -c "$work/none.yaml"
check "level critical hides the open error" 1 "" "" \
    -- -- -c "$work/critical.yaml"
check "regular file as device" 1 "$stamp \[E\] Cannot grab input device: Inappropriate ioctl for device"$'\n'"$stamp \[E\] $work/regular-file$notInput" "" \
    -- -- -c "$work/regular.yaml"
check "FIFO as device" 1 "$stamp \[E\] Cannot grab input device: Inappropriate ioctl for device"$'\n'"$stamp \[E\] $work/fifo$notInput" "" \
    -- -- -c "$work/fifo.yaml"
if [ "$(id -u)" != 0 ]; then
    config "$work/private.yaml" "$work/private-node" info
    : >"$work/private-node"; chmod 000 "$work/private-node"
    check "unreadable device" 1 "$stamp \[E\] Cannot open $work/private-node: Permission denied\."$'\n\n'"$stamp \[E\] udev gives an input node to the user logged in at the seat .*; see who may read it with getfacl $work/private-node \(package acl\)"$'\n' "" \
        -- -- -c "$work/private.yaml"
fi

echo "cli: $passes passed, $failures failed"
[ "$failures" = 0 ]
