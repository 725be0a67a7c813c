#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#
#   fuzz/run.sh [--save] [SECONDS] [TARGET...]
#
# SECONDS per target (default 300); TARGET among http_request, params,
# login_body, tags (default: all, one after the other). Each run starts from
# the seeds in fuzz/corpus/<target>/ and keeps what it finds in the build
# folder (build-fuzz/corpus/<target>/), so the committed seeds stay small;
# --save merges the inputs that add coverage back into fuzz/corpus/<target>/.
# A crashing input lands in build-fuzz/artifacts/<target>/ and fails the
# script. Build folder: $TAMBERLO_FUZZ_BUILD (default build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
save=0
if [[ ${1:-} == --save ]]; then
  save=1
  shift
fi
seconds=300
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(http_request params login_body tags)
build=${TAMBERLO_FUZZ_BUILD:-$root/build-fuzz}

CXX=${CXX:-clang++} cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

declare -A extra=(
  [http_request]="-dict=$root/fuzz/http_request.dict"
  [tags]="-max_len=16384"
)

failed=0
summary=()
for t in "${targets[@]}"; do
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  log=$build/logs/$t.log
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "== $t: ${seconds}s (log: $log)"
  status=0
  # The first folder receives new inputs; the committed seeds are only read.
  # shellcheck disable=SC2086
  "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${extra[$t]:-} \
    "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  finding=none
  if [[ $status -ne 0 ]]; then
    failed=1
    finding=$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)
    grep -E '^==[0-9]+==ERROR|^SUMMARY' "$log" | head -3 || true
  fi
  corpus=$(find "$work" -type f | wc -l)
  summary+=("$t: ${runs:-0} executions, crash: ${finding:-unknown (exit $status)}, $corpus inputs in the working corpus")
  if [[ $save -eq 1 && $status -eq 0 ]]; then
    "$build/${t}_fuzz" -merge=1 ${extra[$t]:-} "$root/fuzz/corpus/$t" "$work" >>"$log" 2>&1
  fi
done

printf '%s\n' "${summary[@]}"
exit $failed
