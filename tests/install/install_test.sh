#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the copy from outside C++:
# a C99 program built with pkg-config and with CMake's find_package (the same
# source built as C++ too), and a Python script that calls libquarvel.so.0 through
# ctypes. All of them run in a private sandbox where nothing but the installed
# copy can supply the agent. Checks what the library exports and what is (not)
# installed, the desktop entries, and that uninstalling removes every file and every
# directory that the install made.
#
# install_test.sh BUILD_DIR SOURCE_DIR CMAKE CC CXX PYTHON [SANITIZER_FLAGS]
set -euo pipefail
build=$1
source=$2
cmake=$3
cc=$4
cxx=$5
python=$6
extraFlags=${7:-}

root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-install-test-XXXXXX")
prefix=$root/prefix
agent=$prefix/libexec/quarvel/tolvane
manifest=$build/install_manifest.txt
record=$build/install_directories.txt

# Installing rewrites the build's manifest and adds to its record of the directories
# it made; those of an earlier install are kept and put back, so that uninstalling
# that install still works.
[ ! -e "$manifest" ] || cp "$manifest" "$root/saved-manifest"
[ ! -e "$record" ] || cp "$record" "$root/saved-record"

# Stops the agents that this test's sandbox started, then removes everything. An
# agent that outlived the uninstall runs a program that is gone: the kernel names
# it with " (deleted)" after the path.
cleanup() {
    for process in /proc/[0-9]*; do
        case "$(readlink "$process/exe" 2>/dev/null)" in
        "$agent" | "$agent (deleted)") kill "${process#/proc/}" 2>/dev/null || true ;;
        esac
    done
    if [ -e "$root/saved-manifest" ]; then
        cp "$root/saved-manifest" "$manifest"
    else
        rm -f "$manifest"
    fi
    if [ -e "$root/saved-record" ]; then
        cp "$root/saved-record" "$record"
    else
        rm -f "$record"
    fi
    rm -rf "$root"
}
trap cleanup EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

# A directory that is there before the install is there after the uninstall.
mkdir -p "$prefix/share/man"
"$cmake" --install "$build" --prefix "$prefix" >"$root/install.log" ||
    fail "cmake --install failed: $(cat "$root/install.log")"

# ---- what is installed, and nothing private ------------------------------------------
for file in include/quarvel/Quarvel.h include/quarvel/platform/PropertyList.h \
    lib/libquarvel.so lib/libquarvel.so.0 lib/pkgconfig/quarvel.pc \
    lib/cmake/Quarvel/QuarvelConfig.cmake libexec/quarvel/tolvane bin/quarvel \
    share/applications/quarvel-tolvane.desktop; do
    [ -e "$prefix/$file" ] || fail "$file is not installed"
done
headers=$(cd "$prefix/include/quarvel" && find . -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$headers" = "./Quarvel.h ./platform/Files.h ./platform/PlatformTypes.h ./platform/PropertyList.h ./platform/Status.h " ] ||
    fail "installed headers: $headers"
libraries=$(cd "$prefix/lib" && find . -maxdepth 1 -name '*.so*' -o -maxdepth 1 -name '*.a' | LC_ALL=C sort | tr '\n' ' ')
[ "$libraries" = "./libquarvel.so ./libquarvel.so.0 ./libquarvel.so.0.1.0 " ] ||
    fail "installed libraries: $libraries"

library=$prefix/lib/libquarvel.so.0
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libquarvel.so.0 ] || fail "the soname is $soname"
[[ $(objdump -p "$library") != *RPATH* && $(objdump -p "$library") != *RUNPATH* ]] ||
    fail "libquarvel.so.0 has a run path"

# Exactly the C interface with version QUARVEL_0, and the few calls our own programs
# take beside it with version QUARVEL_PRIVATE; each name with its version.
nm -D --defined-only "$library" >"$root/exports"
awk '$2 != "A" { name = $3; sub(/@@?/, " ", name); print name }' "$root/exports" |
    LC_ALL=C sort >"$root/exported-names"
diff -u "$source/tests/install/exported-symbols.txt" "$root/exported-names" ||
    fail "libquarvel.so.0 exports other symbols than tests/install/exported-symbols.txt"

# The tool and the window load the prefix's libquarvel.so.0, found through their own
# run path, and carry no copy of what it exports (a second file-reference table,
# constant strings or booleans of their own would not match the library's).
for program in "$prefix/bin/quarvel" "$prefix/bin/QuarvelTest"; do
    [ -e "$program" ] || continue
    needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
    [[ $'\n'$needed$'\n' == *$'\n'libquarvel.so.0$'\n'* ]] ||
        fail "$program does not load libquarvel.so.0"
    loaded=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '$1 == "libquarvel.so.0" { print $3 }')
    [ "$loaded" = "$prefix/lib/libquarvel.so.0" ] ||
        [ "$(realpath "$loaded")" = "$(realpath "$prefix/lib/libquarvel.so.0")" ] ||
        fail "$program loads $loaded, not the prefix's library"
    copies=$(nm --defined-only "$program" | awk 'NR == FNR { exported[$1] = 1; next }
        ($3 in exported) { print $3 }' "$root/exported-names" -)
    [ -z "$copies" ] || fail "$program carries its own copy of: $copies"
done
# ---- the desktop entries and the icon ------------------------------------------------
grep -qx "Exec=\"$agent\"" "$prefix/share/applications/quarvel-tolvane.desktop" ||
    fail "the agent's entry does not name $agent"
grep -qx "NoDisplay=true" "$prefix/share/applications/quarvel-tolvane.desktop" ||
    fail "the agent's entry would show in menus"
if [ -e "$prefix/bin/QuarvelTest" ]; then
    entry=$prefix/share/applications/quarvel-test.desktop
    # The window's class (X11), and its application ID on Wayland, is the program's
    # name, which matches the window to its entry.
    for line in "Name=QuarvelTest" "Icon=quarvel-test" "Categories=Settings;DesktopSettings;" \
        "StartupWMClass=$(basename "$prefix/bin/QuarvelTest")" \
        "Exec=\"$prefix/bin/QuarvelTest\""; do
        grep -qxF "$line" "$entry" || fail "QuarvelTest's entry lacks $line"
    done
    grep -q "^Comment=." "$entry" || fail "QuarvelTest's entry has no comment"
    grep -q "<svg" "$prefix/share/icons/hicolor/scalable/apps/quarvel-test.svg" ||
        fail "QuarvelTest's icon is not installed as SVG"
    [ -e "$prefix/share/man/man1/QuarvelTest.1" ] || fail "QuarvelTest's manual page is not installed"
fi
if command -v desktop-file-validate >/dev/null; then
    for entry in "$prefix"/share/applications/*.desktop; do
        desktop-file-validate "$entry" || fail "$entry does not validate"
    done
fi

# Relocatable: no file for building against the copy names the prefix.
if grep -rlF "$prefix" "$prefix/lib/pkgconfig" "$prefix/lib/cmake" >"$root/absolute"; then
    fail "these files name the prefix and break when it moves: $(cat "$root/absolute")"
fi

# ---- programs built against the copy -------------------------------------------------
grep -qxF 'Libs: -L${libdir} -lquarvel' "$prefix/lib/pkgconfig/quarvel.pc" ||
    fail "quarvel.pc gives $(grep '^Libs:' "$prefix/lib/pkgconfig/quarvel.pc")"
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs quarvel) ||
    fail "pkg-config does not know quarvel"
# Each installed header stands alone, in C99 and in C++.
for header in Quarvel.h platform/PlatformTypes.h platform/Status.h platform/Files.h \
    platform/PropertyList.h; do
    echo "#include <$header>" | "$cc" -std=c99 -Wall -Wextra -pedantic -Werror -fsyntax-only \
        -I"$prefix/include/quarvel" -x c - || fail "$header does not compile alone as C99"
    echo "#include <$header>" | "$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only \
        -I"$prefix/include/quarvel" -x c++ - || fail "$header does not compile alone as C++"
done
consumer=$source/tests/install/consumer/consumer.c
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $extraFlags "$consumer" $flags \
    -o "$root/consumer-c99" || fail "the C99 build with pkg-config failed"
# shellcheck disable=SC2086
"$cxx" -x c++ -std=c++20 -Wall -Wextra -pedantic -Werror $extraFlags "$consumer" -x none \
    $flags -o "$root/consumer-c++" || fail "the C++ build with pkg-config failed"

CFLAGS="$extraFlags" LDFLAGS="$extraFlags" "$cmake" -S "$source/tests/install/consumer" \
    -B "$root/consumer-build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$root/consumer-configure.log" 2>&1 ||
    fail "find_package(Quarvel) failed: $(cat "$root/consumer-configure.log")"
"$cmake" --build "$root/consumer-build" >"$root/consumer-build.log" 2>&1 ||
    fail "the CMake build failed: $(cat "$root/consumer-build.log")"

# A private sandbox. The data directories are empty: only the installed copy's own
# entry, found next to its library, can name the agent. The pkg-config builds have
# no run path; they find the library as any program outside the loader's search
# path does, through LD_LIBRARY_PATH.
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

for program in "$root/consumer-c99" "$root/consumer-c++" "$root/consumer-build/consumer"; do
    output=$(run env LD_LIBRARY_PATH="$prefix/lib" "$program" "$item") ||
        fail "$program failed: $output"
    expected=$(printf 'listed 0\nadded file://%s\nremoved, listed 0' "$item")
    [ "$output" = "$expected" ] || fail "$program printed: $output"
done

# Python through ctypes. A sanitized library needs its runtimes loaded first.
preload=""
if [ -n "$extraFlags" ]; then
    preload="$("$cc" -print-file-name=libasan.so):$("$cc" -print-file-name=libubsan.so)"
fi
output=$(run env LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 \
    "$python" "$source/tests/install/ctypes_client.py" "$library" "$item" 2>&1) ||
    fail "the ctypes client failed: $output"
[ "$output" = "ctypes: listed 0, added and removed file://$item" ] ||
    fail "the ctypes client printed: $output"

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

# Run by name through PATH from another directory, the tool reaches the agent of its
# own prefix, and a path too long to sit inside a file reference (over 48 bytes)
# goes through the tool's whole road: added, listed, removed by path.
long=$sandbox/home/a-folder-whose-name-is-long-enough/and-a-file-named-at-length.txt
mkdir -p "$(dirname "$long")"
echo long >"$long"
output=$(cd / && run env PATH="$prefix/bin:$PATH" quarvel add "$long" 2>&1) ||
    fail "quarvel through PATH failed: $output"
[ "$output" = "added 0 $long" ] || fail "quarvel through PATH added: $output"
output=$(run "$prefix/bin/quarvel" list --json) || fail "the installed quarvel failed"
[[ $output == *"\"path\": \"$long\""* ]] || fail "after adding a long path, quarvel listed: $output"
output=$(run "$prefix/bin/quarvel" remove "$long" 2>&1) || fail "removing the long path failed: $output"
[ "$output" = "removed 0 $long" ] || fail "removing the long path printed: $output"

# The installed tool stops the agent it reached, as a user would before uninstalling.
run "$prefix/bin/quarvel" agent stop >/dev/null || fail "the installed quarvel could not stop the agent"

# ---- uninstalling --------------------------------------------------------------------
"$cmake" -P "$build/cmake/Uninstall.cmake" >"$root/uninstall.log" ||
    fail "uninstall failed: $(cat "$root/uninstall.log")"
# Every file and every directory that the install made is gone; what was there stays.
left=$(cd "$prefix" && find . | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = ". ./share ./share/man " ] || fail "after uninstalling, the prefix holds: $left"

echo "install test: 1 passed, 0 failed"
