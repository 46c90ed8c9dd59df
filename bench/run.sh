#!/usr/bin/env bash
# Runs every benchmark of a build tree, then prints the table of costs against
# their floors: bash bench/run.sh BUILD_DIR [extra benchmark flags]
set -euo pipefail
build=${1:-build}
shift || true
status=0
for program in "$build"/bin/bench_*; do
    [ -x "$program" ] || continue
    [ "$(basename "$program")" = bench_floors ] && continue
    echo "== $(basename "$program")"
    "$program" --benchmark_counters_tabular=true "$@" || status=1
done
if [ -x "$build/bin/bench_floors" ]; then
    echo "== bench_floors"
    "$build/bin/bench_floors" || status=1
fi
exit $status
