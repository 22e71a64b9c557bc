#!/usr/bin/env bash
# Installs Orvo's packages for real and purges them again, inside a private
# mount namespace where /usr, /etc and /var are overlays whose changes land
# in a scratch folder, so that the machine itself is left as it was:
#
#   unshare -m bash .ci/dpkg-check.sh <package.deb> <hardened package.deb> \
#        <scratch folder> <app> <groups...> <team key> <team certificate>
#
# First the package: its broker's system service must run and serve a user
# under a private system manager (.ci/broker-system-service.sh), the app
# played by the packaged probe signed as the app with the team's key. Then
# the hardened package: the postinst must make the role groups and leave the
# broker and orvo-probe root:<group> 2755; the installed broker must run with
# its group and answer the installed probe, started by hand and by its
# system service; dpkg -r must keep the groups and the trust anchor (a
# conffile), and dpkg -P delete them, but not a group that another owner's
# orvo-harden recorded in the same state folder, nor that owner's record.
set -euo pipefail
plain_deb="$1" deb="$2" scratch="$3" app="$4" app_group="$5" helper_group="$6"
broker_group="$7" team_key="$8" team_cert="$9"
here="$(cd "$(dirname "$0")" && pwd)"
service_unit="/usr/lib/systemd/system/$app.broker@.service"

# The system service runs under a private system manager, PID 1 of a PID
# namespace of its own; where none can be made, it is not run.
run_service() {
  if unshare --fork --pid --mount-proc true 2> /dev/null; then
    bash "$here/broker-system-service.sh" "$service_unit" orvo-ci-user /usr/bin/orvo-probe "$@"
  else
    echo "dpkg-check: no PID namespace can be made here: the system service was not run" >&2
  fi
}

fail() {
  echo "dpkg-check: $*" >&2
  exit 1
}

source "$here/private-system.sh"
overlay_system "$scratch"

# A user of no role, for the services to serve.
useradd --system --no-create-home --user-group --shell /usr/sbin/nologin orvo-ci-user

dpkg -i "$plain_deb" > "$scratch/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/dpkg.log")"
app_probe=/usr/local/bin/orvo-probe-app
cp /usr/bin/orvo-probe "$app_probe"
orvo-codesign sign --key "$team_key" --certificate "$team_cert" --identifier "$app" "$app_probe"
run_service "$app_probe"
rm -f "$app_probe"
dpkg -P orvo-core > "$scratch/dpkg.log" 2>&1 || fail "dpkg -P failed: $(cat "$scratch/dpkg.log")"

# A group that another build's orvo-harden made, as a development run as
# root does, recorded in the state folder that every owner shares.
other_group=orvo-ci-other
other_record="$other_group script:/elsewhere/packaging/orvo-harden"
groupadd --system "$other_group"
mkdir -p /var/lib/orvo
echo "$other_record" > /var/lib/orvo/hardened-groups
# A development run as root may have left its own store folder; the overlay
# starts without it, as a fresh machine would.
rm -rf /var/lib/orvo/store

dpkg -i "$deb" > "$scratch/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/dpkg.log")"
[ "$(stat -c '%U:%G %a' /var/lib/orvo/store)" = "root:$app_group 1770" ] ||
  fail "the store folder is $(stat -c '%U:%G %a' /var/lib/orvo/store), not root:$app_group 1770"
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

run_service "" "$broker_group"

dpkg -r orvo-core > "$scratch/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$scratch/dpkg.log")"
getent group "$broker_group" > /dev/null || fail "dpkg -r deleted the groups"
anchors=(/etc/orvo/trust-anchors/*)
[ -f "${anchors[0]}" ] || fail "dpkg -r deleted the trust anchor, a conffile"
dpkg -P orvo-core > "$scratch/dpkg.log" 2>&1 || fail "dpkg -P failed: $(cat "$scratch/dpkg.log")"
for group in "$app_group" "$helper_group" "$broker_group"; do
  if getent group "$group" > /dev/null; then fail "dpkg -P left $group"; fi
done
[ ! -e /etc/orvo ] || fail "dpkg -P left /etc/orvo"
getent group "$other_group" > /dev/null || fail "dpkg -P deleted another owner's group"
[ "$(cat /var/lib/orvo/hardened-groups)" = "$other_record" ] ||
  fail "dpkg -P changed another owner's record: $(cat /var/lib/orvo/hardened-groups)"
[ "$(ls -A /var/lib/orvo)" = hardened-groups ] ||
  fail "dpkg -P left $(ls -A /var/lib/orvo) in /var/lib/orvo"
echo "dpkg-check: installed, served by its system service, hardened, answered, removed and" \
  "purged" >&2
