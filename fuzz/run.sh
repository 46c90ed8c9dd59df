#!/usr/bin/env bash
# Runs every fuzz target of a build tree for a number of seconds each:
#   bash fuzz/run.sh BUILD_DIR SECONDS [--keep]
# Each target works on a copy of its committed corpus (fuzz/corpus/<name>/), which
# is never changed; --keep copies the grown corpus to fuzz/findings/<name>/corpus.
# Fails when a target finds a crash (kept under fuzz/findings/<name>/) or cannot run.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [--keep]" >&2
    exit 2
fi
build=$1
seconds=$2
keep=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

targets=("$build"/bin/fuzz_*)
if [ ! -x "${targets[0]}" ]; then
    echo "no fuzz targets in $build/bin (build the fuzz_targets target first)" >&2
    exit 1
fi

status=0
for program in "${targets[@]}"; do
    name=$(basename "$program")
    name=${name#fuzz_}
    work=$(mktemp -d)
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ -d "$here/corpus/$name" ]; then
        cp -R "$here/corpus/$name/." "$work/corpus/"
    fi
    echo "== fuzz_$name for ${seconds}s"
    "$program" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$work/artifacts/" \
        "$work/corpus" >"$work/log" 2>&1
    result=$?
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | grep -o '[0-9]*$' |
        awk '{total += $1} END {print total + 0}')
    echo "fuzz_$name: $runs executions, exit status $result"
    if [ $result -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
        status=1
        mkdir -p "$here/findings/$name"
        cp -R "$work/artifacts/." "$here/findings/$name/" 2>/dev/null || true
        cp "$work/log" "$here/findings/$name/log"
        echo "fuzz_$name: FINDING, see $here/findings/$name/" >&2
        tail -n 40 "$work/log" >&2
    fi
    if [ "$keep" = "--keep" ]; then
        mkdir -p "$here/findings/$name/corpus"
        cp -R "$work/corpus/." "$here/findings/$name/corpus/"
    fi
    rm -rf "$work"
done
exit $status
