#!/usr/bin/env bash
# tests/completion_test.sh ORVO: the bash completion of orvo offers what the
# client's help names.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
orvo=$1
source "$here/packaging/completion/orvo.bash"
complete_words() {
  COMP_WORDS=("$orvo" "$@")
  COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
  _orvo
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || { echo "completion of '$*': '$got', not '$want'" >&2; exit 1; }
}
expect "connect" con
expect "disconnect" dis
expect "exec" ex
expect "claude-code claude-desktop" connect clau
expect "install uninstall status" hooks ""
expect "--no-masking" connect codex --
expect "--env --env-file" exec --env
echo "completion: every case completes as the help says"
