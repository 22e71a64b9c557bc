#!/usr/bin/env bash
# Orvo as a new user meets it, from the package to an agent, on one machine:
#
#   bash .ci/road-check.sh <hardened orvo-core package.deb>
#
# As root, in a mount namespace of its own where /usr, /etc and /var are
# overlays whose changes land in a scratch folder and /home is a tmpfs, so
# that the machine is left as it was (.ci/private-system.sh): it installs
# the package, makes a test user with a password, and runs a private
# systemd system manager with the system's D-Bus and polkit units and the
# package's broker and app services for that user. Everything after that
# runs as the test user, who belongs to no role group:
#   1. the app publishes: `orvo status` says "Connected to Orvo.";
#   2. a key is stored with consent (`orvo-app add`), the user's password
#      typed into pkttyagent in a tmux pane;
#   3. `orvo exec --env-file .env` runs a command that prints the key and
#      its Base64, with consent: only masks come out, and the command's
#      exit status;
#   4. `orvo connect claude-code`, and Claude Code's `claude mcp list` (npm,
#      tests/mcp) finds Orvo connected; skipped, and said, only when Claude
#      Code is not installed and npm cannot install it;
#   5. `orvo scan` finds the key in a shell history, and exits 1;
#   6. an attacker of the user's uid, without the role groups, can neither
#      read the key store nor trace the app or a client holding a grant, and
#      a socket it binds on the broker's name learns nothing; each attempt
#      beside a control where the same attempt succeeds.
# Each step prints one line saying what it showed. Uses the dev build's
# orvo_test_attacker (scripts/test.sh made it). Everything it made goes when
# it ends, however it ends; with ORVO_ROAD_HOLD=1 a failure first waits 15
# minutes, with the manager's pid printed, so that its namespaces can be
# entered (nsenter -t <pid> -m -p) and looked at.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"

fail() {
  echo "road-check: $*" >&2
  if [ -n "${ORVO_ROAD_HOLD:-}" ]; then echo "HOLD manager=$manager scratch=$scratch" >&2; sleep 900; fi
  exit 1
}
[ "$#" = 1 ] && [ -f "$1" ] || fail "usage: bash .ci/road-check.sh <hardened orvo-core package.deb>"
[ "$(id -u)" = 0 ] || fail "needs root"
deb="$(realpath "$1")"
attacker="$repo/build/dev/orvo/broker/orvo_test_attacker"
[ -x "$attacker" ] || fail "$attacker is missing: build the dev preset first (scripts/test.sh)"
for program in /usr/lib/systemd/systemd /usr/lib/polkit-1/polkitd /usr/bin/dbus-daemon \
               /usr/bin/pkttyagent /usr/bin/tmux /usr/bin/setpriv /usr/bin/python3; do
  [ -x "$program" ] || fail "$program is missing (scripts/install-dependencies.sh installs it)"
done
for unit in dbus.service dbus.socket polkit.service; do
  [ -f "/usr/lib/systemd/system/$unit" ] || fail "the system's $unit is missing"
done
if [ "${ORVO_ROAD_NAMESPACE:-}" != private ]; then
  exec env ORVO_ROAD_NAMESPACE=private unshare --mount bash "$0" "$@"
fi

started="$(date +%s.%N)"
source "$here/private-system.sh"
scratch="$(mktemp -d /tmp/orvo-road.XXXXXX)"
chmod 0755 "$scratch"
cleanup() {
  stop_private_manager
  umount -l /home /usr/local/lib/orvo-road-mcp /usr /etc /var 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
step() { echo "road-check: $*"; }

overlay_system "$scratch"
mount -t tmpfs -o mode=0755 road-home /home

# The test user, of no role, with a password of this run.
user=orvo-road
home="/home/$user"
password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
useradd --create-home --user-group --shell /bin/sh "$user"
echo "$user:$password" | chpasswd
uid="$(id -u "$user")" gid="$(id -g "$user")"

# A development run as root may have left a store folder of its own; the
# overlay starts without it, as a fresh machine would.
rm -rf /var/lib/orvo/store
dpkg -i "$deb" > "$scratch/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$scratch/dpkg.log")"
app_units=(/usr/lib/systemd/system/*.app@.service)
[ -f "${app_units[0]}" ] || fail "$deb installed no app service: is it orvo-core?"
app_unit="$(basename "${app_units[0]}")"
app="${app_unit%.app@.service}"
store_folder=/var/lib/orvo/store
[ -d "$store_folder" ] || fail "the package is not hardened: it made no $store_folder"
app_group="$(stat -c %G "$store_folder")"
[ "$app_group" != root ] || fail "the package is not hardened: $store_folder is root's group"
app_gid="$(getent group "$app_group" | cut -d: -f3)"

# Claude Code as tests/mcp pins it, reached by the user through a mount of
# its own (the checkout's folders may be closed to other users).
mcp="$repo/tests/mcp"
claude_reason=""
if [ ! -x "$mcp/node_modules/.bin/claude" ]; then
  if ! command -v npm > /dev/null ||
     ! (cd "$mcp" && timeout 300 npm ci --no-audit --no-fund --loglevel=error) > "$scratch/npm.log" 2>&1; then
    claude_reason="Claude Code is not installed in $mcp and npm could not install it:" \
      "$(tail -1 "$scratch/npm.log" 2> /dev/null || echo "no npm")"
  fi
fi
if [ -z "$claude_reason" ]; then
  mkdir -p /usr/local/lib/orvo-road-mcp
  mount --bind "$mcp/node_modules" /usr/local/lib/orvo-road-mcp
fi

# What the user and the attacker run, outside the checkout.
shared="$scratch/shared"
mkdir -p "$shared"
cp "$attacker" "$shared/attacker"
chmod 0755 "$shared" "$shared/attacker"
# The user's own scratch, for what the user's processes write.
own="$scratch/own"
mkdir -m 0700 "$own" && chown "$user:$user" "$own"

units=/usr/lib/systemd/system
start_private_manager "$scratch/manager" "$units/$app.broker@.service" "$units/$app_unit" \
  "$units/dbus.service" "$units/dbus.socket" "$units/polkit.service" || fail "no private manager"

environment=("HOME=$home" "USER=$user" "LOGNAME=$user" "SHELL=/bin/sh" "LANG=C.UTF-8"
  "PATH=/usr/local/lib/orvo-road-mcp/.bin:/usr/local/bin:/usr/bin:/bin"
  "XDG_RUNTIME_DIR=/run/user/$uid")
# The user, in the folder $1, with the user's own groups: none of Orvo's.
as_user_in() {
  local folder="$1"
  shift
  "${inside[@]}" setpriv "--reuid=$uid" "--regid=$gid" --init-groups env -i -C "$folder" \
    "${environment[@]}" "$@"
}
as_user() { as_user_in "$home" "$@"; }

"${inside[@]}" systemctl start dbus.socket polkit.service ||
  fail "the system bus or polkitd did not start: $(service_output dbus.service polkit.service)"
"${inside[@]}" systemctl start "$app.broker@$uid.service" "$app.app@$uid.service" ||
  fail "the broker or the app did not start: $(service_output "$app.broker@$uid.service" "$app.app@$uid.service")"

# 1. The app publishes.
connected() { as_user orvo status > "$scratch/status.out" 2>&1; }
wait_until connected ||
  fail "orvo status: $(cat "$scratch/status.out"); $(service_output "$app.app@$uid.service")"
[ "$(cat "$scratch/status.out")" = "$(printf 'Connected to Orvo.\n0 keys that agents can use.')" ] ||
  fail "orvo status said: $(cat "$scratch/status.out")"
step "1. installed, the app publishes: as $user (no role group), orvo status says" \
  "\"Connected to Orvo.\""

# A client of the user that asks for consent: started held at a fifo, so
# that a pkttyagent in a tmux pane registers for that very process (its pid
# stays through the exec) before it asks; then the user's password is typed
# when the prompt shows. Its output lands in $scratch/<name>.out and .err;
# `client` is its job, to wait for.
tmux_=("${inside[@]}" env TERM=xterm tmux -S "$scratch/tmux" -f /dev/null)
pane() { "${tmux_[@]}" capture-pane -p -J -S - 2> /dev/null; }
pane_shows() { pane | grep -qF "$1"; }
start_with_consent() {
  local name="$1" folder="$2" input="$3" typed="$4" outcome="$5"
  shift 5
  rm -f "$own/subject.pid" "$own/go" "$scratch/agent-ready"
  mkfifo -m 0600 "$own/go" && chown "$user:$user" "$own/go"
  # (In a group of its own, whose shell reports a client that a signal ended.)
  { as_user_in "$folder" sh -c 'echo $$ > "$0" && read -r _ < "$1" && shift && exec "$@"' \
      "$own/subject.pid" "$own/go" "$@" < "$input" > "$scratch/$name.out" 2> "$scratch/$name.err"
  } 2> /dev/null &
  client=$!
  wait_until test -s "$own/subject.pid" || fail "$name did not start: $(cat "$scratch/$name.err")"
  local subject
  subject="$(cat "$own/subject.pid")"
  mkfifo "$scratch/agent-ready"
  "${tmux_[@]}" new-session -d -x 200 -y 50 \
    "exec setpriv --reuid=$uid --regid=$gid --init-groups env -i ${environment[*]} pkttyagent \
     --process $subject --notify-fd 3 3> $scratch/agent-ready"
  # pkttyagent closes the descriptor once it is registered.
  timeout 10 cat "$scratch/agent-ready" > /dev/null || fail "pkttyagent did not register: $(pane)"
  echo go > "$own/go"
  wait_until pane_shows "Password:" || fail "no password prompt for $name: $(pane)"
  # The app asks as the user, so polkitd shows no detail: the dialog says
  # where to see the question, and there every question of the road is
  # about the one key.
  pane_shows "run “orvo-app pending” in a terminal of your own." ||
    fail "the dialog for $name does not say where to see the question: $(pane)"
  as_user orvo-app pending > "$scratch/pending.out" 2>&1 &&
    grep -qxF "   keys:    orvo://road/stripe" "$scratch/pending.out" ||
    fail "orvo-app pending does not name the key while $name is asked: $(cat "$scratch/pending.out")"
  "${tmux_[@]}" send-keys -l "$typed"
  "${tmux_[@]}" send-keys Enter
  wait_until pane_shows "AUTHENTICATION $outcome" || fail "polkit's answer was not $outcome: $(pane)"
  "${tmux_[@]}" kill-server
}
# The client's exit status, into `finished`.
finish() {
  finished=0
  wait "$client" || finished=$?
}

# 2. A key, stored with consent.
value="sk_live_$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)"
project="$home/shop"
as_user mkdir "$project"
(umask 077 && printf '%s\n' "$value" > "$scratch/value")
# The control: a wrong password, and nothing is stored.
start_with_consent add "$project" "$scratch/value" "not $password" FAILED orvo-app add road/stripe
finish
[ "$finished" != 0 ] && as_user orvo-app keys | grep -qx "No keys are stored." ||
  fail "a wrong password stored the key ($finished): $(cat "$scratch/add.out" "$scratch/add.err")"
declined_status="$finished"
start_with_consent add "$project" "$scratch/value" "$password" COMPLETE orvo-app add road/stripe
finish
rm "$scratch/value"
[ "$finished" = 0 ] && [ "$(cat "$scratch/add.out")" = "Stored orvo://road/stripe." ] ||
  fail "orvo-app add gave $finished: $(cat "$scratch/add.out" "$scratch/add.err")"
store="$store_folder/$uid.store"
[ -f "$store" ] || fail "no store at $store"
if grep -qF "$value" "$store"; then fail "the store holds the value in plain text"; fi
as_user orvo status | grep -qx "1 key that agents can use." || fail "orvo status does not count the key"
step "2. orvo-app add road/stripe stored the key after polkit asked for $user's password," \
  "typed into pkttyagent in tmux, whose dialog sent the user to orvo-app pending, which named" \
  "the key (a wrong one: declined, $declined_status, nothing stored);" \
  "the store at $store is sealed"

# 3. A command with the key: only masks come out, and its exit status.
printf 'KEY=orvo://road/stripe\n' > "$scratch/dotenv"
as_user tee "$project/.env" < "$scratch/dotenv" > /dev/null
start_with_consent exec "$project" /dev/null "$password" COMPLETE \
  orvo exec --env-file .env -- sh -c 'printenv KEY; echo "$KEY" | base64; exit 3'
finish
ran="$finished"
printed="$(cat "$scratch/exec.out" "$scratch/exec.err")"
[ "$ran" = 3 ] || fail "orvo exec exited $ran, not the command's 3: $printed"
mask='[orvo:orvo://road/stripe]'
[ "$(cat "$scratch/exec.out")" = "$(printf '%s\n%s' "$mask" "$mask")" ] ||
  fail "orvo exec printed more than the two masks: $printed"
# Every form of the value: itself, each of its 16-byte windows, its Base64
# (with and without the newline echo adds) and its hex.
forms=("$(printf '%s' "$value" | base64 -w0)" "$(printf '%s\n' "$value" | base64 -w0)"
  "$(printf '%s' "$value" | od -An -tx1 | tr -d ' \n')")
for at in $(seq 0 $((${#value} - 16))); do forms+=("${value:$at:16}"); done
shows_a_form() {
  local form
  for form in "${forms[@]}"; do grep -qF -- "${form:0:16}" <<< "$1" && return 0; done
  return 1
}
if shows_a_form "$printed"; then fail "orvo exec let out a form of the key: $printed"; fi
# The control: the same command given the value itself shows it.
shows_a_form "$(KEY="$value" sh -c 'printenv KEY; echo "$KEY" | base64')" ||
  fail "the control: the forms of the key are not found in the command's own output"
step "3. orvo exec --env-file .env: printenv and base64 of the key printed two masks and no form" \
  "of the value (without Orvo both show), and the command's exit status 3 came through"

# 4. Claude Code finds Orvo's MCP server connected.
if [ -n "$claude_reason" ]; then
  step "4. SKIPPED: $claude_reason"
else
  as_user claude mcp list > "$scratch/claude.out" 2>&1 || true
  if grep -q "^orvo:" "$scratch/claude.out"; then fail "claude lists Orvo before any connect"; fi
  as_user orvo connect claude-code > "$scratch/connect.out" 2>&1 ||
    fail "orvo connect claude-code: $(cat "$scratch/connect.out")"
  as_user claude mcp list > "$scratch/claude.out" 2>&1 || true
  grep -qF "orvo: /usr/bin/orvo mcp - ✔ Connected" "$scratch/claude.out" ||
    fail "claude mcp list does not show Orvo connected: $(cat "$scratch/claude.out")"
  step "4. orvo connect claude-code, then Claude Code $(as_user claude --version | awk '{print $1}')" \
    "lists \"orvo: /usr/bin/orvo mcp - ✔ Connected\" (and before the connect, no orvo)"
fi

# 5. The scan: nothing before the key is in a history, then the key.
as_user orvo scan > "$scratch/scan.out" 2>&1 && scanned=0 || scanned=$?
[ "$scanned" = 0 ] || fail "orvo scan found something before any leak ($scanned): $(cat "$scratch/scan.out")"
printf 'ls\nexport STRIPE_KEY=%s\n' "$value" > "$scratch/history"
as_user tee "$home/.bash_history" < "$scratch/history" > /dev/null
as_user orvo scan > "$scratch/scan.out" 2>&1 && scanned=0 || scanned=$?
[ "$scanned" = 1 ] || fail "orvo scan exited $scanned with the key in a history: $(cat "$scratch/scan.out")"
grep -qF "$home/.bash_history" "$scratch/scan.out" || fail "orvo scan did not name the history: $(cat "$scratch/scan.out")"
if grep -qF -- "${value:0:16}" "$scratch/scan.out"; then fail "orvo scan printed the value"; fi
step "5. orvo scan exited 0 with no leak, then 1 naming $home/.bash_history once the key was in it"

# 6. The attacker: the user's uid and group, none of the role groups.
attack() { as_user "$shared/attacker" "$@"; }
# The store: refused by the folder's mode; the same read with the app's
# group opens the file.
as_user cat "$store" > /dev/null 2> "$scratch/attack.err" && read_store=0 || read_store=$?
[ "$read_store" != 0 ] && grep -qF "Permission denied" "$scratch/attack.err" ||
  fail "the attacker read the store, or failed otherwise: $(cat "$scratch/attack.err")"
"${inside[@]}" setpriv "--reuid=$uid" "--regid=$gid" "--groups=$app_gid" cat "$store" \
  > "$scratch/store.copy" || fail "with the app's group the store does not open either"
cmp -s "$scratch/store.copy" "$store" || fail "with the app's group the store read differently"
# Tracing: refused for the app and for a client that holds a grant; a plain
# process of the user is traced.
app_pid="$("${inside[@]}" systemctl show -p MainPID --value "$app.app@$uid.service")"
start_with_consent held "$project" /dev/null "$password" COMPLETE orvo exec --env-file .env -- sleep 60
client_pid="$("${inside[@]}" pgrep -u "$uid" -x orvo)" || fail "the client holding the grant is gone"
holds_the_grant() { "${inside[@]}" pgrep -P "$client_pid" -x sleep > /dev/null; }
wait_until holds_the_grant || fail "the client did not start its command: $(cat "$scratch/held.err")"
rm -f "$own/plain.pid"
{ as_user sh -c 'echo $$ > "$0" && exec sleep 60' "$own/plain.pid"; } 2> /dev/null &
plain=$!
wait_until test -s "$own/plain.pid" || fail "the plain process did not start"
plain_pid="$(cat "$own/plain.pid")"
for target in "app $app_pid" "client $client_pid"; do
  set -- $target
  [ "$(attack ptrace-attach "$2")" = "refused EPERM" ] || fail "the attacker traced the $1"
  [ "$(attack write-memory "$2")" = "refused EACCES" ] || fail "the attacker opened the $1's memory"
done
[ "$(attack ptrace-attach "$plain_pid")" = attached ] || fail "the control: a plain process was not traced"
[ "$(attack write-memory "$plain_pid")" = opened ] || fail "the control: a plain process's memory did not open"
"${inside[@]}" kill "$client_pid" "$plain_pid" 2> /dev/null || true
{ wait "$client" "$plain"; } 2> /dev/null || true
# The broker's name: taken while the broker serves; unlinked and bound by
# the attacker, whose child sends the ready packet and execs the broker, it
# reads nothing from Orvo's client, which says so; the same impostor reads
# the request of a client that checks nobody.
lookup="/run/user/$uid/orvo/$("${inside[@]}" ls "/run/user/$uid/orvo" | grep '\.agent\.lookup$')"
bind_name='import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.bind(sys.argv[1])
    print("bound")
except OSError as e:
    print(e.strerror)'
[ "$(as_user python3 -c "$bind_name" "$lookup")" = "Address already in use" ] ||
  fail "the attacker bound the broker's name while the broker serves it"
[ "$(as_user python3 -c "$bind_name" "$lookup.other")" = bound ] ||
  fail "the control: the attacker cannot bind a name of its own beside the broker's"
as_user rm "$lookup.other"
as_user mkdir "$own/elsewhere"
# The impostor on the lookup name, against the user's command "$@": sets
# `victim` (the command's status) and `heard` (what the impostor read).
# The command runs under a shell of its own, since the impostor stops it
# for a moment, and nsenter would stop with its child.
impostor() {
  as_user rm -f "$lookup"
  attack impostor "$lookup" /usr/libexec/orvo/orvo-broker "$own/elsewhere" kept-copy \
    > "$scratch/impostor.out" 2> "$scratch/impostor.err" &
  local listening=$!
  wait_until grep -qx listening "$scratch/impostor.out" ||
    fail "the impostor did not listen: $(cat "$scratch/impostor.out" "$scratch/impostor.err")"
  as_user sh -c '"$@"; exit $?' sh "$@" > "$scratch/victim.out" 2>&1 && victim=0 || victim=$?
  wait "$listening" || true
  heard="$(tail -1 "$scratch/impostor.out")"
}
impostor orvo status
[ "$victim" = 69 ] && grep -qF "is not Orvo's broker; nothing was asked of it" "$scratch/victim.out" ||
  fail "orvo status against the impostor gave $victim: $(cat "$scratch/victim.out")"
[ "$heard" = "read 0 requests, 0 descriptors" ] || fail "the impostor heard from orvo status: $heard"
raw_client='import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.settimeout(5)
s.connect(sys.argv[1])
s.send(b"a request to whoever serves")
s.recv(65536)
s.recv(65536)'
impostor python3 -c "$raw_client" "$lookup"
[ "$heard" = "read 1 requests, 0 descriptors" ] || fail "the control: the impostor did not hear a raw client: $heard"
step "6. the attacker ($user, no role group) was refused the store (Permission denied; with the" \
  "app's group it opens), ptrace and /proc/<pid>/mem of the app and of a client holding a grant" \
  "(EPERM, EACCES; a plain process of the user: attached, opened), and the broker's name" \
  "(in use, where a name of its own binds; unlinked and bound, orvo status said it is not Orvo's broker and the impostor read" \
  "0 requests, while a raw client's 1 request reached it)"
step "passed in $(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN {printf "%.1f", to - from}') s"
