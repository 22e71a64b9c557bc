#!/usr/bin/env bash
# Runs the broker the way its systemd user service runs it, sandbox and all,
# and checks that it still does its work:
#
#   scripts/check-broker-service.sh
#
# It needs a running systemd user manager (systemctl --user) and what
# scripts/run-orvo.sh made on an earlier run: the signed copies in
# build/dev/signed and the units in build/dev/packaging (stop that broker
# first). The units are copied into $XDG_RUNTIME_DIR/systemd/user, the
# sockets started, and the signed probes play the app and the helper through
# the broker that systemd starts; the service's sandbox must let it check
# both. Everything is stopped and removed again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build/dev"
signed="$build/signed"
units="$build/packaging"

fail() {
  echo "check-broker-service: $*" >&2
  exit 1
}

systemctl --user show-environment > /dev/null 2>&1 ||
  fail "no systemd user manager answers here; nothing was checked"
[ -n "${XDG_RUNTIME_DIR:-}" ] || fail "XDG_RUNTIME_DIR is not set"
service="$(cd "$units" 2>/dev/null && ls ./*.broker.service 2>/dev/null | head -1)" ||
  fail "no units in $units: run scripts/run-orvo.sh once first"
[ -n "$service" ] || fail "no units in $units: run scripts/run-orvo.sh once first"
service="${service#./}"
broker="${service%.service}"
sockets=("$broker-publish.socket" "$broker-lookup.socket")
for program in orvo-broker orvo-probe-app orvo-probe-helper; do
  [ -x "$signed/$program" ] || fail "no $signed/$program: run scripts/run-orvo.sh once first"
done

private="$XDG_RUNTIME_DIR/systemd/user"
mkdir -p "$private"
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2> /dev/null || true
  systemctl --user stop "${sockets[@]}" "$service" 2> /dev/null || true
  rm -f "$private/$service" "$private/${sockets[0]}" "$private/${sockets[1]}"
  systemctl --user daemon-reload || true
}
trap cleanup EXIT
cp "$units/$service" "$units/${sockets[0]}" "$units/${sockets[1]}" "$private/"
systemctl --user daemon-reload
loaded="$(systemctl --user show -p FragmentPath --value "$service")"
[ "$loaded" = "$private/$service" ] ||
  fail "systemd loads $service from $loaded, not from the copy; remove that one first"
systemctl --user stop "$service" 2> /dev/null || true
systemctl --user restart "${sockets[@]}"

"$signed/orvo-probe-app" serve > "$XDG_RUNTIME_DIR/check-broker-service.out" 2>&1 &
serve_pid=$!
for _ in $(seq 50); do
  grep -q "serving" "$XDG_RUNTIME_DIR/check-broker-service.out" 2> /dev/null && break
  sleep 0.1
done
grep -q "serving" "$XDG_RUNTIME_DIR/check-broker-service.out" ||
  fail "the app was not served: $(cat "$XDG_RUNTIME_DIR/check-broker-service.out")"
rm -f "$XDG_RUNTIME_DIR/check-broker-service.out"

[ "$("$signed/orvo-probe-helper" lookup)" = "orvo-probe: the broker holds an endpoint" ] ||
  fail "the helper's lookup failed"
answer="$("$signed/orvo-probe-helper" perform '{"list":{"_0":{"client":{"via":"probe"}}}}')"
[ "$answer" = '{"keys":{"_0":[]}}' ] || fail "the helper's request got \"$answer\""

pid="$(systemctl --user show -p MainPID --value "$service")"
echo "check-broker-service: $service (pid $pid) served the app and the helper;" \
  "$(grep -E '^(NoNewPrivs|Seccomp):' "/proc/$pid/status" | tr '\t\n' '  ')" >&2
