#!/bin/bash
# Lets a test inside the guest use QEMU's monitor, which lives on this side:
# the guest writes one QMP command (a JSON line) into a file NAME.request in
# the shared folder, this relay hands it to QEMU and writes QEMU's answer
# into NAME.reply. The guest writes the request under another name and
# renames it, and so does the relay with the reply, so neither is read half
# written.
#
# usage: qmp-relay.sh FOLDER MONITOR QEMU_PID
# MONITOR is the path of QEMU's pipe chardev (MONITOR.in and MONITOR.out).
# A device_del is answered only once QEMU has reported the device gone: it
# answers the command before the guest has let go of the device, and a
# device of the same id cannot be added again until then.
set -u
folder=$1 monitor=$2 qemu=$3
# Read and write, so that opening does not wait for QEMU's side.
exec 3<>"$monitor.in" 4<>"$monitor.out"

deleted=" "
# Sets reply to the next line from QEMU that answers a command; the events
# met on the way are noted. Not run in a subshell, or the notes would be lost.
answer() {
    local line
    while IFS= read -r -t 60 line <&4; do
        line=${line%$'\r'}
        case $line in
        '{"return"'* | '{"error"'*) reply=$line; return 0 ;;
        *'"DEVICE_DELETED"'*) [[ $line =~ \"device\":\ *\"([^\"]*)\" ]] && deleted+="${BASH_REMATCH[1]} " ;;
        esac
    done
    reply='{"error": {"class": "relay", "desc": "QEMU did not answer within 60 s"}}'
}

greeting=""
IFS= read -r -t 120 greeting <&4 || exit 1
printf '%s\n' '{"execute": "qmp_capabilities"}' >&3
answer
while kill -0 "$qemu" 2>/dev/null; do
    for request in "$folder"/*.request; do
        [ -f "$request" ] || continue
        command=$(<"$request")
        rm -f "$request"
        id=""
        [[ $command == *'"device_del"'* && $command =~ \"id\":\ *\"([^\"]*)\" ]] && id=${BASH_REMATCH[1]}
        [ -n "$id" ] && deleted=${deleted// $id / }
        printf '%s\n' "$command" >&3
        answer
        result=$reply
        if [ -n "$id" ] && [[ $result == '{"return"'* ]]; then
            # Events arrive on their own, with no command to answer: wait
            # for this one with a command that does nothing.
            for _ in $(seq 300); do
                [[ $deleted == *" $id "* ]] && break
                sleep 0.1
                printf '%s\n' '{"execute": "query-status"}' >&3
                answer
            done
            [[ $deleted == *" $id "* ]] || result='{"error": {"class": "relay", "desc": "the device was not deleted within 30 s"}}'
        fi
        printf '%s\n' "$result" >"${request%.request}.part"
        mv "${request%.request}.part" "${request%.request}.reply"
    done
    sleep 0.05
done
