#!/usr/bin/env bash
# Builds Orvo's core and runs every test: scripts/test.sh [preset]
# The preset is "dev" (the default) or "asan" (AddressSanitizer and
# UndefinedBehaviorSanitizer). Missing Debian packages are installed first.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

bash scripts/install-dependencies.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
