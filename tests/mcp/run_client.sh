#!/bin/sh
# tests/mcp/run_client.sh SCRIPT ARGUMENT...
#
# Runs one of the node scripts of this folder (a real MCP client, or the raw
# stdio check, against the MCP test server), or skips with exit status 77 and a line that says why,
# when Node.js or the clients that npm installs here are missing.
here=$(cd "$(dirname "$0")" && pwd)
script=$1
shift

if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: node is not installed; the real MCP client tests need Node.js 20 or later."
  exit 77
fi
# The SDK's 2.x client needs Node.js 20.
major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "SKIPPED: node $(node --version) is older than the MCP clients need (20 or later)."
  exit 77
fi
# stdio_raw.mjs needs Node.js alone; the others need the clients npm installs.
if [ "$script" != stdio_raw.mjs ]; then
  for package in sdk client inspector; do
    if [ ! -f "$here/node_modules/@modelcontextprotocol/$package/package.json" ]; then
      echo "SKIPPED: @modelcontextprotocol/$package is not installed in $here;" \
           "run scripts/install-dependencies.sh (npm ci there, which needs npm and the registry)."
      exit 77
    fi
  done
fi
exec node "$here/$script" "$@"
