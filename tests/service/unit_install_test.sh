#!/usr/bin/env bash
# The installed systemd unit: its paths follow the prefix given at install time,
# it passes systemd's checks and its exposure stays at 4.0 or below.
#   unit_install_test.sh BUILD_DIR
set -euo pipefail
build="$1"
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed"
    exit 77
fi
scratch="$(mktemp -d /tmp/kelm_unit.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A package's install: prefix /usr under a staging root.
DESTDIR="$scratch/stage" cmake --install "$build" --component kelm_manager --prefix /usr >/dev/null
unit="$scratch/stage/usr/lib/systemd/system/kelm_manager.service"
[ -f "$unit" ] || fail "no unit at $unit"
grep -qx 'ExecStart=/usr/libexec/kelm_manager/kelm_manager' "$unit" ||
    fail "ExecStart does not follow the prefix: $(grep ExecStart "$unit")"
grep -qx 'Documentation=file:///usr/share/doc/kelm-manager/service.md' "$unit" ||
    fail "Documentation does not follow the prefix: $(grep Documentation "$unit")"
[ -x "$scratch/stage/usr/libexec/kelm_manager/kelm_manager" ] || fail "program not installed"
grep -q 'udev-settle' "$unit" && fail "the unit still waits for udev-settle"
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"

# An install where the unit's paths exist, so that verify can check them.
cmake --install "$build" --component kelm_manager --prefix "$scratch/usr" >/dev/null
unit="$scratch/usr/lib/systemd/system/kelm_manager.service"
grep -qx "ExecStart=$scratch/usr/libexec/kelm_manager/kelm_manager" "$unit" || fail "second prefix"
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
score="$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
[ -n "$score" ] || fail "no exposure level"
echo "exposure level $score"
awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || fail "exposure level $score is above 4.0"
echo "PASS"
