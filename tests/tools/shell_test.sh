#!/usr/bin/env bash
# The man page reads without warnings, the completions load in each shell and
# complete the commands, and an install puts them where the shells look.
#
# shell_test.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail
source=$1
build=$2
cmake=$3
tools=$source/tools
failures=0

fail() {
    echo "shell test: $*" >&2
    failures=$((failures + 1))
}

root=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-shell-test-XXXXXX")
# Installing rewrites the build's manifest and adds to its record of the
# directories it made: both are put back as they were, so that `make uninstall`
# still removes what the user's own `make install` wrote.
manifest=$build/install_manifest.txt
record=$build/install_directories.txt
for file in "$manifest" "$record"; do
    [ ! -e "$file" ] || cp "$file" "$root/saved-$(basename "$file")"
done
restore() {
    for file in "$manifest" "$record"; do
        if [ -e "$root/saved-$(basename "$file")" ]; then
            cp "$root/saved-$(basename "$file")" "$file"
        else
            rm -f "$file"
        fi
    done
    rm -rf "$root"
}
trap restore EXIT

# The man page: no warnings from man and groff, and the sections people look for.
warnings=$(MANWIDTH=80 man --warnings -l "$build/share/man/man1/quarvel.1" 2>&1 >"$root/man.txt") ||
    fail "man failed: $warnings"
[ -z "$warnings" ] || fail "man warns: $warnings"
for section in NAME SYNOPSIS COMMANDS OPTIONS "EXIT STATUS" FILES; do
    grep -q "^$section" "$root/man.txt" || fail "the man page has no $section"
done
grep -q '@PROJECT_VERSION@' "$build/share/man/man1/quarvel.1" && fail "the man page has no version"

# bash: sourced in a plain shell, the function called as bash calls it.
complete_bash() {
    bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _quarvel
        if ((${#COMPREPLY[@]} > 0)); then printf "%s\n" "${COMPREPLY[@]}"; fi' bash "$tools/completions/quarvel.bash" "$@"
}
mkdir -p "$root/work/my folder"
touch "$root/work/notes.txt"
check_bash() {
    local expected=$1
    shift
    local got
    got=$(cd "$root/work" && complete_bash "$@" | LC_ALL=C sort | tr '\n' ' ')
    [ "$got" = "$expected" ] || fail "bash completes '$*' as '$got', not '$expected'"
}
check_bash "add agent disable enable help list remove " quarvel ""
check_bash "remove " quarvel re
check_bash "--help --version " quarvel --
check_bash "--help --json " quarvel list --
check_bash "--help --hidden " quarvel add --h
check_bash "--again " quarvel add --hidden --a
check_bash "my folder notes.txt " quarvel add ""
check_bash "status stop " quarvel agent st
check_bash "" quarvel agent stop ""

# zsh: the file parses and declares itself for quarvel.
if command -v zsh >/dev/null; then
    zsh -n "$tools/completions/_quarvel" || fail "zsh cannot parse _quarvel"
fi
head -1 "$tools/completions/_quarvel" | grep -qx '#compdef quarvel' || fail "_quarvel is no #compdef"

# fish: loaded and asked as fish asks it.
if command -v fish >/dev/null; then
    got=$(cd "$root/work" && fish --no-config -c "source '$tools/completions/quarvel.fish'
        complete -C 'quarvel '; complete -C 'quarvel agent '; complete -C 'quarvel add no'" |
        cut -f1 | tr '\n' ' ')
    [ "$got" = "add agent disable enable list remove status stop notes.txt " ] ||
        fail "fish completes as '$got'"
fi

# Installed where the shells and man look.
"$cmake" --install "$build" --prefix "$root/prefix" >"$root/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$root/install.log")"
bashDir=share/bash-completion/completions
if pkg-config --exists bash-completion 2>/dev/null; then
    bashDir=$(pkg-config --define-variable=prefix=/ --define-variable=datadir=/share \
        --variable=completionsdir bash-completion)
    bashDir=${bashDir#/}
fi
for file in share/man/man1/quarvel.1 "$bashDir/quarvel" share/zsh/vendor-completions/_quarvel \
    share/fish/vendor_completions.d/quarvel.fish; do
    [ -f "$root/prefix/$file" ] || fail "$file is not installed"
done

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "shell test: passed"
