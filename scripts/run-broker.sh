#!/usr/bin/env bash
# Builds orvo-broker, signs it with a development identity and runs it in the
# foreground, its services under the user's runtime folder:
#
#   scripts/run-broker.sh
#
# Run by a user without root, it runs the unhardened development build, and
# says so first: programs of the same user can debug it or preload a library
# into it. Run as root, it also builds the same programs hardened (the groups
# orvo-dev-app, orvo-dev-helper and orvo-dev-broker, in build/dev-hardened),
# makes the groups, installs signed copies set-group-ID with orvo-harden into
# /var/lib/orvo-dev/hardened, and runs that broker, so that both modes can be
# tried. The hardened copies live outside the checkout: orvo-harden takes a
# program only from folders that root alone may write, from / down, and a
# user's checkout is the user's.
#
# The development identity lives in the build tree and is made on the first
# run only: a trust anchor (installed into the dev preset's trust-anchors
# folder, where the build trusts it), a team key and its certificate. Secret
# keys are written with mode 0600 and never printed. Each run also signs
# orvo-probe as the app and as the helper, and writes the systemd user units
# for this identity into build/dev/packaging. Missing Debian packages are
# installed first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target orvo-broker orvo-probe orvo-codesign

build="$PWD/build/dev"
codesign="$build/tools/orvo-codesign/orvo-codesign"
identity="$build/dev-identity"
anchors="$build/trust-anchors"
signed="$build/signed"
app_bundle_id="$(sed -n 's/^ORVO_APP_BUNDLE_ID:[A-Z]*=//p' "$build/CMakeCache.txt")"
mkdir -p "$anchors" "$signed"
(umask 077 && mkdir -p "$identity")

# The team identifier: ORVO_DEV_TEAM_ID on the first run, then whatever that run chose.
if [ ! -s "$identity/team-id" ]; then
  team_id="${ORVO_DEV_TEAM_ID:-ORVODEV001}"
  if ! [[ "$team_id" =~ ^[A-Za-z0-9]+$ ]]; then
    echo "run-broker: ORVO_DEV_TEAM_ID must be letters and digits, not \"$team_id\"" >&2
    exit 1
  fi
  echo "$team_id" > "$identity/team-id"
fi
team_id="$(cat "$identity/team-id")"

if [ ! -f "$identity/anchor.key" ]; then
  "$codesign" anchor-key "$identity/anchor.key" "$identity/development.anchor"
fi
# The build trusts only anchors in its trust-anchors folder; put ours there
# again in case the folder was cleaned.
cp "$identity/development.anchor" "$anchors/development.anchor"
chmod 0644 "$anchors/development.anchor"

if [ ! -f "$identity/team.key" ]; then
  "$codesign" team-key --anchor-key "$identity/anchor.key" --team "$team_id" \
    --name "Orvo development team" "$identity/team.key" "$identity/team.cert"
fi

# Signs a copy of $1 as $2 into $3, then renames it into place: a broker
# still running from the old file sees it replaced and exits.
sign_copy() {
  cp "$1" "$3.new"
  chmod 0755 "$3.new"
  "$codesign" sign --key "$identity/team.key" --certificate "$identity/team.cert" \
    --identifier "$2" "$3.new"
  mv -f "$3.new" "$3"
}
sign_copy "$build/tools/orvo-broker/orvo-broker" "$app_bundle_id.broker" "$signed/orvo-broker"
sign_copy "$build/tools/orvo-probe/orvo-probe" "$app_bundle_id" "$signed/orvo-probe-app"
sign_copy "$build/tools/orvo-probe/orvo-probe" "$app_bundle_id.helper" "$signed/orvo-probe-helper"

cmake -DORVO_TEAM_ID="$team_id" -DORVO_APP_BUNDLE_ID="$app_bundle_id" \
  -DORVO_BROKER_PROGRAM="$signed/orvo-broker" -DOUTPUT_DIR="$build/packaging" \
  -P packaging/BrokerUnits.cmake

if [ "$(id -u)" != 0 ]; then
  echo "run-broker: this is the unhardened development build: any program of $(id -un)" \
    "can debug it or preload a library into it (run as root to try the hardened install)" >&2
  echo "run-broker: serving $team_id.$app_bundle_id.agent.publish and .agent.lookup" \
    "in the foreground; Ctrl-C stops it" >&2
  exec "$signed/orvo-broker"
fi

# As root: the same programs built hardened, signed and installed with
# orvo-harden (which makes the groups) into a folder that only root writes,
# as every folder above it.
hardened_build="$PWD/build/dev-hardened"
hardened_parent=/var/lib/orvo-dev
hardened="$hardened_parent/hardened"
cmake --preset dev -B "$hardened_build" -DORVO_TEAM_ID="$team_id" \
  -DORVO_APP_GROUP=orvo-dev-app -DORVO_HELPER_GROUP=orvo-dev-helper \
  -DORVO_BROKER_GROUP=orvo-dev-broker >/dev/null
cmake --build "$hardened_build" --target orvo-broker orvo-probe
mkdir -p "$hardened"
chown root:root "$hardened_parent" "$hardened"
chmod 0755 "$hardened_parent" "$hardened"
sign_copy "$hardened_build/tools/orvo-broker/orvo-broker" "$app_bundle_id.broker" \
  "$hardened/orvo-broker"
sign_copy "$hardened_build/tools/orvo-probe/orvo-probe" "$app_bundle_id" "$hardened/orvo-probe-app"
sign_copy "$hardened_build/tools/orvo-probe/orvo-probe" "$app_bundle_id.helper" \
  "$hardened/orvo-probe-helper"
ORVO_CODESIGN="$codesign" "$hardened_build/packaging/orvo-harden" install \
  broker="$hardened/orvo-broker" app="$hardened/orvo-probe-app" helper="$hardened/orvo-probe-helper"

echo "run-broker: this is the hardened build, installed set-group-ID in $hardened;" \
  "try its probes there (the unhardened ones are in $signed)" >&2
echo "run-broker: serving $team_id.$app_bundle_id.agent.publish and .agent.lookup" \
  "in the foreground; Ctrl-C stops it" >&2
exec "$hardened/orvo-broker"
