#!/usr/bin/env bash
# Installs the Debian packages that building and testing Orvo's core needs,
# when any of them is missing: scripts/install-dependencies.sh [fuzz]
# With "fuzz", also clang and its libFuzzer runtime for the fuzz preset,
# which the ordinary builds (gcc) do not need. Runs apt-get as root, or
# through sudo. Then, where npm is installed, installs the MCP clients that
# the tests of orvo mcp drive (tests/mcp/package-lock.json, npm ci) and the
# benchmarks' peers (bench/peers/package-lock.json); without npm those
# tests and benchmarks skip and say so.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  nlohmann-json3-dev libsodium-dev libssl-dev libutf8proc-dev libplist-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
  # the Secret Service that keeps the key store's master key, and for its
  # tests a private session bus with a real keyring on it
  libsecret-1-dev libsecret-tools gnome-keyring dbus
  # git repositories, their ignore rules and history, for the leak scan
  libgit2-dev
  # the Debian packages (cpack -G DEB), their check by lintian, and the
  # checks of the service units
  dpkg-dev file lintian systemd
  # the consent tests: a private polkitd on a bus of its own, and a terminal
  # for pkttyagent
  polkitd dbus-daemon tmux
  # a tool whose URL-encoding of a key the masking tests run through orvo exec
  jq
)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
install_debian_packages() {
  [ ${#missing[@]} -eq 0 ] && return 0

  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "orvo: these Debian packages are missing: ${missing[*]}" >&2
    echo "orvo: install them as root (apt-get install ${missing[*]}); sudo is not available here." >&2
    exit 1
  fi

  echo "orvo: installing ${missing[*]}" >&2
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The packages from npm that the lock file in the checkout's folder $1 pins,
# into its node_modules (kept out of git); $2 says what skips without them.
install_npm_folder() {
  local folder
  folder="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$1"
  if ! command -v npm >/dev/null 2>&1; then
    echo "orvo: npm is not installed; $2 will skip." >&2
    return 0
  fi
  if ! (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error); then
    echo "orvo: npm ci failed in $folder; $2 will skip." >&2
  fi
}

install_debian_packages
# The MCP SDK's clients, the Inspector and the agents' own tools.
install_npm_folder tests/mcp "the tests with real MCP clients"
# dotenvx, timed beside orvo exec.
install_npm_folder bench/peers "the benchmark beside dotenvx"
