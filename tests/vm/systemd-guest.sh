#!/bin/bash
# Prints the script that run-in-vm.sh -s runs in the guest's writable copy of
# this machine's tree before it hands over to systemd: a plain machine that
# boots to a user logged in on tty1, then runs the command of WORK/command.sh
# from a system unit and powers off.
# usage: systemd-guest.sh WORK
set -eu
work=$1

# Rules of other packages that run a program for every input device would
# run here too and slow every plug down; udev's and systemd's own stay.
# On a merged /usr (Debian 13) dpkg knows a packaged rule by the spelling
# its package ships, /usr/lib/udev/rules.d, and not by /lib/udev/rules.d;
# on Debian 12 it is the other way round.
foreign_rules=()
for rule in /usr/lib/udev/rules.d/*.rules /lib/udev/rules.d/*.rules /etc/udev/rules.d/*.rules; do
    [ -f "$rule" ] && grep -q 'SUBSYSTEM=="input"' "$rule" && grep -q 'RUN' "$rule" || continue
    owner=""
    for spelling in "$rule" "/usr$rule" "${rule#/usr}"; do
        owner=$(dpkg -S "$spelling" 2>/dev/null | cut -d: -f1) && [ -n "$owner" ] && break
    done
    name=$(basename "$rule")
    case $owner in
    udev | systemd) ;;
    *) [[ " ${foreign_rules[*]:-} " == *" $name "* ]] || foreign_rules+=("$name") ;;
    esac
done

cat <<PREPARE
set -x
: >/etc/fstab
# Nothing of this machine's own services: only what systemd and a login need.
rm -f /etc/systemd/system/*.wants/*
for timer in /lib/systemd/system/*.timer; do ln -sf /dev/null /etc/systemd/system/\$(basename \$timer); done
ln -sf /dev/null /etc/systemd/system/serial-getty@ttyS0.service
ln -sf /dev/null /etc/systemd/system/console-getty.service
for rule in ${foreign_rules[*]:-}; do ln -sf /dev/null /etc/udev/rules.d/\$rule; done
# The tree is this machine's: /tmp is not to be emptied at boot, as
# systemd-tmpfiles would, since a build may live there.
mkdir -p /etc/tmpfiles.d && ln -sf /dev/null /etc/tmpfiles.d/tmp.conf
# Installing a package must not wait minutes for man-db's index.
rm -f /var/lib/man-db/auto-update

# uid 1000 may be taken on this machine: the test user gets it.
taken=\$(getent passwd 1000 | cut -d: -f1)
[ -z "\$taken" ] || sed -i "/^\$taken:/d" /etc/shadow
sed -i '/^[^:]*:[^:]*:1000:/d' /etc/passwd /etc/group
useradd --create-home --uid 1000 --user-group --shell /bin/bash qd
mkdir -p /etc/systemd/system/getty@tty1.service.d /etc/systemd/system/getty.target.wants
printf '[Service]\nExecStart=\nExecStart=-/sbin/agetty --autologin qd --noclear %%I linux\n' \\
    >/etc/systemd/system/getty@tty1.service.d/autologin.conf
ln -sf /lib/systemd/system/getty@.service /etc/systemd/system/getty.target.wants/getty@tty1.service

cat >/etc/vm-command <<'COMMAND'
/bin/bash $work/command.sh >$work/output 2>&1 </dev/null
echo \$? >$work/status
sync
systemctl poweroff --force --force
COMMAND
# Not a oneshot: the boot must be able to finish while the command runs.
printf '[Unit]\nAfter=multi-user.target\n[Service]\nExecStart=/bin/bash /etc/vm-command\n' \
    >/etc/systemd/system/vm-command.service
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -sf /etc/systemd/system/vm-command.service /etc/systemd/system/multi-user.target.wants/
PREPARE
