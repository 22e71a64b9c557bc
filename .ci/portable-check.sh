#!/usr/bin/env bash
# The byte scanners as machines without SSE2 run them: the base, envfiles
# and protocol tests, and the replays of the .env and JSON corpora, built
# with eight-byte words but no SSE2 blocks (the "portable-words" preset),
# and a byte at a time (the "portable" preset). Only those targets are
# built.
set -euo pipefail
cd "$(dirname "$0")/.."

for preset in portable-words portable; do
  cmake --preset "$preset" >/dev/null
  mapfile -t tests < <(ninja -C "build/$preset" -t targets all |
    sed -n 's/^\(orvo_\(base\|envfiles\|protocol\)\(_[a-z0-9_]*\)\?_test\): phony$/\1/p' | sort -u)
  cmake --build --preset "$preset" --target "${tests[@]}" \
    orvo_dotenv_fuzz_replay orvo_json_parser_fuzz_replay
  ctest --preset "$preset" -L '^(base|envfiles|protocol)$'
  ctest --preset "$preset" -R '^fuzz\.(dotenv|json_parser)$'
done
