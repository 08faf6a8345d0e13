#!/bin/bash
# Runs the real quilldeck binary, one case per line: the environment and the
# arguments, then the exit status and what must appear on standard output and
# standard error (extended regular expressions over the whole text; an empty
# pattern means the stream must be empty).
#
# usage: cli.sh PATH_TO_QUILLDECK VERSION
# QUILLDECK_WRAPPER, if set, is put before the binary (valgrind, say).
set -u
quilldeck=$1
version=$2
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
# --check's line for the control socket, with XDG_RUNTIME_DIR unset as env -i leaves it.
nocontrol="Control:   none, since XDG_RUNTIME_DIR is not set \(quilldeck --page and --status need it\)"
config "$home/.config/quillDeck.yaml" "$work/missing-home-node" info
config "$work/a.yaml" "$work/missing-a" info
config "$work/b.yaml" "$work/missing-b" info
config "$work/critical.yaml" "$work/missing-critical" critical
config "$work/regular.yaml" "$work/regular-file" debug
: >"$work/regular-file"
config "$work/fifo.yaml" "$work/fifo" info
mkfifo "$work/fifo"
printf 'devicePath: /dev/null\n' >"$work/no-level.yaml"
: >"$work/empty.yaml"

nofile='No such file or directory'
start="to start, run sudo quilldeck-setup, which sets a pad up and writes this file, or copy the example with"
usage="Usage: $quilldeck \[-c config_file_path\]"$'\n'"Try 'quilldeck --help' for more\."$'\n'
missing="$stamp \[E\] Is the pad plugged in\? sudo quilldeck-setup finds it at a key press and names it /dev/input/quilldeck; ls -l /dev/input/by-id/ lists the input devices there are"$'\n'
notInput=" is not an input device: set devicePath to an event node such as /dev/input/quilldeck or one under /dev/input/by-id/"$'\n'

check "default path under HOME" 1 "$stamp \[E\] Cannot open $work/missing-home-node: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- 
check "empty HOME" 78 "" "quilldeck: cannot load configuration /\.config/quillDeck\.yaml: $nofile: $start mkdir -p /\.config && cp /[^ ]+/quillDeck\.yaml /\.config/quillDeck\.yaml and set its devicePath"$'\n' \
    -- HOME= --
check "HOME unset" 1 "" "HOME environment variable is not set. Exiting."$'\n' \
    -- -u HOME --
check "HOME unset with -c" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -u HOME -- -c "$work/a.yaml"
check "the last -c counts" 1 "$stamp \[E\] Cannot open $work/missing-b: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- -c "$work/a.yaml" -c "$work/b.yaml"
check "empty -c falls back to HOME" 1 "$stamp \[E\] Cannot open $work/missing-home-node: $nofile\."$'\n\n'"$missing" "" \
    -- HOME="$home" -- -c ""
check "operands are ignored, and named" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" \
    "$quilldeck: ignoring operand 'extra': name the configuration with -c FILE"$'\n'"$quilldeck: ignoring operand 'words': name the configuration with -c FILE"$'\n' \
    -- -- -c "$work/a.yaml" extra words
check "an operand after --check is refused" 1 "" "$quilldeck: extra operand 'extra'"$'\n'"$usage" \
    -- -- -c "$work/a.yaml" --check extra
check "an operand after -- is refused by --monitor" 1 "" "$quilldeck: extra operand '-x'"$'\n'"$usage" \
    -- -- -c "$work/a.yaml" --monitor -- -x
check "unknown option" 1 "" "$quilldeck: invalid option -- 'x'"$'\n'"$usage" \
    -- HOME="$home" -- -x
check "-c without its argument" 1 "" "$quilldeck: option requires an argument -- 'c'"$'\n'"$usage" \
    -- HOME="$home" -- -c
check "configuration that does not load" 78 "" "quilldeck: cannot load configuration $work/no-level.yaml: .*logLevel.*"$'\n' \
    -- -- -c "$work/no-level.yaml"
check "missing configuration file" 78 "" "quilldeck: cannot load configuration $work/none.yaml: $nofile: $start cp /[^ ]+/quillDeck\.yaml $work/none\.yaml and set its devicePath"$'\n' \
    -- -- -c "$work/none.yaml"
check "level critical hides the open error" 1 "" "" \
    -- -- -c "$work/critical.yaml"
check "regular file as device" 1 "$stamp \[E\] Cannot grab input device: Inappropriate ioctl for device"$'\n'"$stamp \[E\] $work/regular-file$notInput" "" \
    -- -- -c "$work/regular.yaml"
check "FIFO as device" 1 "$stamp \[E\] Cannot grab input device: Inappropriate ioctl for device"$'\n'"$stamp \[E\] $work/fifo$notInput" "" \
    -- -- -c "$work/fifo.yaml"

help="Usage: $quilldeck \[-c config_file_path\] \[--check \| --monitor \| --page NAME \| --status\]"$'\n'".*by default \\\$HOME/\.config/quillDeck\.yaml"$'\n'" *\(here $home/\.config/quillDeck\.yaml\).*--check .* -h, --help .* -V, --version .*journalctl --user -u quilldeck.*man quilldeck.*"$'\n'
check "-h" 0 "$help" "" -- HOME="$home" -- -h
check "--help, before other options" 0 "$help" "" -- HOME="$home" -- --help -c "$work/a.yaml" --check
check "help without HOME" 0 ".*\(HOME is not set, so there is none\).*" "" -- -u HOME -- --help
check "-V" 0 "quilldeck $version"$'\n' "" -- -- -V
check "--version" 0 "quilldeck $version"$'\n' "" -- -- --version
check "unknown long option" 1 "" "$quilldeck: unrecognized option '--bogus'"$'\n'"$usage" -- HOME="$home" -- --bogus

# --check: the 20 cells as loaded, then any warnings; no device is opened
# and no script runs (check fails the case if one did).
{
    printf 'devicePath: %s\nlogLevel: warn\nkeyboard_layout:\n' "$work/missing-check"
    for row in 0 1 2 3 4; do
        printf '  row%s:\n    keys:\n' $row
        for key in 0 1 2 3; do
            [ $row$key -lt 41 ] || continue
            printf '      key%s: {script: "touch %s/ran # %s%s"}\n' $key "$work" $row $key
        done
    done
    printf '      key1: {script: "%s"}\n      key2: {script: "a\\nb"}\n      key3: {script: ""}\n' \
        "$(printf 'x%.0s' {1..70})"
} >"$work/all.yaml"
table="Configuration $work/all\.yaml loads\."$'\n'"Device:    $work/missing-check"$'\n'"Log level: warn"$'\n'"Notify:    errors"$'\n'"$nocontrol"$'\n'"Row  Key  Pad  Command"$'\n'
letters=(A B C D E F G H I J K L M N O P Q R S T)
for cell in $(seq 0 16); do
    table+="$((cell / 4))    $((cell % 4))    ${letters[cell]}    touch $work/ran # $((cell / 4))$((cell % 4))"$'\n'
done
table+="4    1    R    $(printf 'x%.0s' {1..61})\.\.\."$'\n'"4    2    S    a\\\\nb"$'\n'
table+="4    3    T    \(none: the key only logs a warning\)"$'\n'"19 of 20 cells have a command\."$'\n'
# A device that is not there is a note, not a fault.
table+="$work/all\.yaml:1:13: note: $work/missing-check does not exist now \($nofile\): quilldeck ends at start unless the pad is plugged in; sudo quilldeck-setup names a pad /dev/input/quilldeck, .*"$'\n'
table+="    devicePath: $work/missing-check"$'\n'"                \^"$'\n'
check "--check prints the cells" 0 "$table" "" -- -- --check -c "$work/all.yaml"
check "--check takes the default path" 0 "Configuration $home/\.config/quillDeck\.yaml loads\."$'\n'"Device:    $work/missing-home-node"$'\n'"Log level: info"$'\n'".*" "" \
    -- HOME="$home" -- --check
config "$work/capital.yaml" "$work/missing-capital" Info
check "--check shows the level in use" 0 ".*"$'\n'"Log level: Info \(not a level name, so info\)"$'\n'".*" "" \
    -- -- --check -c "$work/capital.yaml"
for choice in failures off; do
    { cat "$work/a.yaml"; printf 'notify: %s\n' $choice; } >"$work/notify-$choice.yaml"
    check "--check shows notify: $choice" 0 ".*"$'\n'"Log level: info"$'\n'"Notify:    $choice"$'\n'"$nocontrol"$'\n'"Row  Key  Pad  Command"$'\n'".*" "" \
        -- -- --check -c "$work/notify-$choice.yaml"
done
printf 'devicePath: /dev/null\nlogLevel: info\nnotify: Off\nkeyboard_layout:\n  row0:\n    keys:\n      key0: {script: a}\n' >"$work/notify-bad.yaml"
{ cat "$work/a.yaml"; printf 'logLevle: debug\nkeyboard_layot: {}\n'; } >"$work/slips.yaml"
slip1="$work/slips\.yaml:8:1: warning: logLevle is not a key quilldeck reads, so it is ignored: did you mean logLevel\? Keys are matched exactly, case included"$'\n'"    logLevle: debug"$'\n'"    \^"$'\n'
slip2="$work/slips\.yaml:9:1: warning: keyboard_layot is not a key quilldeck reads, so it is ignored: did you mean keyboard_layout\? Keys are matched exactly, case included"$'\n'"    keyboard_layot: \{\}"$'\n'"    \^"$'\n'
check "--check ends with the warnings" 0 ".*1 of 20 cells have a command\."$'\n'"$work/slips\.yaml:1:13: note: [^"$'\n'"]*"$'\n'"[^"$'\n'"]*"$'\n'"[^"$'\n'"]*"$'\n'"$slip1$slip2" "" \
    -- -- --check -c "$work/slips.yaml"
check "the daemon logs the warnings before it opens the device" 1 "$stamp \[W\] $slip1$stamp \[W\] $slip2$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -- -c "$work/slips.yaml"
# A control character from the file is shown escaped, not sent to the terminal.
{ cat "$work/a.yaml"; printf '        "scri\\e": x\n'; } >"$work/escape.yaml"
check "--check escapes control characters in its warnings" 0 ".*1 of 20 cells have a command\..*"$'\n'"$work/escape\.yaml:8:9: warning: cell row0 key0 \(the pad's key A\): scri\\\\x1b is not a key quilldeck reads, so it is ignored: did you mean script\? Keys are matched exactly, case included"$'\n'".*" "" \
    -- -- --check -c "$work/escape.yaml"
check "--check with HOME unset" 1 "" "HOME environment variable is not set. Exiting."$'\n' -- -u HOME -- --check

# A file that does not load: --check says what the daemon says, with the
# same status, and neither writes to standard output.
# A fault with a place starts a line of its own as FILE:LINE:COLUMN:, and ends
# with the line and a caret under the column.
same() { # same NAME FILE STDERR
    local name=$1 file=$2 err=$3
    check "$name, for the daemon" 78 "" "quilldeck: cannot load configuration $file$err"$'\n' -- -- -c "$file"
    cp "$work/err" "$work/daemon-err"
    check "$name, with --check" 78 "" "quilldeck: cannot load configuration $file$err"$'\n' -- -- --check -c "$file"
    cmp -s "$work/err" "$work/daemon-err" || { failures=$((failures + 1)); echo "FAIL $name: --check and the daemon differ"; }
}
printf 'logLevel: info\n' >"$work/no-device.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n      key1:\n        scirpt: x\n' >"$work/scirpt.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n      key1:\n        script: echo "a: b"\n' >"$work/colon.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row7: {}\n' >"$work/row7.yaml"
same "a missing devicePath" "$work/no-device.yaml" ': there is no devicePath \(it has logLevel\): add a line such as "devicePath: /dev/input/quilldeck" \(yaml-cpp: invalid node; first invalid key: "devicePath"\)'
same "a misspelt script" "$work/scirpt.yaml" ":"$'\n'"$work/scirpt\.yaml:6:7: error: cell row0 key1 \(the pad's key B\): there is no script \(it has scirpt; scirpt on line 7 is not script, .*\): add script: COMMAND under key1.* \(yaml-cpp: invalid node; first invalid key: \"script\"\)"$'\n'"          key1:"$'\n'"          \^"
same "a command broken by a colon" "$work/colon.yaml" ":"$'\n'"$work/colon\.yaml:7:24: error: .*put the command in quotes: script: 'echo \"a: b\"' \(yaml-cpp: illegal map value\)"$'\n'"            script: echo \"a: b\""$'\n'"                           \^"
same "a row out of range" "$work/row7.yaml" ":"$'\n'"$work/row7\.yaml:4:3: error: row7 does not name a row of the grid: name the rows row0 to row4 \(row entry \"row7\" is number 7, which is not in 0 to 4\)"$'\n'"      row7: \{\}"$'\n'"      \^"
same "an empty file" "$work/empty.yaml" ": the file holds no settings: copy the example with cp .* $work/empty\.yaml, or write at least the lines devicePath: /dev/input/quilldeck and logLevel: info \(yaml-cpp: invalid node; first invalid key: \"devicePath\"\)"
same "a missing file" "$work/none.yaml" ": $nofile: $start cp .*"
same "a notify that is not a choice" "$work/notify-bad.yaml" ":"$'\n'"$work/notify-bad\.yaml:3:9: error: notify is Off, which is not a choice: write notify: errors \(the default: .*\), notify: failures \(also every command that fails\) or notify: off"$'\n'"    notify: Off"$'\n'"            \^"

# Each slip that loads: in --check and in the daemon's log, the warning at
# FILE:LINE:COLUMN:, then that line and a caret under the column, and the
# cell as it loads all the same (the table's row for it).
nl=$'\n'
quoted() { sed 's/[][\\.^$*+?(){}|/]/\\&/g' <<<"$1"; }
slip() { # slip NAME YAML LINE COLUMN WARNING TABLE_ROW
    local name=$1 file=$work/slip.yaml line=$3 column=$4 warning=$5 row=$6 shown
    printf 'devicePath: /dev/null\n%s' "$2" >"$file"
    shown="    $(quoted "$(sed -n "${line}p" "$file")")"$'\n'"    $(printf "%$((column - 1))s" '')\^"$'\n'
    check "--check warns of $name" 0 ".*$nl$row$nl.*cells have a command\.$nl(.*$nl)?$work/slip\.yaml:$line:$column: warning: $warning$nl$shown(.*$nl)?" "" \
        -- -- --check -c "$file"
    check "the daemon warns of $name" 1 "(.*$nl)?$stamp \[W\] $work/slip\.yaml:$line:$column: warning: $warning$nl$shown.*\[E\] Cannot grab input device: .*" "" \
        -- -- -c "$file"
}
layout=$'logLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n'
slip "a script with no value" "$layout"$'      key1:\n        script:\n' 7 9 \
    "cell row0 key1 \(the pad's key B\): script holds no command \(an empty value, ~ or null\), so the key runs the command null, which the shell does not find; write script: '' for a key that runs nothing, or give the command" \
    "0    1    B    null"
slip "a script of ~" "$layout"$'      key2: {script: ~}\n' 6 14 "cell row0 key2 \(the pad's key C\): script holds no command .*" \
    "0    2    C    null"
slip "an unknown key at the root" "${layout/keyboard_layout/extra_setting: 1$nl&}"$'      key0: {script: a}\n' 3 1 \
    "extra_setting is not a key quilldeck reads, so it is ignored: the keys read here are devicePath, logLevel, keyboard_layout, scriptTimeout, notify, holdTime, pages and padKeys; remove it, or correct its name" \
    "0    0    A    a"
slip "an unknown key in a row" $'logLevel: info\nkeyboard_layout:\n  row0:\n    colour: red\n    keys:\n      key0: {script: a}\n' 5 5 \
    "row entry row0: colour is not a key quilldeck reads, so it is ignored: the keys read here are keys; remove it, or correct its name" \
    "0    0    A    a"
slip "an unknown key in a cell" "$layout"$'      key0:\n        script: a\n        scripts: b\n' 8 9 \
    "cell row0 key0 \(the pad's key A\): scripts is not a key quilldeck reads, so it is ignored: did you mean script\? Keys are matched exactly, case included" \
    "0    0    A    a"
slip "a level that is not one" $'logLevel: verbose\n' 2 11 \
    "verbose is not a log level, so quilldeck logs at info: the levels are trace, debug, info, warn, error and critical" \
    "Log level: verbose \(not a level name, so info\)"
slip "a key entry twice" "$layout"$'      key3: {script: first}\n      key3: {script: second}\n' 7 7 \
    "the pad's key D \(row 0, key 3\) is set again here; line 6 sets it too, and this later command counts; keep one of them" \
    "0    3    D    second"
slip "a cell in a row given twice" "$layout"$'      key1: {script: a}\n  row0:\n    keys:\n      key1: {script: b}\n' 9 7 \
    "the pad's key B \(row 0, key 1\) is set again here; line 6 sets it too, and this later command counts; keep one of them" \
    "0    1    B    b"
slip "a script twice" "$layout"$'      key0:\n        script: first\n        script: second\n' 8 9 \
    "cell row0 key0 \(the pad's key A\): script is given twice, here and on line 7: the one on line 7 counts and this one is ignored; keep one of them" \
    "0    0    A    first"
slip "a command cut at #" "$layout"$'      key0:\n        script: echo "a #b"\n' 7 17 \
    "cell row0 key0 \(the pad's key A\): the command stops at \" #\", since YAML takes the rest of the line for a comment, and it leaves a quote open; put the command in quotes: script: 'echo \"a #b\"'" \
    "0    0    A    echo \"a"

# A well-formed file and the example give no warning; the example's device,
# which is not there, a note.
printf 'devicePath: /dev/null\nlogLevel: debug\nkeyboard_layout:\n  row4:\n    keys:\n      key3: {script: "echo t"}\n' >"$work/good.yaml"
check "--check on a well-formed file" 0 "Configuration $work/good\.yaml loads\.$nl([^$nl]*$nl)*1 of 20 cells have a command\.$nl" "" \
    -- -- --check -c "$work/good.yaml"
example=$(dirname "$0")/../examples/quillDeck.yaml
if [ -e /dev/input/quilldeck ]; then exampleNote=""
else exampleNote="[^$nl]*quillDeck\.yaml:5:13: note: /dev/input/quilldeck does not exist now [^$nl]*$nl    devicePath: /dev/input/quilldeck$nl                \^$nl"; fi
check "--check on the example" 0 "Configuration [^$nl]*quillDeck\.yaml loads\.$nl([^$nl]*$nl)*20 of 20 cells have a command\.$nl$exampleNote" "" \
    -- -- --check -c "$example"

# One --check lists every fault of the document and every warning, in the
# order of the file, with the load failure's status.
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row5:\n    keys:\n      key0: {script: a}\n  row1:\n    keys:\n      kye1: {script: b}\n      key2: echo\n      key3: {script: ~}\n      key7: {script: c}\n' >"$work/three.yaml"
faults="quilldeck: cannot load configuration $work/three\.yaml:"$'\n'
faults+="$work/three\.yaml:4:3: error: row5 does not name a row of the grid: .*"$'\n'"      row5:"$'\n'"      \^"$'\n'
faults+="$work/three\.yaml:9:7: warning: row entry row1: kye1 is read as key1, .*"$'\n'"          kye1: \{script: b\}"$'\n'"          \^"$'\n'
faults+="$work/three\.yaml:10:13: error: cell row1 key2 \(the pad's key G\): the command follows key2: directly; .*"$'\n'"          key2: echo"$'\n'"                \^"$'\n'
faults+="$work/three\.yaml:11:14: warning: cell row1 key3 \(the pad's key H\): script holds no command .*"$'\n'"[^"$'\n'"]*"$'\n'"[^"$'\n'"]*"$'\n'
faults+="$work/three\.yaml:12:7: error: row entry row1: key7 does not name a key of the grid: .*"$'\n'"          key7: \{script: c\}"$'\n'"          \^"$'\n'
check "--check lists every fault in order" 78 "" "$faults" -- -- --check -c "$work/three.yaml"
check "the daemon stops at the first fault" 78 "" "quilldeck: cannot load configuration $work/three\.yaml:$nl$work/three\.yaml:4:3: error: row5 [^$nl]*$nl      row5:$nl      \^$nl" \
    -- -- -c "$work/three.yaml"

# No file: how to get one, for --check as for the daemon.
check "--check with no file" 78 "" "quilldeck: cannot load configuration $work/none\.yaml: $nofile: $start cp [^ ]+/quillDeck\.yaml $work/none\.yaml and set its devicePath"$'\n' \
    -- -- --check -c "$work/none.yaml"

# Holds and pages: every page's table, each cell's hold command and page
# switch under its command.
cat >"$work/pages.yaml" <<EOF
devicePath: $work/regular-file
logLevel: info
holdTime: 700
keyboard_layout:
  row0: {keys: {key0: {script: echo a, hold: echo a-held}, key1: {page: fn}, key2: {hold: echo c-held}}}
pages:
  fn:
    oneShot: true
    row4: {keys: {key3: {script: echo t, page: main}}}
EOF
under="               "
# The head of --check's output for FILE whose device is DEVICE, at level
# info (without its last newline, which $() would drop), and the rows of
# the cells FROM to TO that have nothing to run.
check_head() {
    printf '%s' "Configuration $1 loads\.${nl}Device:    $2${nl}Log level: info${nl}Notify:    errors${nl}$nocontrol"
}
empty_cells() {
    local cell
    for cell in $(seq "$1" "$2"); do
        printf '%s\n' "$((cell / 4))    $((cell % 4))    ${letters[cell]}    \(none: the key only logs a warning\)"
    done
}
pages=$(check_head "$work/pages\.yaml" "$work/regular-file")$nl
pages+="Hold time: 700 ms"$'\n'"Page main"$'\n'"Row  Key  Pad  Command"$'\n'
pages+="0    0    A    echo a"$'\n'"${under}hold: echo a-held"$'\n'"0    1    B    \(none\)"$'\n'"${under}then page fn"$'\n'
pages+="0    2    C    \(none: a short press only logs a warning\)"$'\n'"${under}hold: echo c-held"$'\n'
pages+=$(empty_cells 3 19)$'\n'
pages+="3 of 20 cells have a command\."$'\n\n'"Page fn \(one shot: back to main after a key's command\)"$'\n'
pages+="Row  Key  Pad  Command"$'\n'
pages+=$(empty_cells 0 18)$'\n'
pages+="4    3    T    echo t"$'\n'"${under}then page main"$'\n'"1 of 20 cells have a command\."$'\n'
check "--check prints every page, holds and switches" 0 "$pages" "" -- -- --check -c "$work/pages.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n      key1: {page: fm}\npages:\n  fn: {}\n' >"$work/fm.yaml"
same "a page that is not there" "$work/fm.yaml" ":"$'\n'"$work/fm\.yaml:6:20: error: cell row0 key1 \(the pad's key B\): page: fm names no page: the pages there are main, fn"$'\n'"          key1: \{page: fm\}"$'\n'"                       \^"

printf 'devicePath: /dev/null\nlogLevel: info\nholdTime: 5\nkeyboard_layout:\n  row0:\n    keys:\n      key0: {page: nowhere}\n      key1: {hold: []}\npages:\n  fn:\n    oneShot: perhaps\n' >"$work/holds.yaml"
check "--check lists every fault of holds and pages" 78 "" "quilldeck: cannot load configuration $work/holds\.yaml:"$'\n'"$work/holds\.yaml:3:11: error: holdTime is 5; .*"$'\n'"$work/holds\.yaml:7:20: error: cell row0 key0 .*: page: nowhere names no page: the pages there are main, fn"$'\n'".*"$'\n'"$work/holds\.yaml:8:20: error: cell row0 key1 .*: hold is an empty list, so it names no program: .*"$'\n'".*"$'\n'"$work/holds\.yaml:11:14: error: page fn: oneShot is true or false \(yaml-cpp: bad conversion\)"$'\n'"        oneShot: perhaps"$'\n'"                 \^"$'\n' \
    -- -- --check -c "$work/holds.yaml"

# Commands given as lists: --check shows each readably, the items that are
# not plain words in quotes, as YAML reads them back.
cat >"$work/lists.yaml" <<'END'
devicePath: /dev/null
logLevel: info
keyboard_layout:
  row0:
    keys:
      key0: {script: [playerctl, play-pause]}
      key1: {script: [notify-send, "a b", $HOME, "*", "; echo no", "it's"], hold: [echo, held]}
END
lists=$(check_head "$work/lists\.yaml" /dev/null)$nl
lists+="Hold time: 500 ms${nl}Row  Key  Pad  Command${nl}0    0    A    \[playerctl, play-pause\]$nl"
lists+="0    1    B    \[notify-send, 'a b', \\\$HOME, '\*', '; echo no', 'it''s'\]$nl${under}hold: \[echo, held\]$nl"
lists+=$(empty_cells 2 19)$nl
lists+="2 of 20 cells have a command\.$nl"
check "--check shows a list command" 0 "$lists" "" -- -- --check -c "$work/lists.yaml"
cat >"$work/bad-lists.yaml" <<'END'
devicePath: /dev/null
logLevel: info
keyboard_layout:
  row0:
    keys:
      key0: {script: []}
      key1: {script: [a, [b]]}
      key2:
        script:
          - notify-send
          - title: done
END
faults="quilldeck: cannot load configuration $work/bad-lists\.yaml:$nl"
faults+="$work/bad-lists\.yaml:6:22: error: cell row0 key0 \(the pad's key A\): script is an empty list, so it names no program: give the program and then its arguments, one item each, as in script: \[playerctl, play-pause\], or write script: '' for none$nl          key0: \{script: \[\]\}$nl                         \^$nl"
faults+="$work/bad-lists\.yaml:7:26: error: cell row0 key1 \(the pad's key B\): item 2 of script is a list; [^$nl]*$nl[^$nl]*$nl[^$nl]*$nl"
faults+="$work/bad-lists\.yaml:11:13: error: cell row0 key2 \(the pad's key C\): item 2 of script is a map, [^$nl]*put it in quotes, as in 'title: done'$nl[^$nl]*$nl[^$nl]*$nl"
check "--check lists the faults of lists" 78 "" "$faults" -- -- --check -c "$work/bad-lists.yaml"

# Cells that send keys: --check shows what each sends before its command,
# and whether /dev/uinput can be used here; names that are no keys are
# listed with their places.
cat >"$work/sends.yaml" <<'END'
devicePath: /dev/null
logLevel: info
keyboard_layout:
  row0:
    keys:
      key0: {send: ctrl+c, holdSend: ctrl+v}
      key1: {send: [ctrl+a, ctrl+c], script: [notify-send, copied]}
END
sends=$(check_head "$work/sends\.yaml" /dev/null)$nl
sends+="Hold time: 500 ms${nl}Send keys: (through quillDeck keys, made on /dev/uinput while the pad is held|not now: cannot use /dev/uinput: [^$nl]*; sudo quilldeck-setup --send-keys gives it to the user at the seat; the pad works meanwhile, and each key that sends logs an error)${nl}"
sends+="Row  Key  Pad  Command${nl}0    0    A    send: ctrl\+c$nl${under}hold: send: ctrl\+v$nl"
sends+="0    1    B    send: ctrl\+a, ctrl\+c, then \[notify-send, copied\]$nl"
sends+=$(empty_cells 2 19)$nl
sends+="2 of 20 cells have a command\.$nl"
check "--check shows what cells send" 0 "$sends" "" -- -- --check -c "$work/sends.yaml"
cat >"$work/bad-sends.yaml" <<'END'
devicePath: /dev/null
logLevel: info
keyboard_layout:
  row0:
    keys:
      key0: {send: ctlr+c}
      key1: {holdSend: [ctrl+a, ctrl+]}
END
faults="quilldeck: cannot load configuration $work/bad-sends\.yaml:$nl"
faults+="$work/bad-sends\.yaml:6:20: error: cell row0 key0 \(the pad's key A\): ctlr in send is no key name \(did you mean ctrl\?\); the names are [^$nl]*$nl          key0: \{send: ctlr\+c\}$nl                       \^$nl"
faults+="$work/bad-sends\.yaml:7:38: error: cell row0 key1 \(the pad's key B\): item 2 of holdSend ctrl\+ has no key after its last \+: give every key of the chord, as in ctrl\+c$nl[^$nl]*$nl[^$nl]*\^$nl"
check "--check lists the faults of sends" 78 "" "$faults" -- -- --check -c "$work/bad-sends.yaml"

# Under --wait-for-access, as the user units start it, a pad that is not
# there gets the same next step as without it.
check "--wait-for-access with a missing device" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -- --wait-for-access -c "$work/a.yaml"

# --monitor opens and grabs as the daemon does, with its messages.
check "--monitor with a missing device" 1 "$stamp \[E\] Cannot open $work/missing-a: $nofile\."$'\n\n'"$missing" "" \
    -- -- --monitor -c "$work/a.yaml"
check "--monitor with a regular file as device" 1 "$stamp \[E\] Cannot grab input device: Inappropriate ioctl for device"$'\n'"$stamp \[E\] $work/regular-file$notInput" "" \
    -- -- -c "$work/regular.yaml" --monitor

# With standard output closed it has nowhere to show a key: it says so on
# standard error and ends, before it takes the pad.
env -i PATH="$PATH" timeout 60 $wrapper "$quilldeck" --monitor -c "$work/regular.yaml" 2>"$work/err" >&-
got=$?
if [ "$got" = 1 ] && matches "$work/err" "quilldeck: cannot write the monitor's lines: standard output is closed; run quilldeck --monitor with its output on a terminal, a file or a pipe"$'\n'; then
    passes=$((passes + 1)); echo "ok   --monitor with standard output closed"
else
    failures=$((failures + 1)); echo "FAIL --monitor with standard output closed: status $got; stderr: $(cat -A "$work/err")"
fi

printf 'devicePath: /dev/null\nlogLevel: info\nscriptTimeout: 1m\nkeyboard_layout: {}\n' >"$work/minutes.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nkeyboard_layout:\n  row0:\n    keys:\n      key1: {script: x, timeout: -2}\n' >"$work/negative.yaml"
same "a limit that is not a number" "$work/minutes.yaml" ":$nl$work/minutes\.yaml:3:16: error: scriptTimeout is \"1m\", not a number of seconds: write it as \"scriptTimeout: 60\" \(seconds; fractions such as 2\.5 are allowed\); 0, or no scriptTimeout, sets no limit$nl    scriptTimeout: 1m$nl                   \^"
same "a negative limit" "$work/negative.yaml" ":$nl$work/negative\.yaml:6:34: error: cell row0 key1 \(the pad's key B\): timeout is -2, which is negative: write it as \"timeout: 10\" \(seconds; fractions such as 2\.5 are allowed\); timeout: 0 sets no limit$nl          key1: \{script: x, timeout: -2\}$nl                                     \^"

# With a limit anywhere, --check adds a column with each cell's: its own,
# the root's, or none; cells without a command have none to show.
{
    printf 'devicePath: /dev/null\nlogLevel: info\nscriptTimeout: 2.5\nkeyboard_layout:\n  row0:\n    keys:\n'
    printf '      key0: {script: "touch %s/ran"}\n      key1: {script: "touch %s/ran", timeout: 0}\n' "$work" "$work"
    printf '      key2: {script: "touch %s/ran", timeout: 600}\n' "$work"
} >"$work/limits.yaml"
table="Configuration $work/limits\.yaml loads\."$'\n'"Device:    /dev/null"$'\n'"Log level: info"$'\n'"Notify:    errors"$'\n'"$nocontrol"$'\n'"Row  Key  Pad  Limit  Command"$'\n'
table+="0    0    A    2\.5 s  touch $work/ran"$'\n'"0    1    B    none   touch $work/ran"$'\n'"0    2    C    600 s  touch $work/ran"$'\n'
for cell in $(seq 3 19); do
    table+="$((cell / 4))    $((cell % 4))    ${letters[cell]}           \(none: the key only logs a warning\)"$'\n'
done
table+="3 of 20 cells have a command\."$'\n'
check "--check shows the limits" 0 "$table" "" -- -- --check -c "$work/limits.yaml"
printf 'devicePath: /dev/null\nlogLevel: info\nscriptTimeout: -3\nkeyboard_layout:\n  row7: {}\n  row1:\n    keys:\n      key0: {script: x, timeout: abc}\n' >"$work/limit-faults.yaml"
faults="quilldeck: cannot load configuration $work/limit-faults\.yaml:$nl$work/limit-faults\.yaml:3:16: error: scriptTimeout is -3, which is negative: [^$nl]*$nl[^$nl]*$nl[^$nl]*$nl"
faults+="$work/limit-faults\.yaml:5:3: error: row7 [^$nl]*$nl[^$nl]*$nl[^$nl]*$nl"
faults+="$work/limit-faults\.yaml:8:34: error: cell row1 key0 \(the pad's key E\): timeout is \"abc\", not a number of seconds: [^$nl]*$nl[^$nl]*$nl[^$nl]*$nl"
check "--check lists bad limits with the other faults" 78 "" "$faults" -- -- --check -c "$work/limit-faults.yaml"

# --page and --status with no quilldeck to ask: a sentence and status 1, at
# once; --check tells where the socket will be.
runtime=$work/runtime
mkdir -m 700 "$runtime"
socketname="a\.yaml-[0-9a-f]{16}"
check "--check names the control socket" 0 ".*Notify:    errors${nl}Control:   $runtime/quilldeck/$socketname${nl}Row.*" "" \
    -- XDG_RUNTIME_DIR="$runtime" -- --check -c "$work/a.yaml"
check "--page without XDG_RUNTIME_DIR" 1 "" "quilldeck: XDG_RUNTIME_DIR is not set, so the quilldeck running with $work/a\.yaml cannot be found: run this in the user's session, or set XDG_RUNTIME_DIR=/run/user/\\\$\(id -u\)$nl" \
    -- -- --page fn -c "$work/a.yaml"
notrunning="quilldeck: no quilldeck is running with $work/a\.yaml"
check "--page with no quilldeck running" 1 "" "$notrunning \($runtime/quilldeck: No such file or directory\)$nl" \
    -- XDG_RUNTIME_DIR="$runtime" -- --page fn -c "$work/a.yaml"
mkdir -m 700 "$runtime/quilldeck"
check "--status with no quilldeck running" 1 "" "$notrunning \(no socket answers at $runtime/quilldeck/$socketname\)$nl" \
    -- XDG_RUNTIME_DIR="$runtime" -- --status -c "$work/a.yaml"
# A dead quilldeck's socket, which nothing listens on.
socket=$(XDG_RUNTIME_DIR="$runtime" "$quilldeck" --check -c "$work/a.yaml" | sed -n 's/^Control:   //p')
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$socket"
check "--page with a dead quilldeck's socket" 1 "" "$notrunning \(no socket answers at $runtime/quilldeck/$socketname\)$nl" \
    -- XDG_RUNTIME_DIR="$runtime" -- --page fn -c "$work/a.yaml"
# Timed without the wrapper, which valgrind slows down.
started=$(date +%s%N)
XDG_RUNTIME_DIR="$runtime" "$quilldeck" --page fn -c "$work/a.yaml" 2>/dev/null
took=$(( ($(date +%s%N) - started) / 1000000 ))
if [ "$took" -lt 1000 ]; then
    passes=$((passes + 1)); echo "ok   no quilldeck running is said within a second ($took ms)"
else
    failures=$((failures + 1)); echo "FAIL no quilldeck running took $took ms to say"
fi
chmod 755 "$runtime/quilldeck"
check "--page through a folder open to others" 1 "" "quilldeck: $runtime/quilldeck is open to others \(mode 0755\): close it with chmod 700 $runtime/quilldeck$nl" \
    -- XDG_RUNTIME_DIR="$runtime" -- --page fn -c "$work/a.yaml"
check "--check names the folder's fault" 0 ".*${nl}Control:   none: $runtime/quilldeck is open to others \(mode 0755\): close it with chmod 700 $runtime/quilldeck${nl}Row.*" "" \
    -- XDG_RUNTIME_DIR="$runtime" -- --check -c "$work/a.yaml"
check "--page of a name that is no page's" 1 "" "$quilldeck: ';touch $work/ran' is not a page name: a page's name has only letters, digits, - and _$nl" \
    -- XDG_RUNTIME_DIR="$runtime" -- --page ";touch $work/ran" -c "$work/a.yaml"
check "--page and --status at once" 1 "" "$quilldeck: --check, --monitor, --page and --status go one at a time$nl$usage" \
    -- XDG_RUNTIME_DIR="$runtime" -- --page fn --status
check "--status with an operand" 1 "" "$quilldeck: extra operand 'x'$nl$usage" -- -- --status x

if [ "$(id -u)" != 0 ]; then
    config "$work/private.yaml" "$work/private-node" info
    : >"$work/private-node"; chmod 000 "$work/private-node"
    check "unreadable device" 1 "$stamp \[E\] Cannot open $work/private-node: Permission denied\."$'\n\n'"$stamp \[E\] udev gives an input node to the user logged in at the seat .*; see who may read it with getfacl $work/private-node \(package acl\)"$'\n' "" \
        -- -- -c "$work/private.yaml"
fi

# libsystemd, which the notifications use, and the six libraries it needs
# are loaded at the first notification: the loader maps none of them before
# main, which would slow down every start.
loaded=$(LD_DEBUG=files "$quilldeck" --version 2>&1 >/dev/null | grep -o 'file=[^ ]*' | sort -u | tr '\n' ' ')
if [[ $loaded == *file=libc.so.6* && $loaded != *libsystemd* ]]; then
    passes=$((passes + 1))
    echo "ok   libsystemd is not loaded at start-up"
else
    failures=$((failures + 1))
    echo "FAIL libsystemd is not loaded at start-up: the loader mapped $loaded"
fi

echo "cli: $passes passed, $failures failed"
[ "$failures" = 0 ]
