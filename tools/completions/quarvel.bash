# bash completion for quarvel. Needs nothing but bash itself; installed where
# bash-completion loads it on demand.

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
                mapfile -t COMPREPLY < <(compgen -W "list add remove agent help" -- "$current")
            fi
            ;;
        list)
            mapfile -t COMPREPLY < <(compgen -W "--json --help" -- "$current")
            ;;
        add | remove)
            local options="--quiet -q --help --"
            if [[ $command == add ]]; then
                options="--hidden --again $options"
            fi
            if [[ $current == -* ]]; then
                mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
            else
                # Files and folders, one completion a line so that names with
                # spaces stay whole.
                compopt -o filenames 2>/dev/null
                mapfile -t COMPREPLY < <(compgen -f -- "$current")
            fi
            ;;
        agent)
            if ((COMP_CWORD == index + 1)); then
                mapfile -t COMPREPLY < <(compgen -W "status stop --help" -- "$current")
            fi
            ;;
    esac
    return 0
}

complete -F _quarvel quarvel
