#!/usr/bin/env bash
# The road benchmark's table, in release: builds only the two benchmarks
# it needs in the bench preset (and the programs they run), then runs
# exec's relay beside script and a pipe, and the road beside its peers
# (dotenvx from bench/peers, secret-tool on a private keyring), whose last
# lines are the table. Figures, not checks: a goal not met is printed as
# such and fails nothing; a benchmark that cannot run fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
cmake --preset bench >/dev/null
cmake --build --preset bench --target orvo_app_road_bench orvo_exec_relay_bench
echo "road-bench: built in $((SECONDS - started)) s" >&2
build/bench/bench/orvo_exec_relay_bench
build/bench/bench/orvo_app_road_bench
echo "road-bench: built and ran in $((SECONDS - started)) s" >&2
