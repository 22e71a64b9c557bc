#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each one: scripts/fuzz.sh [seconds] [reader...]
#
# Every target (or only those of the readers named, as in "dotenv") runs for
# `seconds` (default 60), FUZZ_JOBS of them at once (default 4). Each starts
# from its corpus fuzz/corpus/<reader>/ and keeps what it learns in
# build/fuzz/work/<reader>/; an input that breaks a property is written to
# build/fuzz/findings/<reader>/, and the full log to build/fuzz/logs/.
# At the end one line per target gives its executions per second, its
# coverage (cov: edges, ft: features), the time it ran and its findings. Exits
# with 1 when any target found something.
#
# To keep a finding, minimise it (orvo_<reader>_fuzz -minimize_crash=1
# -runs=10000 <file>) and put it into fuzz/corpus/<reader>/, where the replay
# tests of every build check it from then on. To fold new coverage into the
# committed corpus without growing it, merge:
#   build/fuzz/fuzz/orvo_<reader>_fuzz -merge=1 fuzz/corpus/<reader> build/fuzz/work/<reader>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-4}"

bash scripts/install-dependencies.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

readers=("$@")
if [ ${#readers[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do
    readers+=("$(basename "$corpus")")
  done
fi

out=build/fuzz
mkdir -p "$out/logs"

run_one() {
  local reader="$1"
  local fuzzer="$out/fuzz/orvo_${reader}_fuzz"
  mkdir -p "$out/work/$reader" "$out/findings/$reader"
  # A target that stops early (a finding) exits non-zero; the summary reports it.
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$reader/" "$out/work/$reader" "fuzz/corpus/$reader" \
    >"$out/logs/$reader.log" 2>&1 || true
}

for reader in "${readers[@]}"; do
  [ -x "$out/fuzz/orvo_${reader}_fuzz" ] || { echo "fuzz: no target for $reader" >&2; exit 1; }
  rm -rf "$out/findings/$reader"
done

for reader in "${readers[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "fuzz: $reader for ${seconds}s" >&2
  run_one "$reader" &
done
wait

found=0
printf '%-16s %10s %8s %8s %8s %8s\n' target execs/s cov ft seconds findings
for reader in "${readers[@]}"; do
  log="$out/logs/$reader.log"
  # A log without some line (a target that stopped early) leaves a field empty.
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1 || true)
  cov=$(echo "$coverage" | awk '{print $2}')
  ft=$(echo "$coverage" | awk '{print $4}')
  elapsed=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1 || true)
  findings=$(find "$out/findings/$reader" -type f | wc -l)
  [ "$findings" -eq 0 ] || found=1
  [ -n "$runs" ] || found=1  # no statistics: the target did not finish
  printf '%-16s %10s %8s %8s %8s %8s\n' "$reader" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
    "${elapsed:-?}" "$findings"
done
exit "$found"
