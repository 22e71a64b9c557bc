#!/bin/sh
# tests/mcp/agents_mcp_list.sh ORVO
#
# The agents' own tools, as npm installs them here (Claude Code's claude,
# Codex's codex), read what `ORVO connect` wrote: after a connect, each
# lists Orvo's server with the client's path (Claude Code also starts it and
# finds it connected); after a disconnect, neither lists it. Everything runs
# in a home folder of its own, which is removed at the end. Skips with exit
# status 77 and a line that says why when the tools are not installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
orvo=$1
tools="$here/node_modules/.bin"
for tool in claude codex; do
  if [ ! -x "$tools/$tool" ]; then
    echo "SKIPPED: $tool is not installed in $here; run scripts/install-dependencies.sh" \
         "(npm ci there, which needs npm and the registry)."
    exit 77
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
unset CLAUDE_CONFIG_DIR CODEX_HOME XDG_CONFIG_HOME
export HOME="$home" PATH="$tools:$PATH"

fail() {
  echo "agents_mcp_list: $1" >&2
  exit 1
}

"$orvo" connect claude-code > /dev/null
"$orvo" connect codex > /dev/null
claude mcp list > "$home/claude.txt" 2>&1 || true
grep -qF "orvo: $orvo mcp - ✔ Connected" "$home/claude.txt" ||
  fail "claude mcp list does not show Orvo connected: $(cat "$home/claude.txt")"
codex mcp list > "$home/codex.txt" 2> /dev/null || true
grep -qE "^orvo +$orvo +mcp " "$home/codex.txt" ||
  fail "codex mcp list does not list Orvo: $(cat "$home/codex.txt")"

"$orvo" disconnect claude-code > /dev/null
"$orvo" disconnect codex > /dev/null
claude mcp list > "$home/claude.txt" 2>&1 || true
! grep -q "^orvo:" "$home/claude.txt" || fail "claude mcp list still lists Orvo"
codex mcp list > "$home/codex.txt" 2> /dev/null || true
! grep -q "^orvo " "$home/codex.txt" || fail "codex mcp list still lists Orvo"
echo "agents_mcp_list: claude and codex list Orvo after connect, and not after disconnect"
