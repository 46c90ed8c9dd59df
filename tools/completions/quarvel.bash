# bash completion for quarvel. Needs nothing but bash itself; installed where
# bash-completion loads it on demand.

# The current login items for `remove`: each position and each path, as
# `quarvel list -z` gives them (POSITION TAB HIDDEN TAB PATH, each ended by NUL),
# those that begin with $1 in COMPREPLY.
_quarvel_items() {
    local current=$1
    local record
    local -a records

    # The word as typed, unquoted: an opening quote dropped, backslashes taken away.
    if [[ $current == [\"\']* ]]; then
        current=${current:1}
    else
        current=${current//\\/}
    fi

    mapfile -d '' -t records < <(command quarvel list -z 2>/dev/null)
    for record in "${records[@]}"; do
        local position=${record%%$'\t'*}
        local path=${record#*$'\t'*$'\t'}
        if [[ $position == "$current"* ]]; then
            COMPREPLY+=("$position")
        fi
        if [[ $path == "$current"* ]]; then
            COMPREPLY+=("$path")
        fi
    done
}

_quarvel() {
    local current=${COMP_WORDS[COMP_CWORD]}
    local command=""
    local word
    local index

    COMPREPLY=()
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        if [[ $word != -* ]]; then
            command=$word
            break
        fi
    done

    case $command in
        "")
            if [[ $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$current")
            else
                mapfile -t COMPREPLY < <(compgen -W "list add remove disable enable agent help" -- "$current")
            fi
            ;;
        help)
            if ((COMP_CWORD == index + 1)); then
                mapfile -t COMPREPLY < <(compgen -W "list add remove disable enable agent help" -- "$current")
            fi
            ;;
        list)
            mapfile -t COMPREPLY < <(compgen -W "--json -z --help" -- "$current")
            ;;
        add)
            if [[ $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--hidden --again --quiet -q --help --" \
                    -- "$current")
            else
                # Files and folders, one completion a line so that names with
                # spaces stay whole.
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$current")
            fi
            ;;
        remove | disable)
            if [[ $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--quiet -q --help --" -- "$current")
            else
                # Quoted as file names are, so that a path with spaces stays one word.
                compopt -o filenames 2>/dev/null
                _quarvel_items "$current"
            fi
            ;;
        enable)
            if [[ $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--quiet -q --help --" -- "$current")
            else
                # What is off is not listed: its path or entry file.
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$current")
            fi
            ;;
        agent)
            if ((COMP_CWORD == index + 1)); then
                mapfile -t COMPREPLY < <(compgen -W "status stop --help" -- "$current")
            elif [[ ${COMP_WORDS[index + 1]} == stop && $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "--force --quiet -q" -- "$current")
            fi
            ;;
    esac
    return 0
}

complete -F _quarvel quarvel
