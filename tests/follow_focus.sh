#!/bin/bash
# Runs quilldeck-follow-focus on recorded event streams of sway, Hyprland and
# xprop -spy, one case per line. Stand-ins on PATH: swaymsg and xprop print
# the recordings (xprop -id prints the window's WM_CLASS from a table), a
# UNIX socket made here serves Hyprland's events, and quilldeck records the
# arguments of every call and answers as the case says. Each stream stays
# open until the expected calls have come, so that a companion that acted
# only at the stream's end fails; then it ends, and so must the companion.
#
# usage: follow_focus.sh COMPANION FIXTURES
# shellcheck disable=SC2034 # the tables name variables that field puts in
set -u
companion=$(realpath "$1")
fixtures=$(realpath "$2")
example_map=$(dirname "$companion")/follow-focus.map
work=$(mktemp -d)
server=""
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
failures=0 passes=0
fake=$work/fake
config="$work/my pads/quillDeck left.yaml"
mkdir -p "$fake" "$work/bin" "$work/bin-without-quilldeck" "$work/tools" "$work/run" "$work/home/.config" "$work/runtime"
cp "$fixtures/test.map" "$work/home/.config/quillDeck-follow-focus.map"

# Only the tools the stand-ins use, so that no quilldeck of this machine is
# found in place of the stand-in.
for tool in cat head sed seq sleep timeout touch wc; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done

cat >"$work/bin/quilldeck" <<'EOF'
#!/bin/bash
# Each call on a line, each argument in brackets: an argument holding a
# newline or a space shows as one.
printf '[%s]' "$@" >>"$FAKE/calls"
echo >>"$FAKE/calls"
answer=$(head -n 1 "$FAKE/answers")
sed -i 1d "$FAKE/answers"
case $answer in
1) echo "quilldeck: no quilldeck is running with $HOME/.config/quillDeck.yaml" >&2; exit 1 ;;
hang) exec sleep 60 ;;
esac
echo "$2"
EOF

# Prints the recording, then keeps the stream open until the test lets it go
# (which it does within 15 s).
cat >"$work/bin/stream" <<'EOF'
#!/bin/bash
cat "$FAKE_RECORDING"
for _ in $(seq 1200); do [ -e "$FAKE/release" ] && exit 0; sleep 0.1; done
EOF

cat >"$work/bin/swaymsg" <<'EOF'
#!/bin/bash
if [ "$*" != '-r -t subscribe -m ["window"]' ]; then
    printf '[%s]' swaymsg "$@" >>"$FAKE/unexpected"
    exit 64
fi
[ -n "${FAKE_RECORDING:-}" ] || { echo "Unable to retrieve socket path" >&2; exit 1; }
exec stream
EOF

cat >"$work/bin/xprop" <<'EOF'
#!/bin/bash
if [ "$*" = "-spy -root _NET_ACTIVE_WINDOW" ]; then
    [ -n "${FAKE_RECORDING:-}" ] || { echo "xprop:  unable to open display ''" >&2; exit 1; }
    exec stream
fi
if [ $# = 3 ] && [ "$1" = -id ] && [[ $2 =~ ^0x[0-9a-fA-F]+$ ]] && [ "$3" = WM_CLASS ]; then
    while read -r window answer; do
        [ "$window" = "$2" ] && { printf '%s\n' "$answer"; exit 0; }
    done <"$FAKE_CLASSES"
    # What xprop does for a window that is gone.
    printf 'WM_CLASS'
    echo "X Error of failed request:  BadWindow (invalid Window parameter)" >&2
    exit 1
fi
printf '[%s]' xprop "$@" >>"$FAKE/unexpected"
exit 64
EOF

cat >"$work/hyprland-server.py" <<'EOF'
# Serves a recording on Hyprland's event socket to one client, then keeps the
# connection open until the test lets it go.
import os, socket, sys, time
path, recording, release = sys.argv[1:]
os.makedirs(os.path.dirname(path), exist_ok=True)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(1)
server.settimeout(30)
connection, _ = server.accept()
with open(recording, "rb") as file:
    connection.sendall(file.read())
deadline = time.monotonic() + 120
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.05)
connection.close()
EOF
chmod +x "$work/bin/"*
cp "$work/bin/stream" "$work/bin/swaymsg" "$work/bin/xprop" "$work/bin-without-quilldeck/"

# expand WORD: the placeholders of the table put in.
expand() {
    local word=${1//@F/$fixtures}
    word=${word//@W/$work}
    [ "$word" = @CONFIG ] && word=$config
    [ "$word" = @EXAMPLE ] && word=$example_map
    printf '%s' "$word"
}

# field VARIABLE TEXT: sets VARIABLE to a column of the tables, trimmed, with
# \n made a newline and the variables named below put in.
field() {
    local field_text=${2#"${2%%[![:space:]]*}"} field_name
    field_text=${field_text%"${field_text##*[![:space:]]}"}
    field_text=${field_text//\\n/$'\n'}
    for field_name in me work b8 hypr retry hang absent verbose hostile_verbose socket_missing wayland_other; do
        field_text=${field_text//"\$$field_name"/"${!field_name}"}
    done
    printf -v "$1" '%s' "$field_text"
}

cpu_ticks() { # cpu_ticks PID: the user and system time it has used
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The fields after the command's name, which may hold spaces.
    read -r -a stat <<<"${stat##*) }"
    echo $((stat[11] + stat[12]))
}

matches() { # matches FILE PATTERN
    local text
    text=$(cat "$1"; echo x)
    text=${text%x}
    if [ -z "$2" ]; then [ -z "$text" ]; else [[ $text =~ ^$2$ ]]; fi
}

# run NAME ENV ARGS RECORDING ANSWERS PAGES STATUS STDERR STDOUT
run() {
    local name=$1 envtext=$2 argtext=$3 recording=$4 answers=$5 pages=$6 status=$7 err=$8 out=$9
    local envargs=() args=() word path="$work/bin" expected="" problem="" hyprland=""
    rm -f "$fake/"* "$work/run/pwned"
    : >"$fake/calls"
    : >"$fake/answers"
    [ "$envtext" = - ] || for word in $envtext; do envargs+=("$(expand "$word")"); done
    for word in $argtext; do args+=("$(expand "$word")"); done
    case $answers in
    -) ;;
    absent) path=$work/bin-without-quilldeck ;;
    *) tr , '\n' <<<"$answers" >"$fake/answers" ;;
    esac
    if [ "$recording" != - ]; then
        envargs+=("FAKE_RECORDING=$fixtures/$recording")
        [[ " $envtext $argtext " != *" hyprland "* && " $envtext " != *HYPRLAND_INSTANCE_SIGNATURE=* ]] || hyprland=yes
    fi
    if [ -n "$hyprland" ]; then
        /usr/bin/python3 "$work/hyprland-server.py" "$work/runtime/hypr/test-sig/.socket2.sock" \
            "$fixtures/$recording" "$fake/release" &
        server=$!
        for _ in $(seq 200); do [ -S "$work/runtime/hypr/test-sig/.socket2.sock" ] && break; sleep 0.05; done
    fi
    local count=0
    if [ "$pages" != - ]; then
        for word in $pages; do
            expected+="[--page][$word]"
            [ "${argtext/-c @CONFIG/}" = "$argtext" ] || expected+="[-c][$config]"
            expected+=$'\n'
            count=$((count + 1))
        done
    fi
    (cd "$work/run" && exec env -i HOME="$work/home" PATH="$path:$work/tools" FAKE="$fake" \
        FAKE_CLASSES="$fixtures/x11-classes.txt" "${envargs[@]}" \
        timeout 60 "$companion" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null)&
    local companion_pid=$!
    # The expected calls while the stream is still open, within 15 s (one
    # case waits out a quilldeck that never answers).
    local deadline=$((SECONDS + 15))
    while kill -0 $companion_pid 2>/dev/null && [ "$(wc -l <"$fake/calls")" -lt $count ]; do
        [ $SECONDS -lt $deadline ] || { problem+=" the calls did not come while the stream was open;"; break; }
        sleep 0.05
    done
    # Waiting for the next event, with the stream open and quilldeck's
    # answers in (after at least one, so that its own start-up is over), the
    # companion uses no CPU: no loop polls or retries. It is the child of
    # timeout, which the subshell became.
    if [ -z "$problem" ] && [ $count -gt 0 ]; then
        local pid before after
        read -r pid _ <"/proc/$companion_pid/task/$companion_pid/children"
        before=$(cpu_ticks "$pid")
        sleep 0.5
        after=$(cpu_ticks "$pid")
        [ -n "$before" ] && [ -n "$after" ] || problem+=" the companion's process was not found;"
        [ $((${after:-0} - ${before:-0})) -le 15 ] || problem+=" it used $((after - before)) ticks of CPU in 0.5 s of waiting;"
    fi
    touch "$fake/release"
    wait $companion_pid
    local got=$?
    if [ -n "$server" ]; then
        wait "$server" 2>/dev/null
        server=""
        rm -rf "$work/runtime/hypr"
    fi
    [ "$got" = "$status" ] || problem+=" status $got, not $status;"
    [ "$(cat "$fake/calls")" = "${expected%$'\n'}" ] || problem+=" quilldeck was called otherwise;"
    matches "$work/err" "$err" || problem+=" standard error does not match;"
    matches "$work/out" "$out" || problem+=" standard output does not match;"
    [ ! -e "$work/run/pwned" ] || problem+=" a window's name was run;"
    [ ! -e "$fake/unexpected" ] || problem+=" a stand-in was run with other arguments: $(cat "$fake/unexpected");"
    if [ -n "$problem" ]; then
        failures=$((failures + 1))
        echo "FAIL $name:$problem"
        echo "  calls: $(cat -A "$fake/calls")"
        echo "  stdout: $(cat -A "$work/out")"
        echo "  stderr: $(cat -A "$work/err")"
    else
        passes=$((passes + 1))
        echo "ok   $name"
    fi
}

me=quilldeck-follow-focus
retry="$me: quilldeck --page browser ended with status 1: quilldeck: no quilldeck is running with $work/home/\.config/quillDeck\.yaml; trying again at the next change of window"$'\n'"$me: quilldeck took page browser"$'\n'
hang="$me: quilldeck --page browser gave no answer within 5 s; trying again at the next change of window"$'\n'"$me: quilldeck took page browser"$'\n'
absent="$me: cannot run quilldeck: it is not on PATH \(is the package quilldeck installed\?\); trying again at the next change of window"$'\n'
verbose='Window "firefox": page browser
Window "foot": page tools
Window "foot": page tools
Window "Gimp-2\.10", "gimp-2\.10": page gimp
Window "firefox": page browser
Window "org\.gnome\.Calculator": page main
Window "XClock", "xclock": page main
'
# shellcheck disable=SC2016 # a window named $(touch pwned), as printed
hostile_verbose='Window "firefox", "Navigator": page browser
Window "; touch pwned", "; touch pwned": page main
Window "firefox", "Navigator": page browser
Window "\$\(touch pwned\)", "\$\(touch pwned\)": page tools
Window "firefox", "Navigator": page browser
Window "`touch pwned`", "`touch pwned`": page main
Window "firefox", "Navigator": page browser
Window "--status", "--status": page media
Window "firefox", "Navigator": page browser
Window "-c /etc/shadow", "-c /etc/shadow": page gimp
Window "firefox", "Navigator": page browser
Window "firefox\\n--status", "firefox\\n--status": page main
Window "firefox", "Navigator": page browser
Window "\.\./\.\./\.\./etc/passwd", "\.\./\.\./\.\./etc/passwd": page main
Window "firefox", "Navigator": page browser
Window "\*", "\*": page main
Window "firefox", "Navigator": page browser
Window "\\", \\"firefox", "\\", \\"firefox": page main
Window "firefox", "Navigator": page browser
Window "caf\\u00e9\\u0001", "caf\\u00e9": page cafe
'
socket_missing="$me: cannot connect to Hyprland's event socket $work/runtime/hypr/test-sig/\.socket2\.sock: No such file or directory: is Hyprland running\?"$'\n'
hypr="HYPRLAND_INSTANCE_SIGNATURE=test-sig XDG_RUNTIME_DIR=@W/runtime"
b8="browser main browser main browser main browser main browser main browser main browser main browser main"
wayland_other="$me: this Wayland desktop is neither sway nor Hyprland; GNOME, KDE and the others give no stable way to learn the focused window: bind a desktop shortcut to quilldeck --page NAME instead"$'\n'

# name | environment | arguments | recording | quilldeck's answers, one a call | pages asked for | status | standard error | standard output
while IFS='|' read -r name envtext argtext recording answers pages status err out; do
    [ -n "$name" ] || continue
    for column in name envtext argtext recording answers pages status err out; do field $column "${!column}"; done
    run "$name" "$envtext" "$argtext" "$recording" "$answers" "$pages" "$status" "$err" "$out"
done <<'EOF'
sway: mapped pages and the default, once per change      | - | sway -m @F/test.map | sway.jsonl | - | browser tools gimp browser main | 0 | | 
sway: hostile names are only looked up                    | - | sway -m @F/test.map | sway-hostile.jsonl | - | $b8 | 0 | | 
sway: hostile names as the map's own keys                 | - | sway -m @F/hostile.map | sway-hostile.jsonl | - | browser main browser tools browser main browser media browser gimp browser main browser main browser main | 0 | | 
sway: -v prints each window's names and page              | - | sway -v -m @F/test.map | sway.jsonl | - | browser tools gimp browser main | 0 | | $verbose
sway: -c FILE passed on as one argument                   | - | sway -m @F/test.map -c @CONFIG | sway.jsonl | - | browser tools gimp browser main | 0 | | 
sway: the map of ~/.config without -m                     | - | sway | sway.jsonl | - | browser tools gimp browser main | 0 | | 
sway: no quilldeck running: asked at each focus, said once| - | sway -m @F/test.map | sway-retry.jsonl | 1,1 | browser browser browser tools | 0 | $retry | 
sway: a quilldeck that never answers is given up after 5 s| - | sway -m @F/test.map | sway-retry.jsonl | hang | browser browser tools | 0 | $hang | 
sway: no quilldeck on PATH                                | - | sway -m @F/test.map | sway.jsonl | absent | - | 0 | $absent | 
sway: swaymsg that cannot reach sway                      | - | sway -m @F/test.map | - | - | - | 1 | Unable to retrieve socket path\n$me: swaymsg ended with status 1: is sway running, and SWAYSOCK set to its socket\?\n | 
hyprland: mapped pages and the default, once per change  | $hypr | hyprland -m @F/test.map | hyprland.txt | - | browser tools gimp main browser main | 0 | | 
hyprland: hostile names are only looked up                | $hypr | hyprland -m @F/test.map | hyprland-hostile.txt | - | browser main browser main browser main browser main browser main browser main browser main | 0 | | 
hyprland: hostile names as the map's own keys             | $hypr | hyprland -m @F/hostile.map | hyprland-hostile.txt | - | browser main browser tools browser main browser media browser gimp browser main browser main | 0 | | 
hyprland: no quilldeck running over three changes         | $hypr | hyprland -m @F/test.map -c @CONFIG | hyprland.txt | 1,1,1 | browser browser tools tools gimp main browser main | 0 | $me: quilldeck --page browser ended with status 1: .*; trying again at the next change of window\n$me: quilldeck took page tools\n | 
hyprland: no event socket                                 | $hypr | hyprland -m @F/test.map | - | - | - | 1 | $socket_missing | 
hyprland: a signature that is a path                      | HYPRLAND_INSTANCE_SIGNATURE=../x XDG_RUNTIME_DIR=@W/runtime | hyprland -m @F/test.map | - | - | - | 78 | $me: HYPRLAND_INSTANCE_SIGNATURE does not name a Hyprland instance: .*\n | 
x11: mapped pages and the default, once per change       | - | x11 -m @F/test.map | x11-spy.txt | - | browser tools main gimp main browser main | 0 | | 
x11: hostile names and window ids                         | - | x11 -m @F/test.map | x11-hostile.txt | - | $b8 browser main browser main | 0 | | 
x11: hostile names as the map's own keys, -v              | - | x11 -v -m @F/hostile.map | x11-hostile.txt | - | browser main browser tools browser main browser media browser gimp browser main browser main browser main browser main browser cafe | 0 | | $hostile_verbose
x11: the example map                                      | - | x11 -m @EXAMPLE | x11-spy.txt | - | main tools main | 0 | | 
x11: xprop that cannot open the display                   | - | x11 -m @F/test.map | - | - | - | 1 | xprop:  unable to open display ''\n$me: xprop ended with status 1: is DISPLAY set to a running X server\?\n | 
session: sway, with Xwayland's DISPLAY                    | SWAYSOCK=/run/user/1000/sway-ipc.1000.1234.sock WAYLAND_DISPLAY=wayland-1 DISPLAY=:0 | session -m @F/test.map | sway.jsonl | - | browser tools gimp browser main | 0 | | 
session: Hyprland                                         | $hypr WAYLAND_DISPLAY=wayland-1 DISPLAY=:1 | session -m @F/test.map | hyprland.txt | - | browser tools gimp main browser main | 0 | | 
session: X11                                              | DISPLAY=:0 | session -m @F/test.map | x11-spy.txt | - | browser tools main gimp main browser main | 0 | | 
session: another Wayland desktop                          | WAYLAND_DISPLAY=wayland-0 DISPLAY=:0 XDG_CURRENT_DESKTOP=GNOME | session -m @F/test.map | - | - | - | 78 | $wayland_other | 
session: no desktop                                       | - | session -m @F/test.map | - | - | - | 78 | $me: no desktop session: none of SWAYSOCK, HYPRLAND_INSTANCE_SIGNATURE, WAYLAND_DISPLAY or DISPLAY is set\n | 
EOF

# Maps that do not load, one case per line: the map's text (printf's
# escapes), then the message, on which the companion ends with status 78
# before it starts any event source.
while IFS='|' read -r name text message; do
    [ -n "$name" ] || continue
    for column in name text message; do field $column "${!column}"; done
    # shellcheck disable=SC2059 # the text is a format, for its escapes
    printf "$text" >"$work/bad.map"
    run "map: $name" - "sway -m @W/bad.map" sway.jsonl - - 78 "$message" ""
done <<'EOF'
no =                        | firefox browser\n* = main\n | $work/bad\.map:1:16: error: a line is APPLICATION = PAGE, or \* = PAGE for every other window: write the = and the page\n    firefox browser\n                   \^\n
a comment after the page    | firefox = browser # web\n | $work/bad\.map:1:11: error: browser # web is not a page name: a page's name is made of letters, digits, - and _ \(a comment goes on a line of its own, after #\)\n    firefox = browser # web\n              \^\n
an option for a page        | firefox = --status\n | $work/bad\.map:1:11: error: --status starts with -, which a command line reads as an option: .*\n    firefox = --status\n              \^\n
no application              | \t= main\n | $work/bad\.map:1:2: error: no application before the =: .*\n     = main\n     \^\n
no page                     | firefox =\n | $work/bad\.map:1:10: error: no page after the =: write the page's name\n    firefox =\n             \^\n
the same application twice  | # browsers\nfirefox = a\n\n  Firefox = b\n | $work/bad\.map:4:3: error: Firefox is already given on line 2: keep one of the two lines\n      Firefox = b\n      \^\n
every fault, in order       | a\n* = main\nb = c d\n | $work/bad\.map:1:2: error: a line is .*\n    a\n     \^\n$work/bad\.map:3:5: error: c d is not a page name: .*\n    b = c d\n        \^\n
not UTF-8                   | caf\351 = cafe\n | $work/bad\.map:1:4: error: this line is not UTF-8: save the map as UTF-8\n    caf.* = cafe\n       \^\n
EOF
run "map: a map that is not there" - "sway -m @W/none.map" sway.jsonl - - 78 \
    "$me: cannot read the map $work/none\.map: No such file or directory"$'\n'"The example map, to copy and edit: $example_map"$'\n' ""

echo "follow_focus: $passes passed, $failures failed"
[ "$failures" = 0 ]
