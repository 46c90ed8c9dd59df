#!/usr/bin/env bash
# QuarvelTest's add, through the shared library, of a path longer than a file
# reference holds (48 bytes), in a private sandbox whose agent is the build's own.
#   window_add_test.sh PROBE
set -euo pipefail
probe=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-window-test-XXXXXX")
sandbox=$root/sandbox
mkdir -p "$sandbox"/{config,config-dirs,data,data-dirs,state,runtime,home}
chmod 0700 "$sandbox/runtime"
run() {
    env -u QUARVEL_BUILTIN_DATA_DIR -u DISPLAY -u WAYLAND_DISPLAY HOME="$sandbox/home" \
        XDG_CONFIG_HOME="$sandbox/config" XDG_CONFIG_DIRS="$sandbox/config-dirs" \
        XDG_DATA_HOME="$sandbox/data" XDG_DATA_DIRS="$sandbox/data-dirs" \
        XDG_STATE_HOME="$sandbox/state" XDG_RUNTIME_DIR="$sandbox/runtime" "$@"
}
# Stops the agent that this sandbox started (the table names it), then cleans up.
cleanup() {
    for entry in "$sandbox"/runtime/quarvel/process-*; do
        [ -e "$entry" ] || continue
        pid=$(awk '$1 == "pid" { print $2 }' "$entry")
        [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    done
    rm -rf "$root"
}
trap cleanup EXIT

long=$sandbox/home/a-folder-whose-name-is-long-enough/and-a-file-named-at-length.txt
mkdir -p "$(dirname "$long")"
echo long >"$long"
output=$(run "$probe" "$long") || { echo "window test: the add failed: $output" >&2; exit 1; }
if [ "$output" != "file://$long" ]; then
    echo "window test: after the add, the list holds: $output" >&2
    exit 1
fi
echo "window test: passed"
