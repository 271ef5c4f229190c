#!/usr/bin/env bash
# The Debian packages as a user gets them: built by CPack, unpacked into a
# scratch root, every program runs from its installed path, the unit passes
# systemd's checks, the desktop entry, man pages and completions are sound,
# and lintian finds no error.
#   packages_test.sh BUILD_DIR VERSION
set -euo pipefail
build="$1"
version="$2"
scratch="$(mktemp -d /tmp/kqr_packages.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
need() { command -v "$1" >/dev/null || { echo "SKIP: $1 is not installed (scripts/setup)"; exit 77; }; }
need dpkg-deb
need dpkg-shlibdeps

cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack"; exit 1; }
root="$scratch/root"
for package in kqr-utility kelm-manager kqr-sim; do
    deb="$scratch/packages/${package}_${version}_amd64.deb"
    [ -f "$deb" ] || { fail "no $deb"; continue; }
    dpkg-deb -x "$deb" "$root"
    fields="$(dpkg-deb -f "$deb" Package Version Maintainer Depends Description)"
    grep -qx "Version: $version" <<<"$fields" || fail "$package: version is not $version"
    grep -q '^Maintainer: .*<.*@.*>' <<<"$fields" || fail "$package: no maintainer"
    # A short description, then a long one.
    [ "$(grep -c '^ ' <<<"$fields")" -ge 2 ] || fail "$package: no long description"
    grep -q 'libc6' <<<"$fields" || fail "$package: dependencies not computed from the binaries"
done
dpkg-deb -f "$scratch/packages/kqr-utility_${version}_amd64.deb" Depends | grep -q libqt6widgets6 ||
    fail "kqr-utility does not depend on Qt's widgets"

# Every program answers --version from where the packages put it.
for program in usr/bin/KQR_utility usr/bin/kqr_tool usr/bin/kelm_client usr/bin/kqr_sim \
    usr/bin/module_sim usr/libexec/kelm_manager/kelm_manager; do
    out="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/$program" --version 2>&1)" ||
        { fail "$program --version: $out"; continue; }
    echo "$program: $out"
    [[ "$out" == *"$version"* || "$program" == */kelm_manager ]] || fail "$program prints no $version"
done
"$root/usr/bin/kelm_client" --help | grep -q -- '--timeout' || fail "kelm_client --help"

# The unit, with its program mapped into the scratch root.
unit="$root/usr/lib/systemd/system/kelm_manager.service"
grep -qx 'ExecStart=/usr/libexec/kelm_manager/kelm_manager' "$unit" || fail "ExecStart is not under /usr"
if command -v systemd-analyze >/dev/null; then
    sed "s#^ExecStart=/usr/#ExecStart=$root/usr/#" "$unit" >"$scratch/kelm_manager.service"
    systemd-analyze verify "$scratch/kelm_manager.service" || fail "systemd-analyze verify"
fi
for script in postinst prerm postrm; do
    dpkg-deb -e "$scratch/packages/kelm-manager_${version}_amd64.deb" "$scratch/control"
    sh -n "$scratch/control/$script" || fail "$script does not parse"
done
grep -q 'systemctl.*enable\|systemctl.*start' "$scratch/control/postinst" &&
    fail "postinst starts the service"

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$root/usr/share/applications/kqr-utility.desktop" || fail "desktop entry"
fi
[ -f "$root/usr/share/icons/hicolor/scalable/apps/kqr-utility.svg" ] || fail "no icon"

for page in "$root"/usr/share/man/man*/*.gz; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/page" 2>"$scratch/warnings" ||
        fail "man -l $page"
    [ -s "$scratch/warnings" ] && fail "$page: $(cat "$scratch/warnings")"
    grep -q '^NAME' "$scratch/page" || fail "$page has no NAME"
done
[ "$(ls "$root"/usr/share/man/man*/*.gz | wc -l)" -eq 6 ] || fail "six man pages expected"

for program in kqr_tool kelm_client; do
    bash -c "source '$root/usr/share/bash-completion/completions/$program' && complete -p $program" \
        >/dev/null || fail "$program completion does not load"
done
# The completion reads the installed program's commands.
commands="$(bash -c "source '$root/usr/share/bash-completion/completions/kqr_tool'
    COMP_WORDS=('$root/usr/bin/kqr_tool' st); COMP_CWORD=1; _kqr_tool; echo \"\${COMPREPLY[*]}\"")"
[ "$commands" = "stability status" ] || fail "kqr_tool completion of 'st': '$commands'"

if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$scratch"/packages/*.deb || fail "lintian errors"
fi
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
