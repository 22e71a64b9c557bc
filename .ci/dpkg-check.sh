#!/usr/bin/env bash
# Installs a hardened Orvo package for real and purges it again, inside a
# private mount namespace where /usr, /etc and /var are overlays whose
# changes land in a scratch folder, so that the machine itself is left as
# it was:
#
#   unshare -m bash .ci/dpkg-check.sh <package.deb> <scratch folder> <app> <groups...>
#
# The postinst must make the role groups and leave the broker and orvo-probe
# root:<group> 2755; the installed broker must run with its group and answer
# the installed probe; dpkg -r must keep the groups and dpkg -P delete them.
set -euo pipefail
deb="$1" scratch="$2" app="$3" app_group="$4" helper_group="$5" broker_group="$6"

fail() {
  echo "dpkg-check: $*" >&2
  exit 1
}

mount --make-rprivate /
for folder in usr etc var; do
  mkdir -p "$scratch/upper-$folder" "$scratch/work-$folder"
  mount -t overlay overlay \
    -o "lowerdir=/$folder,upperdir=$scratch/upper-$folder,workdir=$scratch/work-$folder" "/$folder"
done

dpkg -i "$deb" > "$scratch/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/dpkg.log")"
for group in "$app_group" "$helper_group" "$broker_group"; do
  getent group "$group" > /dev/null || fail "the postinst did not make $group"
done
[ "$(stat -c '%a %U:%G' /usr/libexec/orvo/orvo-broker)" = "2755 root:$broker_group" ] ||
  fail "orvo-broker is $(stat -c '%a %U:%G' /usr/libexec/orvo/orvo-broker)"
[ "$(stat -c '%a %U:%G' /usr/bin/orvo-probe)" = "2755 root:$helper_group" ] ||
  fail "orvo-probe is $(stat -c '%a %U:%G' /usr/bin/orvo-probe)"
[ "$(stat -c '%a %U:%G' /usr/bin/orvo-codesign)" = "755 root:root" ] ||
  fail "orvo-codesign is $(stat -c '%a %U:%G' /usr/bin/orvo-codesign)"

# The installed programs at work, as a user of no role (nobody).
runtime="$(mktemp -d)"
chown nobody "$runtime"
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups env -i "XDG_RUNTIME_DIR=$runtime")
"${as_nobody[@]}" /usr/libexec/orvo/orvo-broker 2> "$scratch/broker.err" &
broker=$!
for _ in $(seq 50); do
  find "$runtime/orvo" -type s -name "*.$app.agent.lookup" 2> /dev/null | grep -q . && break
  sleep 0.1
done
broker_gid="$(awk '/^Gid:/ {print $3}' "/proc/$broker/status")"
[ "$broker_gid" = "$(getent group "$broker_group" | cut -d: -f3)" ] ||
  fail "the broker runs with the effective group $broker_gid, not $broker_group's"
looked="$("${as_nobody[@]}" /usr/bin/orvo-probe lookup 2>&1)" && status=0 || status=$?
{ kill -9 "$broker" && wait "$broker"; } 2> /dev/null || true
[ "$status" = 1 ] && [ "$looked" = "orvo-probe: the broker holds no endpoint" ] ||
  fail "the installed probe's lookup gave $status: $looked"

dpkg -r orvo-core > "$scratch/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$scratch/dpkg.log")"
getent group "$broker_group" > /dev/null || fail "dpkg -r deleted the groups"
dpkg -P orvo-core > "$scratch/dpkg.log" 2>&1 || fail "dpkg -P failed: $(cat "$scratch/dpkg.log")"
for group in "$app_group" "$helper_group" "$broker_group"; do
  if getent group "$group" > /dev/null; then fail "dpkg -P left $group"; fi
done
[ ! -e /var/lib/orvo ] || fail "dpkg -P left /var/lib/orvo"
echo "dpkg-check: installed, hardened, answered, removed and purged" >&2
