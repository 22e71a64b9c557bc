#!/usr/bin/env bash
# Builds Orvo (the broker, the app and the client), signs them with a
# development identity and runs the broker and the app until Ctrl-C, their
# services under the user's runtime folder:
#
#   scripts/run-orvo.sh
#
# Run by a user without root, it runs the unhardened development build, and
# says so first: programs of the same user can debug it, preload a library
# into it or read its key store (in $XDG_DATA_HOME/orvo). Run as root, it
# also builds the same programs hardened (the groups orvo-dev-app,
# orvo-dev-helper and orvo-dev-broker, in build/dev-hardened), makes the
# groups, installs signed copies set-group-ID with orvo-harden into
# /var/lib/orvo-dev/hardened, makes the store folder /var/lib/orvo/store,
# and runs that broker and app, so that both modes can be tried.
#
# The app asks polkit for the user's consent before a key is used; where no
# desktop shows polkit's dialog, run `pkttyagent --process $$` (or any
# polkit agent) in a terminal of your own. It says where to find the client
# and the lines to try.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target orvo-broker orvo-probe orvo-codesign orvo orvo-app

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
    echo "run-orvo: ORVO_DEV_TEAM_ID must be letters and digits, not \"$team_id\"" >&2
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
sign_copy "$build/tools/orvo/orvo" "$app_bundle_id.helper" "$signed/orvo"
sign_copy "$build/tools/orvo-app/orvo-app" "$app_bundle_id" "$signed/orvo-app"

# Runs the broker and the app from the folder $1 until Ctrl-C or either ends,
# then stops both.
serve_both() {
  local folder="$1"
  "$folder/orvo-broker" &
  local broker=$!
  "$folder/orvo-app" serve &
  local app=$!
  trap 'kill "$broker" "$app" 2>/dev/null; wait "$broker" "$app" 2>/dev/null; exit 0' INT TERM
  echo "run-orvo: the client is $folder/orvo; to have your shell find it:" >&2
  echo "  export PATH=\"$folder:\$PATH\"" >&2
  echo "run-orvo: then try, in another terminal (keep a polkit agent at hand, such as" \
    "pkttyagent --process \$\$ in a terminal of yours, for the password Orvo asks):" >&2
  echo "  orvo-app add shop/stripe                        # type the key; it is not shown" >&2
  echo "  orvo exec --env STRIPE_KEY=shop/stripe -- printenv STRIPE_KEY" >&2
  echo "  orvo connect claude-code" >&2
  echo "run-orvo: Ctrl-C stops the broker and the app" >&2
  wait -n "$broker" "$app" || true
  kill "$broker" "$app" 2>/dev/null || true
  wait "$broker" "$app" 2>/dev/null || true
}

cmake -DORVO_TEAM_ID="$team_id" -DORVO_APP_BUNDLE_ID="$app_bundle_id" \
  -DORVO_BROKER_PROGRAM="$signed/orvo-broker" -DOUTPUT_DIR="$build/packaging" \
  -P packaging/BrokerUnits.cmake

if [ "$(id -u)" != 0 ]; then
  echo "run-orvo: this is the unhardened development build: any program of $(id -un)" \
    "can debug it or preload a library into it (run as root to try the hardened install)" >&2
  serve_both "$signed"
  exit 0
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
cmake --build "$hardened_build" --target orvo-broker orvo-probe orvo orvo-app
mkdir -p "$hardened"
chown root:root "$hardened_parent" "$hardened"
chmod 0755 "$hardened_parent" "$hardened"
sign_copy "$hardened_build/tools/orvo-broker/orvo-broker" "$app_bundle_id.broker" \
  "$hardened/orvo-broker"
sign_copy "$hardened_build/tools/orvo-probe/orvo-probe" "$app_bundle_id" "$hardened/orvo-probe-app"
sign_copy "$hardened_build/tools/orvo-probe/orvo-probe" "$app_bundle_id.helper" \
  "$hardened/orvo-probe-helper"
sign_copy "$hardened_build/tools/orvo/orvo" "$app_bundle_id.helper" "$hardened/orvo"
sign_copy "$hardened_build/tools/orvo-app/orvo-app" "$app_bundle_id" "$hardened/orvo-app"
ORVO_CODESIGN="$codesign" "$hardened_build/packaging/orvo-harden" install \
  broker="$hardened/orvo-broker" app="$hardened/orvo-probe-app" helper="$hardened/orvo-probe-helper" \
  app="$hardened/orvo-app" helper="$hardened/orvo"
# The store folder, as the package makes it: only the app's group reaches
# the files inside, and the sticky bit keeps them from being renamed.
mkdir -p /var/lib/orvo/store
chown root:orvo-dev-app /var/lib/orvo/store
chmod 1770 /var/lib/orvo/store

echo "run-orvo: this is the hardened build, installed set-group-ID in $hardened;" \
  "try its probes there (the unhardened ones are in $signed)" >&2
serve_both "$hardened"
