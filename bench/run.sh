#!/usr/bin/env bash
# Runs every benchmark of a build tree: bash bench/run.sh BUILD_DIR [extra benchmark flags]
set -euo pipefail
build=${1:-build}
shift || true
status=0
for program in "$build"/bin/bench_*; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    "$program" --benchmark_counters_tabular=true "$@" || status=1
done
exit $status
