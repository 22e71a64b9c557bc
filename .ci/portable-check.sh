#!/usr/bin/env bash
# The byte scanners as machines without SSE2 or eight-byte words run them:
# the base, envfiles and protocol tests, and the replays of the .env and
# JSON corpora, built with ORVO_PORTABLE_SCANNING (the "portable" preset),
# which leaves only the byte-at-a-time paths. Only those targets are built.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset portable >/dev/null
mapfile -t tests < <(ninja -C build/portable -t targets all |
  sed -n 's/^\(orvo_\(base\|envfiles\|protocol\)\(_[a-z0-9_]*\)\?_test\): phony$/\1/p' | sort -u)
cmake --build --preset portable --target "${tests[@]}" \
  orvo_dotenv_fuzz_replay orvo_json_parser_fuzz_replay
ctest --preset portable -L '^(base|envfiles|protocol)$'
ctest --preset portable -R '^fuzz\.(dotenv|json_parser)$'
