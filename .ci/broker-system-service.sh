#!/usr/bin/env bash
# Runs the broker's system service for real, sandbox and all, under a
# private systemd system manager, and checks that the broker still does its
# work as the unit runs it:
#
#   bash .ci/broker-system-service.sh <unit file> <user> <helper probe> \
#        [<app probe>] [<broker group>]
#
# The manager is PID 1 of a new PID and mount namespace; it sees only the
# broker's unit and a stand-in for logind's user-runtime-dir@.service
# (.ci/private-system.sh). Must run as root. Checked:
#   - the broker runs as the user with no capability, no_new_privs and a
#     system call filter, and with the broker group as its effective group
#     (only its real group is the user's) when <broker group> is given;
#   - it made its sockets in the user's runtime folder, owned by the user;
#   - a process of the user can read the broker's /proc/<pid>/environ only
#     when the broker is unhardened;
#   - the helper probe's lookup is answered: the broker checked the probe and
#     the probe the broker; with <app probe> serving, the helper finds the
#     endpoint and performs a request through it;
#   - the broker exits when its executable is replaced, and the manager
#     starts the new one;
#   - it stops when the user's runtime folder goes.
set -euo pipefail
unit="$1" user="$2" helper="$3" app="${4:-}" broker_group="${5:-}"

fail() {
  echo "broker-system-service: $*" >&2
  exit 1
}
[ "$(id -u)" = 0 ] || fail "needs root"
uid="$(id -u "$user")" gid="$(id -g "$user")"
template="$(basename "$unit")"
instance="${template%@.service}@$uid.service"

work="$(mktemp -d)"
source "$(dirname "$0")/private-system.sh"
cleanup() {
  stop_private_manager
  rm -rf "$work"
}
trap cleanup EXIT
start_private_manager "$work" "$unit" || fail "no private manager"
as_user=("${inside[@]}" setpriv "--reuid=$uid" "--regid=$gid" --clear-groups
  env -i "XDG_RUNTIME_DIR=/run/user/$uid")

broker_pid() { "${inside[@]}" systemctl show -p MainPID --value "$instance"; }
# The broker's two, whatever else is there (a serving probe holds a socket
# of its own).
sockets_are_made() {
  [ "$("${inside[@]}" find "/run/user/$uid/orvo" -type s -user "$uid" \
        \( -name '*.agent.publish' -o -name '*.agent.lookup' \) 2> /dev/null | wc -l)" = 2 ]
}
wait_for_sockets() {
  wait_until sockets_are_made ||
    fail "the broker made no sockets: $("${inside[@]}" systemctl status --no-pager "$instance" 2>&1)"
}

"${inside[@]}" systemctl start "$instance" ||
  fail "$instance did not start: $("${inside[@]}" systemctl status --no-pager "$instance" 2>&1)"
wait_for_sockets
pid="$(broker_pid)"
status="$("${inside[@]}" cat "/proc/$pid/status")"
field() { awk -v key="$1:" '$1 == key {$1 = ""; print substr($0, 2)}' <<< "$status"; }
[ "$(field Uid | awk '{print $1, $2}')" = "$uid $uid" ] || fail "the broker runs as $(field Uid)"
for set in CapInh CapPrm CapEff CapAmb; do
  [ "$(field "$set")" = 0000000000000000 ] || fail "the broker holds capabilities: $set $(field "$set")"
done
[ "$(field NoNewPrivs)" = 1 ] || fail "the broker runs without no_new_privs"
[ "$(field Seccomp)" = 2 ] || fail "the broker runs without a system call filter"
expected_group="$gid"
[ -n "$broker_group" ] && expected_group="$(getent group "$broker_group" | cut -d: -f3)"
[ "$(field Gid | awk '{print $1, $2}')" = "$gid $expected_group" ] ||
  fail "the broker's groups (real, effective) are $(field Gid | awk '{print $1, $2}'), not $gid $expected_group"

# A process of the same user reads the broker's environment only where the
# broker is unhardened: a hardened broker is not dumpable.
if "${as_user[@]}" cat "/proc/$pid/environ" > /dev/null 2>&1; then
  [ -z "$broker_group" ] || fail "a process of the user read the hardened broker's environment"
else
  [ -n "$broker_group" ] || fail "a process of the user cannot read the unhardened broker's environment"
fi

if [ -z "$app" ]; then
  looked="$("${as_user[@]}" "$helper" lookup 2>&1)" && result=0 || result=$?
  [ "$result" = 1 ] && [ "$looked" = "orvo-probe: the broker holds no endpoint" ] ||
    fail "the helper's lookup gave $result: $looked"
else
  "${as_user[@]}" "$app" serve > "$work/serve.out" 2>&1 &
  # The lookup below tells, with the app's output, when it never serves.
  wait_until grep -q serving "$work/serve.out" || true
  looked="$("${as_user[@]}" "$helper" lookup 2>&1)" ||
    fail "the helper's lookup failed: $looked (the app: $(cat "$work/serve.out"))"
  [ "$looked" = "orvo-probe: the broker holds an endpoint" ] || fail "the lookup gave: $looked"
  performed="$("${as_user[@]}" "$helper" perform '{"list":{"_0":{"client":{"via":"probe"}}}}' 2>&1)" ||
    fail "perform failed: $performed"
  [ "$performed" = '{"keys":{"_0":[]}}' ] || fail "perform gave: $performed"
fi

# A replaced executable: the broker leaves, and the manager starts the new one.
program="$("${inside[@]}" readlink "/proc/$pid/exe")"
cp -p "$program" "$program.new" && mv -f "$program.new" "$program"
broker_is_restarted() {
  local now
  now="$(broker_pid)"
  [ "$now" != "$pid" ] && [ "$now" != 0 ]
}
wait_until broker_is_restarted || fail "the broker was not started again after its update"
wait_for_sockets

"${inside[@]}" systemctl stop "user-runtime-dir@$uid.service"
state="$("${inside[@]}" systemctl is-active "$instance" 2> /dev/null)" || true
[ "$state" = inactive ] || fail "the broker is $state after the user's runtime folder went"
echo "broker-system-service: $instance ran sandboxed and served" >&2
