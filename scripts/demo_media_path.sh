#!/usr/bin/env bash
# Runs the demonstration program against two relays of the loopback test
# service, started here on 127.0.0.1 and stopped (by its pid) when the
# program ends; the exit status is the program's. scripts/demo.sh runs it
# first, and the default test suite runs it too (Demo.MediaPathWorksBothWays).
#   scripts/demo_media_path.sh PROGRAM [program arguments...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
demo="$1"
shift

work="$(mktemp -d)"
svc_pid=""
cleanup() {
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service's REST role wants a certificate; the demo never calls it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkfifo "$work/in" "$work/out"
python3 "$root/tests/service/vrl_test_service.py" --cert "$work/cert.pem" --key "$work/key.pem" \
  <"$work/in" >"$work/out" &
svc_pid=$!
exec 3>"$work/in" 4<"$work/out"
read -r ready <&4
case "$ready" in READY*) ;; *) echo "test service did not start: $ready" >&2; exit 1 ;; esac
echo '{"role":"relay","cmd":"add","count":2,"keyed":true}' >&3
read -r answer <&4
mapfile -t relay_args < <(python3 -c '
import json, sys
for r in json.loads(sys.argv[1])["relays"]:
    print("--relay"); print("127.0.0.1:%d,%s" % (r["port"], r["pub"]))' "$answer")

status=0
"$demo" "${relay_args[@]}" --data-dir "$work/data" "$@" || status=$?
exec 3>&-
exit $status
