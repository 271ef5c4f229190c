#!/usr/bin/env bash
# scripts/service-demo serves its simulated modules, and SIGTERM to the script
# stops the service and every simulator it started.
#   service_demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build="$2"
scratch="$(mktemp -d /tmp/kelm_demo_test.XXXXXX)"
demo=""
trap '[ -n "$demo" ] && kill -KILL "$demo" 2>/dev/null; rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$scratch/out" >&2; exit 1; }

# Port 0: the service takes a free port and logs it.
HOME="$scratch" KELM_PORT=0 KQR_SKIP_BUILD=1 KQR_BUILD_DIR="$build" \
    bash "$source_dir/scripts/service-demo" 1 >"$scratch/out" 2>&1 &
demo=$!
for _ in $(seq 200); do
    grep -q "Discovery ended" "$scratch/out" && break
    sleep 0.05
done
port="$(sed -n 's/.*Serving on 127.0.0.1:\([0-9]*\)$/\1/p' "$scratch/out")"
[ -n "$port" ] || fail "the service did not start"
ask() { timeout 10 "$build/service/kelm_client" --port "$port" "$@"; }
reply="$(ask 'ScanForDevices()')" || fail "no scan reply: $reply"
[[ "$reply" == *KXR-01* ]] || fail "the controller is not listed: $reply"
ptys="$(sed -n 's/^service-demo: .* on \(\/dev\/pts\/[0-9]*\)$/\1/p' "$scratch/out")"
[ "$(echo "$ptys" | wc -l)" -eq 3 ] || fail "three simulators expected: $ptys"

kill -TERM "$demo"
for _ in $(seq 100); do kill -0 "$demo" 2>/dev/null || break; sleep 0.05; done
kill -0 "$demo" 2>/dev/null && fail "the script did not end within 5 s of SIGTERM"
wait "$demo" && fail "the script ended with status 0 on SIGTERM"
demo=""
grep -q "Zarnix Module Manager: Program Exit" "$scratch/out" || fail "the service did not stop in order"
ask 'GetMWVersion()' >/dev/null 2>&1 && fail "the service still answers"
for pty in $ptys; do [ -e "$pty" ] && fail "a simulator still holds $pty"; done
echo "PASS"
