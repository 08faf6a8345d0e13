#!/bin/bash
# Checks what a user installs: `cmake --install` into a staging folder and
# the Debian package that scripts/package.sh builds must hold exactly these
# files, the systemd units must pass systemd-analyze, the man page must
# render and lintian must find nothing to warn of.
# usage: install.sh SOURCE_DIR BUILD_DIR
set -eu
# The expected list is in byte order.
export LC_ALL=C
source=$(realpath "$1") build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
problem() { echo "FAIL $*"; failures=$((failures + 1)); }

expected="bin/quilldeck
bin/quilldeck-setup
lib/systemd/system/quilldeck-setup-recover.service
lib/systemd/user/quilldeck-follow-focus.service
lib/systemd/user/quilldeck-session.service
lib/systemd/user/quilldeck.path
lib/systemd/user/quilldeck.service
lib/systemd/user/quilldeck@.path
lib/systemd/user/quilldeck@.service
libexec/quilldeck/keep-background-programs
libexec/quilldeck/read-key
share/doc/quilldeck/README.md
share/doc/quilldeck/changelog.gz
share/doc/quilldeck/copyright
share/doc/quilldeck/examples/70-quilldeck.rules
share/doc/quilldeck/examples/pages.yaml
share/doc/quilldeck/examples/quillDeck.yaml
share/man/man1/quilldeck-setup.1.gz
share/man/man1/quilldeck.1.gz
share/quilldeck/follow-focus.map
share/quilldeck/quillDeck.yaml
share/quilldeck/quilldeck-follow-focus"

cmake --install "$build" --prefix "$work/stage" >/dev/null
staged=$(cd "$work/stage" && find . -type f | sed 's|^\./||' | sort)
[ "$staged" = "$expected" ] || problem "cmake --install gave: $staged"

# The unit names the binary of the prefix it was configured for; point it
# at the staged one to verify it here.
mkdir -p "$work/unit"
sed -e "s|^ExecStart=.*/quilldeck|ExecStart=$work/stage/bin/quilldeck|" \
    -e "s|^ExecStopPost=.*/quilldeck/|ExecStopPost=$work/stage/libexec/quilldeck/|" \
    "$work/stage/lib/systemd/user/quilldeck.service" >"$work/unit/quilldeck.service"
sed -e "s|^ExecStart=.*/quilldeck |ExecStart=$work/stage/bin/quilldeck |" \
    -e "s|^ExecStopPost=.*/quilldeck/|ExecStopPost=$work/stage/libexec/quilldeck/|" \
    "$work/stage/lib/systemd/user/quilldeck@.service" >"$work/unit/quilldeck@left.service"
cp "$work/stage/lib/systemd/user/quilldeck-session.service" "$work/stage/lib/systemd/user/quilldeck.path" "$work/unit/"
cp "$work/stage/lib/systemd/user/quilldeck@.path" "$work/unit/quilldeck@left.path"
sed -e "s|^ExecStart=.*/quilldeck/|ExecStart=$work/stage/share/quilldeck/|" \
    "$work/stage/lib/systemd/user/quilldeck-follow-focus.service" >"$work/unit/quilldeck-follow-focus.service"
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/runtime"
    XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user --man=no verify "$work/unit/quilldeck.service" \
        "$work/unit/quilldeck@left.service" "$work/unit/quilldeck-session.service" \
        "$work/unit/quilldeck.path" "$work/unit/quilldeck@left.path" "$work/unit/quilldeck-follow-focus.service" \
        || problem "systemd-analyze verify found fault with the unit"
    sed -e "s|^ExecStart=.*/quilldeck-setup |ExecStart=$work/stage/bin/quilldeck-setup |" \
        "$work/stage/lib/systemd/system/quilldeck-setup-recover.service" >"$work/unit/quilldeck-setup-recover.service"
    systemd-analyze --man=no verify "$work/unit/quilldeck-setup-recover.service" \
        || problem "systemd-analyze verify found fault with the set-up's recovery unit"
else
    problem "systemd-analyze is missing (package systemd)"
fi
for page in quilldeck.1.gz quilldeck-setup.1.gz; do
    rendered=$(MANWIDTH=80 man -l "$work/stage/share/man/man1/$page" 2>&1 >/dev/null) \
        || problem "man could not render $page"
    [ -z "$rendered" ] || problem "man warned about $page: $rendered"
done

deb=$(bash "$source/scripts/package.sh" "$work/package")
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort)
[ "$packaged" = "$expected" ] || problem "the package holds: $packaged"
# Every library that a program in the package links must come with a
# dependency on the package that holds it here, whatever this release names
# it: the libraries come from each program's NEEDED entries, the packages
# from dpkg's own record of who installed the file the loader finds.
depends=$(dpkg-deb -f "$deb" Depends)
# The user units need systemd and the rule udev, which a bare system lacks.
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "systemd, udev" ] || problem "the package recommends \"$recommends\", not systemd and udev"
# The focus companion is a python3 script, and follows X11 through xprop.
suggests=$(dpkg-deb -f "$deb" Suggests)
[ "$suggests" = "python3, x11-utils" ] || problem "the package suggests \"$suggests\", not python3 and x11-utils"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/quilldeck-follow-focus.service \
    | grep -qx 'ExecStart=/usr/share/quilldeck/quilldeck-follow-focus session' \
    || problem "the packaged focus unit does not start /usr/share/quilldeck/quilldeck-follow-focus"
# libsystemd is loaded at the first notification, not linked: no NEEDED
# entry names it, so the dependency is the package's own.
[[ ", $depends," == *", libsystemd0 (>= 241),"* ]] || problem "the package does not depend on libsystemd0 (>= 241): $depends"
dpkg-deb -x "$deb" "$work/unpacked"
linked=0
for program in $(find "$work/unpacked" -type f -perm -u+x); do
    needed=$(objdump -p "$program" 2>/dev/null | awk '$1 == "NEEDED" {print $2}')
    for soname in $needed; do
        linked=$((linked + 1))
        # ldd names the program's loader (ld-linux, which a program may
        # need by name) by its path alone.
        path=$(ldd "$program" | awk -v soname="$soname" '$1 == soname {print $3} $1 ~ "/" soname "$" {print $1}')
        # dpkg records a file under the path its package ships it at, which
        # on a merged /usr may be the /lib or the /usr/lib spelling.
        owner=""
        for candidate in "$path" "/usr$path" "${path#/usr}"; do
            owner=$(dpkg-query -S "$candidate" 2>/dev/null | grep -v '^diversion' | head -n 1 | cut -d: -f1) && [ -n "$owner" ] && break
        done
        if [ -z "$owner" ]; then
            problem "no installed package holds ${path:-$soname}, which ${program#"$work/unpacked"} links"
            continue
        fi
        # A library package may stand for itself under a name it provides
        # (libspdlog1.10 is depended on as libspdlog1.10-fmt9).
        found=""
        for name in "$owner" $(dpkg-query -W -f='${Provides}' "$owner" | sed 's/([^)]*)//g; s/,/ /g'); do
            [[ ", $depends," == *", $name "* || ", $depends," == *", $name,"* ]] && found=yes
        done
        [ -n "$found" ] || problem "the package does not depend on $owner (for $soname of ${program#"$work/unpacked"}): $depends"
    done
done
[ "$linked" -gt 0 ] || problem "found no linked library in the package's programs; is binutils' objdump installed?"
# What a Debian packager would look at first: any error or warning fails.
lintian --pedantic --fail-on error,warning "$deb" >"$work/lintian" 2>&1 || problem "lintian found fault with the package"
grep -v 'running with root privileges' "$work/lintian" || true
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/quilldeck.service | grep -qx 'ExecStart=/usr/bin/quilldeck --wait-for-access' \
    || problem "the packaged unit does not start /usr/bin/quilldeck"

[ "$failures" = 0 ] && echo "install: 1 passed, 0 failed" || echo "install: 0 passed, 1 failed"
[ "$failures" = 0 ]
