#!/usr/bin/env bash
# Builds the project from its source tree the way a packager does, in a temporary
# directory:
#   - without tests, without QuarvelTest, and with GoogleTest, Google Benchmark and
#     Qt all out of reach: configure, build and install (DESTDIR) succeed;
#   - without tests but with the benchmarks, when Google Benchmark is there;
#   - with the default options and neither test framework: configure succeeds and
#     makes no tests and no benchmarks; asking for the benchmarks then fails clearly;
#   - the Debian source and binary packages (scripts/make-deb.sh: dpkg-buildpackage
#     from a clean copy, lintian reports no error or warning), unpacked
#     with dpkg into a scratch root, whose quarvel tool then lists, adds and removes
#     a login item through the packaged agent, in a private sandbox, and so does a
#     Python client through the packaged library.
#
# packaging_test.sh SOURCE_DIR CMAKE CTEST PYTHON
set -euo pipefail
source=$1
cmake=$2
ctest=$3
python=$4
jobs=4

root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-packaging-test-XXXXXX")
scratch=$root/scratch
agent=$scratch/usr/libexec/quarvel/tolvane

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
    echo "packaging test: $*" >&2
    exit 1
}

quiet() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 || fail "$* failed: $(tail -n 30 "$log")"
}

# ---- no tests, no window, no test frameworks, no Qt ----------------------------------
minimal=$root/minimal
quiet "$root/minimal-configure.log" "$cmake" -S "$source" -B "$minimal" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUARVEL_BUILD_APP=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DCMAKE_INSTALL_PREFIX=/opt/quarvel
quiet "$root/minimal-build.log" "$cmake" --build "$minimal" -j "$jobs"
DESTDIR=$root/staged quiet "$root/minimal-install.log" "$cmake" --install "$minimal"
for file in lib/libquarvel.so.0 include/quarvel/Quarvel.h bin/quarvel libexec/quarvel/tolvane \
    share/applications/quarvel-tolvane.desktop; do
    [ -e "$root/staged/opt/quarvel/$file" ] || fail "the minimal build did not install $file"
done
[ ! -e "$root/staged/opt/quarvel/bin/QuarvelTest" ] || fail "QuarvelTest built without Qt"

# ---- no tests, but the benchmarks (Google Benchmark is found here) -------------------
# The benchmarks share the tests' support code, which must come along without the tests.
benchOnly=$root/bench-only
quiet "$root/bench-only-configure.log" "$cmake" -S "$source" -B "$benchOnly" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUARVEL_BUILD_APP=OFF
if [[ $("$cmake" --build "$benchOnly" --target help) == *bench_messaging* ]]; then
    quiet "$root/bench-only-build.log" "$cmake" --build "$benchOnly" -j "$jobs"
fi

# ---- the default options without GoogleTest and Google Benchmark ---------------------
defaults=$root/defaults
quiet "$root/defaults-configure.log" "$cmake" -S "$source" -B "$defaults" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
grep -q "GoogleTest not found" "$root/defaults-configure.log" ||
    fail "configuring without GoogleTest does not say that the tests are left out"
tests=$("$ctest" --test-dir "$defaults" -N | awk '/Total Tests:/ { print $3 }')
[ "$tests" = 0 ] || fail "without GoogleTest the build still has $tests tests"
[[ $("$cmake" --build "$defaults" --target help) != *bench_* ]] ||
    fail "without Google Benchmark the build still has benchmarks"
if "$cmake" -S "$source" -B "$root/bench" -DQUARVEL_BUILD_BENCH=ON -DQUARVEL_BUILD_APP=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$root/bench-configure.log" 2>&1; then
    fail "asking for the benchmarks without Google Benchmark configured"
fi
grep -qi "benchmark" "$root/bench-configure.log" ||
    fail "the failed configuration does not name Google Benchmark"

# ---- the Debian packages -------------------------------------------------------------
quiet "$root/deb.log" bash "$source/scripts/make-deb.sh" "$root/deb" "$jobs"
packages=$root/deb
for package in libquarvel0 libquarvel-dev tolvane quarvel quarvel-test; do
    compgen -G "$packages/${package}_*.deb" >/dev/null || fail "no $package package"
done
compgen -G "$packages/quarvel_*.dsc" >/dev/null || fail "no source package"
sourceFiles=$(tar -tf "$packages"/quarvel_*.tar.*)
[[ $'\n'$sourceFiles != *$'\n'quarvel-*/build* ]] || fail "the source package holds a build directory"
contents() { dpkg-deb -c "$packages/$1"_*.deb; }
field() { dpkg-deb -f "$packages/$1"_*.deb "$2"; }
[[ $(contents libquarvel0) == *libquarvel.so.0.* ]] || fail "libquarvel0 lacks the library"
[[ $(contents libquarvel-dev) == *"libquarvel.so -> "* ]] ||
    fail "libquarvel-dev lacks the libquarvel.so link"
[[ $(contents tolvane) == *libexec/quarvel/tolvane* ]] || fail "tolvane lacks the agent"
# The library cannot work without the agent; the agent and the tool need no Qt;
# the agent opens documents and folders with xdg-open.
[[ $(field libquarvel0 Depends) == *"tolvane (= "* ]] || fail "libquarvel0 does not depend on tolvane"
[[ $(field quarvel Depends) == *"libquarvel0 (>= "* ]] || fail "quarvel does not depend on libquarvel0"
[[ $(field quarvel-test Depends) == *"libquarvel0 (= "* ]] ||
    fail "quarvel-test does not depend on its own build's libquarvel0"
[[ $(field quarvel-test Depends) == *libqt6widgets6* ]] ||
    fail "quarvel-test's dependencies were not computed"
[[ "$(field tolvane Depends) $(field quarvel Depends) $(field libquarvel0 Depends)" != *qt6* ]] ||
    fail "a package without the window depends on Qt"
[[ $(field tolvane Recommends) == *xdg-utils* ]] || fail "tolvane does not recommend xdg-utils"
controlFiles=$(dpkg-deb --ctrl-tarfile "$packages"/libquarvel0_*.deb | tar -t)
[[ $'\n'$controlFiles$'\n' == *$'\n'./symbols$'\n'* ]] || fail "libquarvel0 has no symbols file"

# Unpacked by dpkg into a scratch root with its own database; nothing is configured,
# so no maintainer script touches this machine. Where dpkg refuses (no root, say),
# the archives are extracted as they are.
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status"
force=(--force-depends)
[ "$(id -u)" = 0 ] || force+=(--force-not-root)
if ! dpkg --root="$scratch" "${force[@]}" --unpack "$packages"/*.deb >"$root/dpkg.log" 2>&1; then
    for package in "$packages"/*.deb; do
        dpkg-deb -x "$package" "$scratch"
    done
fi
libdir=$(dirname "$(find "$scratch/usr/lib" -name libquarvel.so.0)")

# A private sandbox. The scratch root is not /usr, so its agent is named by an entry
# in the sandbox's data directories, as the locator reads them.
sandbox=$root/sandbox
mkdir -p "$sandbox"/{config,config-dirs,data,data-dirs/applications,state,runtime,home}
chmod 0700 "$sandbox/runtime"
sed "s|^Exec=.*|Exec=\"$agent\"|; s|^TryExec=.*|TryExec=$agent|" \
    "$scratch/usr/share/applications/quarvel-tolvane.desktop" \
    >"$sandbox/data-dirs/applications/quarvel-tolvane.desktop"
item=$sandbox/home/notes.txt
echo notes >"$item"
run() {
    env -u QUARVEL_BUILTIN_DATA_DIR HOME="$sandbox/home" LD_LIBRARY_PATH="$libdir" \
        XDG_CONFIG_HOME="$sandbox/config" XDG_CONFIG_DIRS="$sandbox/config-dirs" \
        XDG_DATA_HOME="$sandbox/data" XDG_DATA_DIRS="$sandbox/data-dirs" \
        XDG_STATE_HOME="$sandbox/state" XDG_RUNTIME_DIR="$sandbox/runtime" "$@"
}
quarvel=$scratch/usr/bin/quarvel
output=$(run "$quarvel" list 2>&1) || fail "the packaged quarvel list failed: $output"
[ -z "$output" ] || fail "the packaged quarvel listed: $output"
output=$(run "$quarvel" add "$item" 2>&1) || fail "the packaged quarvel add failed: $output"
output=$(run "$quarvel" list 2>&1) || fail "the packaged quarvel list failed: $output"
[[ $output == *"$item"* ]] || fail "after adding, quarvel listed: $output"
output=$(run "$quarvel" remove 0 2>&1) || fail "the packaged quarvel remove failed: $output"
output=$(run "$quarvel" list 2>&1) || fail "the packaged quarvel list failed: $output"
[ -z "$output" ] || fail "after removing, quarvel listed: $output"
[ -z "$(ls -A "$sandbox/config/autostart")" ] || fail "an autostart entry is left"

# The packaged library itself, through ctypes.
output=$(run "$python" "$source/tests/install/ctypes_client.py" "$libdir/libquarvel.so.0" \
    "$item" 2>&1) || fail "the ctypes client of the packaged library failed: $output"
[ "$output" = "ctypes: listed 0, added and removed file://$item" ] ||
    fail "the ctypes client of the packaged library printed: $output"

echo "packaging test: 1 passed, 0 failed"
