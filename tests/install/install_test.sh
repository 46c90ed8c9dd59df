#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds a program against it with
# pkg-config and with CMake's find_package, and runs both in a private sandbox
# where nothing but the installed copy can supply the agent.
#
# install_test.sh BUILD_DIR SOURCE_DIR CMAKE CXX [EXTRA_COMPILER_FLAGS]
set -euo pipefail
build=$1
source=$2
cmake=$3
cxx=$4
extraFlags=${5:-}

root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-install-test-XXXXXX")
prefix=$root/prefix
agent=$prefix/libexec/quarvel/tolvane

# Stops the agents that this test's sandbox started, then removes everything.
cleanup() {
    for process in /proc/[0-9]*; do
        if [ "$(readlink "$process/exe" 2>/dev/null)" = "$agent" ]; then
            kill "${process#/proc/}" 2>/dev/null || true
        fi
    done
    rm -rf "$root"
}
trap cleanup EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$root/install.log" ||
    fail "cmake --install failed: $(cat "$root/install.log")"

for file in include/quarvel/Quarvel.h include/quarvel/platform/PropertyList.h \
    lib/libquarvel.so lib/libquarvelplatform.so lib/pkgconfig/quarvel.pc \
    lib/cmake/Quarvel/QuarvelConfig.cmake libexec/quarvel/tolvane bin/quarvel \
    share/applications/quarvel-tolvane.desktop; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
grep -qx "Exec=\"$agent\"" "$prefix/share/applications/quarvel-tolvane.desktop" ||
    fail "the agent's entry does not name $agent"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/quarvel-tolvane.desktop" ||
        fail "the agent's entry does not validate"
fi

# Built with pkg-config.
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs quarvel) ||
    fail "pkg-config does not know quarvel"
# shellcheck disable=SC2086
"$cxx" -std=c++20 $extraFlags "$source/tests/install/consumer/consumer.cpp" $flags \
    -o "$root/consumer-pkg-config" || fail "the pkg-config build failed"

# Built with find_package(Quarvel).
CXXFLAGS="$extraFlags" LDFLAGS="$extraFlags" "$cmake" -S "$source/tests/install/consumer" \
    -B "$root/consumer-build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$root/consumer-configure.log" 2>&1 ||
    fail "find_package(Quarvel) failed: $(cat "$root/consumer-configure.log")"
"$cmake" --build "$root/consumer-build" >"$root/consumer-build.log" 2>&1 ||
    fail "the CMake build failed: $(cat "$root/consumer-build.log")"

# A private sandbox. The data directories are empty: only the installed copy's own
# entry, found next to its platform library, can name the agent.
sandbox=$root/sandbox
mkdir -p "$sandbox"/{config,config-dirs,data,data-dirs,state,runtime,home}
chmod 0700 "$sandbox/runtime"
item=$sandbox/home/notes.txt
echo notes >"$item"

run() {
    env -u QUARVEL_BUILTIN_DATA_DIR HOME="$sandbox/home" \
        XDG_CONFIG_HOME="$sandbox/config" XDG_CONFIG_DIRS="$sandbox/config-dirs" \
        XDG_DATA_HOME="$sandbox/data" XDG_DATA_DIRS="$sandbox/data-dirs" \
        XDG_STATE_HOME="$sandbox/state" XDG_RUNTIME_DIR="$sandbox/runtime" "$@"
}

for consumer in "$root/consumer-pkg-config" "$root/consumer-build/consumer"; do
    output=$(run "$consumer" "$item") || fail "$consumer failed: $output"
    expected=$(printf 'listed 0\nadded file://%s\nremoved, listed 0' "$item")
    [ "$output" = "$expected" ] || fail "$consumer printed: $output"
done

# The agent that answered is the installed one, and the installed tool reaches it.
found=no
for process in /proc/[0-9]*; do
    if [ "$(readlink "$process/exe" 2>/dev/null)" = "$agent" ]; then
        found=yes
    fi
done
[ $found = yes ] || fail "no installed agent is running"
output=$(run "$prefix/bin/quarvel" list --json) || fail "the installed quarvel failed"
[ "$output" = "[]" ] || fail "the installed quarvel printed: $output"

echo "install test: 1 passed, 0 failed"
