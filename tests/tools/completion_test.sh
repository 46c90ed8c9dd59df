#!/usr/bin/env bash
# The completions of `quarvel remove` offer the current login items, asked of a
# real agent through `quarvel list -z`, and never file names; the other new words
# (help COMMAND, list -z, agent stop --force) complete too.
#
# completion_test.sh SOURCE_DIR QUARVEL_PROGRAM AGENT_PROGRAM
set -euo pipefail
source=$1
program=$(realpath "$2")
agent=$(realpath "$3")
completions=$source/tools/completions
failures=0

fail() {
    echo "completion test: $*" >&2
    failures=$((failures + 1))
}

# Private XDG directories for the tool and the agent it starts; the agent is
# stopped and everything removed at the end, however the test ends.
root=$(mktemp -d /tmp/quarvel-completion-XXXXXX)
cleanup() {
    "$program" agent stop --force -q >/dev/null 2>&1 || true
    rm -rf "$root"
}
trap cleanup EXIT
for directory in config-home config-dirs data-home data-dirs/applications state-home runtime work; do
    mkdir -p -m 0700 "$root/$directory"
done
export XDG_CONFIG_HOME=$root/config-home XDG_CONFIG_DIRS=$root/config-dirs
export XDG_DATA_HOME=$root/data-home XDG_DATA_DIRS=$root/data-dirs
export XDG_STATE_HOME=$root/state-home XDG_RUNTIME_DIR=$root/runtime
cat >"$root/data-dirs/applications/quarvel-tolvane.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=quarvel-tolvane
Exec="$agent"
X-Quarvel-Signature=tolv
ENTRY
# The completions ask the quarvel on the PATH: this build's.
PATH=$(dirname "$program"):$PATH
export PATH

work=$root/work
mkdir "$work/my folder"
touch "$work/notes.txt"
"$program" add -q "$work/notes.txt" "$work/my folder" ||
    fail "cannot add the items"

# bash: sourced in a plain shell, the function called as bash calls it.
complete_bash() {
    bash --norc --noprofile -c '
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _quarvel
        if ((${#COMPREPLY[@]} > 0)); then printf "%s\n" "${COMPREPLY[@]}"; fi' bash \
        "$completions/quarvel.bash" "$@"
}
check_bash() {
    local expected=$1
    shift
    local got
    got=$(cd "$work" && complete_bash "$@" | LC_ALL=C sort | tr '\n' '|')
    [ "$got" = "$expected" ] || fail "bash completes '$*' as '$got', not '$expected'"
}
check_bash "$work/my folder|$work/notes.txt|0|1|" quarvel remove ""
check_bash "$work/notes.txt|" quarvel remove -q "$work/no"
check_bash "$work/my folder|" quarvel remove "$work/my\\ fo"
check_bash "$work/my folder|" quarvel remove "'$work/my fo"
check_bash "1|" quarvel remove 0 1
# A file of the current directory is no login item.
check_bash "" quarvel remove no
check_bash "--help|--json|-z|" quarvel list -
check_bash "add|agent|" quarvel help a
check_bash "--force|" quarvel agent stop --f

# zsh: the items as _quarvel_items hands them to compadd, with the completion
# system's functions standing in by simple ones.
if command -v zsh >/dev/null; then
    got=$(zsh -f -c '
        _arguments() { :; }
        _call_program() { shift; "$@"; }
        _wanted() { shift 3; "$@"; }
        compadd() {
            local -a names
            local labels=""
            while (($#)); do
                case $1 in
                    -d) labels=$2; shift ;;
                    -*) ;;
                    *) names+=("$1") ;;
                esac
                shift
            done
            for name in $names; do print -rl -- "${(@P)name}"; done
            if [[ -n $labels ]]; then print -rl -- "${(@P)labels}"; fi
        }
        source "$1"
        _quarvel_items' zsh "$completions/_quarvel" | tr '\n' '|')
    expected="0|1|0  $work/notes.txt|1  $work/my folder|$work/notes.txt|$work/my folder|"
    [ "$got" = "$expected" ] || fail "zsh offers '$got', not '$expected'"
fi

# fish: loaded and asked as fish asks it.
if command -v fish >/dev/null; then
    got=$(cd "$work" && fish --no-config -c "source '$completions/quarvel.fish'
        complete -C 'quarvel remove '" | LC_ALL=C sort | tr '\n\t' '|:')
    expected="$work/my folder|$work/notes.txt|0:$work/notes.txt|1:$work/my folder|"
    [ "$got" = "$expected" ] || fail "fish completes remove as '$got', not '$expected'"
    # A file of the current directory is no login item.
    got=$(cd "$work" && fish --no-config -c "source '$completions/quarvel.fish'
        complete -C 'quarvel remove no'" | cut -f1)
    if printf '%s\n' "$got" | grep -qx 'notes.txt'; then
        fail "fish offers a file name for remove: $got"
    fi
fi

if [ "$failures" -ne 0 ]; then
    exit 1
fi
echo "completion test: passed"
