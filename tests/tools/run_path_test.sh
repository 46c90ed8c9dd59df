#!/usr/bin/env bash
# The build's quarvel, started from a directory holding files named like the
# libraries it needs, still loads the real ones: it has no run path naming an empty
# entry (which the loader takes for the current directory).
#   bash run_path_test.sh QUARVEL_PROGRAM
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for library in libc.so.6 libstdc++.so.6 libgcc_s.so.1 libquarvel.so.0; do
    printf 'not a library\n' > "$work/$library"
done
cd "$work"
"$program" --version > /dev/null
