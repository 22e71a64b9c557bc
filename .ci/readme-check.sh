#!/usr/bin/env bash
# The README's set-up, run as a newcomer runs it: its two commands and the
# three lines the run command prints, taken from README.md itself (the code
# blocks after the comments "<!-- readme-check: ... -->"), so that the
# README cannot drift from what works.
#
#   .ci/readme-check.sh test   the README's test command, in this checkout
#   .ci/readme-check.sh run    the README's run command, as root in this
#                              checkout and then as a new user with sudo in
#                              a fresh clone; each time the three lines it
#                              prints, typed as written, then Ctrl-C
#
# "run" needs root. The consent each line asks is given as a person gives
# it without a desktop: pkttyagent, registered for the line's process, in
# a terminal (tmux) where the test user's password is typed (polkitd asks
# root nothing: uid 0 is authorised for every action). Everything runs in a mount namespace of
# its own in which the system bus's folder, polkit's actions and rules, the
# hardened store folder and sudo's rules are private folders, so that the
# system bus and polkitd the run command starts, the action file it
# installs and the key the lines store are gone afterwards. What the run
# command as root keeps (the groups orvo-dev-*, /var/lib/orvo-dev) the
# README says; the test user is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout="$PWD"

user=orvo-readme-check
password="readme-check-$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
key_value="sk_test_readme_$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
# How long the run command may take to build before it prints its lines.
build_wait=2400

fail() {
  echo "readme-check: $*" >&2
  exit 1
}

# Waits until the file $1 holds something, for at most $2 tenths of a second;
# fails with the words $3 after that.
wait_for_file() {
  local tenths=0
  until [ -s "$1" ]; do
    tenths=$((tenths + 1))
    [ "$tenths" -lt "$2" ] || fail "$3"
    sleep 0.1
  done
}

# The lines of the README's code block after the comment "<!-- readme-check: $1".
readme_block() {
  awk -v marker="<!-- readme-check: $1" '
    index($0, marker) == 1 { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }
  ' "$checkout/README.md"
}

# The command of a line, without its comment and with single spaces.
command_of() {
  sed -e 's/[[:space:]]#.*//' -e 's/[[:space:]][[:space:]]*/ /g' -e 's/^ //' -e 's/ $//' <<<"$1"
}

two_commands() {
  mapfile -t commands < <(readme_block "the two commands")
  [ "${#commands[@]}" = 2 ] ||
    fail "README.md: the block of the two commands has ${#commands[@]} lines, not 2"
  test_command="${commands[0]}"
  run_command="${commands[1]}"
}

case "${1:-}" in
  test)
    two_commands
    echo "readme-check: the README's test command: $test_command" >&2
    exec bash -c "$test_command"
    ;;
  run)
    [ "$(id -u)" = 0 ] || fail "the run check needs root, as CI runs it"
    # The user with sudo needs sudo.
    if ! command -v sudo >/dev/null 2>&1; then
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo
    fi
    exec unshare --mount --propagation private bash "$0" in-namespace
    ;;
  in-namespace) ;;
  *)
    echo "usage: .ci/readme-check.sh test | run" >&2
    exit 64
    ;;
esac

two_commands
mapfile -t three_lines < <(readme_block "the three lines")
[ "${#three_lines[@]}" = 3 ] ||
  fail "README.md: the block of the three lines has ${#three_lines[@]} lines, not 3"

work="$(mktemp -d /tmp/orvo-readme-check.XXXXXX)"
chmod 0755 "$work"
tmux_socket="$work/tmux"
tmux_() { tmux -S "$tmux_socket" -f /dev/null "$@"; }
cleanup() {
  # A run command still running is stopped as a person stops it.
  local window
  for window in $(tmux_ list-windows -t readme -F '#{window_name}' 2>/dev/null | grep '^run-'); do
    tmux_ send-keys -t "readme:$window" C-c 2>/dev/null || true
    local waited=0
    while [ "$(tmux_ display -p -t "readme:$window" '#{pane_dead}' 2>/dev/null)" = 0 ] &&
      [ "$waited" -lt 200 ]; do
      waited=$((waited + 1))
      sleep 0.1
    done
  done
  tmux_ kill-server 2>/dev/null || true
  if id "$user" >/dev/null 2>&1; then
    local left
    left=$(pgrep -u "$user" | tr '\n' ' ' || true)
    [ -z "$left" ] || kill $left 2>/dev/null || true
    userdel -r "$user" 2>/dev/null || userdel "$user" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The private folders of this namespace: polkit's rules are none, so that
# the actions' own defaults decide, as on a machine without extra rules.
private_folder() {  # $1: the folder to hide; $2: what it starts with (a folder to copy, or none)
  local copy
  copy="$work/private$(echo "$1" | tr / _)"
  mkdir -p "$copy" "$1"
  [ -z "${2:-}" ] || cp -a "$2/." "$copy/"
  mount --bind "$copy" "$1"
}
mkdir -p /run/dbus
mount -t tmpfs readme-check /run/dbus
private_folder /usr/share/polkit-1/actions /usr/share/polkit-1/actions
private_folder /etc/polkit-1/rules.d
private_folder /usr/share/polkit-1/rules.d
private_folder /var/lib/orvo/store
private_folder /etc/sudoers.d /etc/sudoers.d

# The test user: a password to type, sudo without one (as a developer's
# machine has it, once sudo has asked), and a home of its own.
userdel -r "$user" >/dev/null 2>&1 || true
useradd --create-home --home-dir "$work/home" --shell /bin/bash --user-group "$user"
chpasswd <<<"$user:$password"
echo "$user ALL=(ALL) NOPASSWD: ALL" > /etc/sudoers.d/readme-check
chmod 0440 /etc/sudoers.d/readme-check

tmux_ new-session -d -s readme -x 200 -y 50 -n idle "sleep 100000"
tmux_ set-option -g remain-on-exit on
tmux_ set-option -g history-limit 10000

screen() { tmux_ capture-pane -p -J -S - -t "readme:$1" 2>/dev/null || true; }
wait_for_screen() {  # $1 window, $2 text, $3 seconds
  local deadline=$((SECONDS + $3))
  until screen "$1" | grep -qF -- "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
type_line() {
  tmux_ send-keys -t "readme:$1" -l "$2"
  tmux_ send-keys -t "readme:$1" Enter
}
# The processes whose program is $1.
processes_of() {
  local exe pid
  for exe in /proc/[0-9]*/exe; do
    pid="${exe#/proc/}"
    pid="${pid%/exe}"
    [ "$(readlink "$exe" 2>/dev/null)" = "$1" ] && echo "$pid"
  done
  return 0
}

# One road: $1 names it, $2 is the command prefix that runs as its user
# ("" for root), $3 the checkout it runs in, $4 the home it tries the lines in.
road() {
  local name="$1" as="$2" folder="$3" home="$4"
  local log="$home/run-command.log" status_file="$home/run-command.status"
  echo "readme-check: $name: $run_command" >&2
  local started=$SECONDS
  # Each command is run from a file of its own, as its line is written.
  printf '%s\n' "$run_command" > "$home/run-command.sh"
  tmux_ new-window -d -t readme -n "run-$name" \
    "$as bash -c 'cd $folder && eval \"\$(cat $home/run-command.sh)\" > $log 2>&1; echo \$? > $status_file'"
  local deadline=$((SECONDS + build_wait))
  until grep -q "Ctrl-C stops" "$log" 2>/dev/null; do
    if [ -s "$status_file" ] || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$log" >&2 || true
      fail "$name: the run command did not print its lines"
    fi
    sleep 1
  done
  echo "readme-check: $name: the run command was ready after $((SECONDS - started)) s" >&2
  sed 's/^/  | /' "$log" | grep -v '^  | \[[0-9]*/[0-9]*\]' >&2 || true

  # It prints the README's three lines, and a PATH line to find them.
  local printed line
  printed="$(sed -n '/then try/,/Ctrl-C stops/p' "$log")"
  for line in "${three_lines[@]}"; do
    local want
    want="$(command_of "$line")"
    grep -q . <<<"$want" || fail "README.md: an empty line among the three"
    while IFS= read -r p; do [ "$(command_of "$p")" = "$want" ] && continue 2; done <<<"$printed"
    fail "$name: the run command does not print the README's line: $want"
  done
  local path_line
  path_line="$(grep -m1 '^  export PATH=' "$log" | sed 's/^ *//')"
  [ -n "$path_line" ] || fail "$name: the run command printed no PATH line"

  # The three lines, each from a shell of its own that waits until a
  # pkttyagent is registered for it, then becomes the line's command.
  local tryhome="$home/try"
  $as mkdir -p "$tryhome"
  local n=0
  for line in "${three_lines[@]}"; do
    n=$((n + 1))
    local window="line-$name-$n" pidfile="$tryhome/line-$n.pid" fifo="$tryhome/agent-$n.ready"
    local statusfile="$home/line-$n.status"
    $as mkfifo "$fifo"
    printf '%s\n' "$line" > "$tryhome/line-$n.sh"
    tmux_ new-window -d -t readme -n "$window" \
      "$as env HOME=$tryhome bash -c '$path_line; cd; echo \$\$ > $pidfile; read _; eval \"exec \$(cat $tryhome/line-$n.sh)\"'; echo \$? > $statusfile"
    wait_for_file "$pidfile" 100 "$name: the shell of line $n did not start"
    tmux_ new-window -d -t readme -n "agent-$name-$n" \
      "$as bash -c 'exec pkttyagent --process $(cat "$pidfile") --notify-fd 3 3>$fifo'"
    timeout 10 cat "$fifo" >/dev/null || fail "$name: pkttyagent did not register: $(screen "agent-$name-$n")"
    type_line "$window" ""
    if [[ "$line" == "orvo-app add "* ]]; then
      wait_for_screen "$window" "Value (not shown):" 30 ||
        fail "$name: line $n asked for no value: $(screen "$window")"
      type_line "$window" "$key_value"
    fi
    # Consent, where the line asks it: the test user's password.
    local line_status="" deadline=$((SECONDS + 60)) typed=""
    until [ -s "$statusfile" ]; do
      [ "$SECONDS" -lt "$deadline" ] || fail "$name: line $n did not end: $(screen "$window")"
      if [ -z "$typed" ] && screen "agent-$name-$n" | grep -q "Password:"; then
        type_line "agent-$name-$n" "$password"
        typed=yes
      fi
      sleep 0.2
    done
    line_status="$(cat "$statusfile")"
    # Its terminal shows all it printed once tmux has read the pane to its
    # end, which may come a moment after the command has ended.
    waited=0
    while [ "$(tmux_ display -p -t "readme:$window" '#{pane_dead}')" != 1 ] && [ "$waited" -lt 50 ]; do
      waited=$((waited + 1))
      sleep 0.1
    done
    sleep 0.5
    local shown
    shown="$(screen "$window" | grep -v '^Pane is dead')"
    echo "readme-check: $name: \$ $line" >&2
    sed -e '/^$/d' -e 's/^/  | /' <<<"$shown" >&2
    if [ -n "$typed" ]; then
      echo "readme-check: $name: pkttyagent asked, and the password was typed:" >&2
      screen "agent-$name-$n" | grep -v '^Pane is dead' | sed -e '/^$/d' -e 's/^/  | /' >&2
    fi
    [ "$line_status" = 0 ] || fail "$name: line $n exited with $line_status"
    # A user's use or change of a key asks for the password; root's is
    # granted by polkitd without a question (uid 0 is authorised for all).
    if [ -n "$as" ] && [ "$n" -le 2 ] && [ -z "$typed" ]; then
      fail "$name: line $n was allowed without the password being asked"
    fi
    if grep -qF "$key_value" <<<"$shown"; then fail "$name: line $n showed the key's value"; fi
    tmux_ kill-window -t "readme:agent-$name-$n" 2>/dev/null || true
  done
  # What the lines say they do, done.
  grep -qF "[orvo:orvo://shop/stripe]" <<<"$(screen "line-$name-2")" ||
    fail "$name: orvo exec did not print the key's mask"
  grep -rqs "orvo" "$tryhome/.claude.json" ||
    fail "$name: orvo connect claude-code left no Orvo server in $tryhome/.claude.json"

  # Ctrl-C stops both daemons, and what the run started for consent.
  local program daemons=()
  for program in orvo-broker orvo-app; do
    local bin="${path_line#export PATH=\"}"
    bin="${bin%%:*}/$program"
    mapfile -t -O "${#daemons[@]}" daemons < <(processes_of "$bin")
  done
  [ "${#daemons[@]}" -ge 2 ] || fail "$name: the broker and the app are not both running"
  tmux_ send-keys -t "readme:run-$name" C-c
  wait_for_file "$status_file" 300 "$name: the run command did not end after Ctrl-C"
  sed -n '/Ctrl-C stops/,$p' "$log" | sed 1d | sed 's/^/  | /' >&2
  [ "$(cat "$status_file")" = 0 ] || fail "$name: the run command exited with $(cat "$status_file")"
  grep -q "the broker and the app have stopped" "$log" || fail "$name: no word that both stopped"
  local pid
  for pid in "${daemons[@]}"; do
    [ ! -e "/proc/$pid" ] || fail "$name: process $pid still runs after Ctrl-C"
  done
  if busctl --system status >/dev/null 2>&1; then
    fail "$name: the system bus that the run started still runs"
  fi
  echo "readme-check: $name: the README's commands and lines work as written" \
    "($((SECONDS - started)) s)" >&2
}

mkdir -p "$work/root"
road root "" "$checkout" "$work/root"

# As a user with sudo, unhardened, in a fresh clone of this checkout.
git clone -q "$checkout" "$work/home/orvo"
chown -R "$user:$user" "$work/home/orvo"
road user "sudo -u $user -H" "$work/home/orvo" "$work/home"
