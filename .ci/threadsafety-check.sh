#!/usr/bin/env bash
# The locks whose order and whose guarded state are annotated
# (orvo/base/mutex.hpp), checked by clang's thread-safety analysis: the
# "threadsafety" preset builds those rooms with -Wthread-safety and its beta
# checks (lock order) as errors. A build that passes has no warning.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-dependencies.sh fuzz  # clang
cmake --preset threadsafety >/dev/null
cmake --build --preset threadsafety
echo "threadsafety-check: the annotated locks hold to their rules"
