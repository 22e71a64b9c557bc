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
# The app asks polkit for the user's consent before a key is used. As root,
# or through sudo, the script installs polkit's action file for the
# development identity into /usr/share/polkit-1/actions and, where no
# polkitd answers on the system bus, starts the system bus and polkitd for
# the run. Where no desktop shows polkit's dialog, run pkttyagent (or any
# polkit agent) in a terminal of your own, registered for the command's
# process. It says where to find the client and the lines to try.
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

# Consent: the app asks polkitd on the system bus, which must know this
# identity's actions (the action file the package installs). As root, or
# through sudo, the file goes where polkitd reads it and, where no polkitd
# answers (a machine without a desktop), the system bus and polkitd are
# started for this run and stopped with it.
as_root=()
[ "$(id -u)" = 0 ] || as_root=(sudo)
started=()  # the daemons this run started for consent, last first when stopped
polkit_answers() {
  busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    NameHasOwner s org.freedesktop.PolicyKit1 2>/dev/null | grep -qx 'b true'
}
wait_for() {
  local tries=100
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
set_up_consent() {
  local policy="$build/packaging/$app_bundle_id.policy"
  local actions=/usr/share/polkit-1/actions
  if [ "$(id -u)" != 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "run-orvo: without root or sudo, polkit's action file cannot be installed in $actions;" \
      "every consent will be declined unless it is there" >&2
    return 0
  fi
  if ! cmp -s "$policy" "$actions/$app_bundle_id.policy"; then
    "${as_root[@]}" install -D -m 0644 "$policy" "$actions/$app_bundle_id.policy"
    echo "run-orvo: installed polkit's action file for $app_bundle_id into $actions" >&2
  fi
  polkit_answers && return 0
  if ! busctl --system status >/dev/null 2>&1; then
    "${as_root[@]}" mkdir -p /run/dbus
    "${as_root[@]}" rm -f /run/dbus/system_bus_socket
    "${as_root[@]}" dbus-daemon --system --nofork --nopidfile &
    started=("$!" "${started[@]}")
    wait_for busctl --system status >/dev/null 2>&1 ||
      { echo "run-orvo: the system bus did not start" >&2; exit 1; }
  fi
  "${as_root[@]}" /usr/lib/polkit-1/polkitd --no-debug &
  started=("$!" "${started[@]}")
  wait_for polkit_answers || { echo "run-orvo: polkitd did not start" >&2; exit 1; }
  echo "run-orvo: no polkitd answered on the system bus, so this run started one" \
    "(and the system bus where none ran); Ctrl-C stops them too" >&2
}
stop_consent() {
  local pid
  for pid in "${started[@]}"; do
    "${as_root[@]}" kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
}

# Waits for the daemon $2 (named $1); sets `status` to how it ended, and
# says so unless it was stopped (status 0, or ended by SIGHUP, SIGINT or SIGTERM).
status=0
wait_for_daemon() {
  status=0
  wait "$2" 2>/dev/null || status=$?
  case "$status" in
    0 | 129 | 130 | 143) return 0 ;;
  esac
  echo "run-orvo: $1 ended with status $status" >&2
  return 1
}

# Stops the broker $1 and the app $2, then the daemons started for consent
# (a second Ctrl-C, or the terminal closing, does not cut it short),
# and exits: 0 when both ended as stopped, else 1.
stop_all() {
  trap '' INT TERM HUP
  kill "$1" "$2" 2>/dev/null || true
  local clean=0
  wait_for_daemon orvo-broker "$1" || clean=1
  wait_for_daemon orvo-app "$2" || clean=1
  stop_consent
  [ "$clean" = 0 ] && echo "run-orvo: the broker and the app have stopped" >&2
  exit "$clean"
}

# Runs the broker and the app from the folder $1 until Ctrl-C or either ends,
# then stops both.
serve_both() {
  local folder="$1"
  "$folder/orvo-broker" &
  local broker=$!
  "$folder/orvo-app" serve &
  local app=$!
  trap 'stop_all "$broker" "$app"' INT TERM HUP
  echo "run-orvo: the client is $folder/orvo; to have your shell find it:" >&2
  echo "  export PATH=\"$folder:\$PATH\"" >&2
  echo "run-orvo: then try, in another terminal:" >&2
  echo "  orvo-app add shop/stripe                        # type the key; it is not shown" >&2
  echo "  orvo exec --env STRIPE_KEY=shop/stripe -- printenv STRIPE_KEY" >&2
  echo "  orvo connect claude-code" >&2
  if [ "$(id -u)" = 0 ]; then
    echo "run-orvo: polkitd allows root every consent without asking (a user is asked for" \
      "the password)" >&2
  else
    echo "run-orvo: each use or change of a key asks for $(id -un)'s password through polkit:" \
      "the desktop's dialog, or, without a desktop, pkttyagent in a terminal of your own" \
      "registered for the command's process (the README shows how)" >&2
  fi
  echo "run-orvo: Ctrl-C stops the broker and the app" >&2
  wait -n "$broker" "$app" || true
  # One of them ended by itself: say which, and stop the other.
  trap '' INT TERM HUP
  local ended=orvo-app
  kill -0 "$broker" 2>/dev/null || ended=orvo-broker
  echo "run-orvo: $ended ended by itself; stopping the other" >&2
  kill "$broker" "$app" 2>/dev/null || true
  wait "$broker" "$app" 2>/dev/null || true
  stop_consent
  exit 1
}

cmake -DORVO_TEAM_ID="$team_id" -DORVO_APP_BUNDLE_ID="$app_bundle_id" \
  -DORVO_BROKER_PROGRAM="$signed/orvo-broker" -DOUTPUT_DIR="$build/packaging" \
  -P packaging/BrokerUnits.cmake

if [ "$(id -u)" != 0 ]; then
  echo "run-orvo: this is the unhardened development build: any program of $(id -un)" \
    "can debug it or preload a library into it (run as root to try the hardened install)" >&2
  set_up_consent
  serve_both "$signed"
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
set_up_consent
serve_both "$hardened"
