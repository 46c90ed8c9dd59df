# fish completion for quarvel.

set -l commands list add remove disable enable agent help

complete -c quarvel -f
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -l help -s h -d 'Show the help'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -l version -d 'Show the version'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a list -d 'Show the login items with their positions'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a add -d 'Add paths at the end of the login items'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Remove login items by position or by path'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a disable -d 'Switch login items off, keeping them'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a enable -d 'Switch login items that are off on again'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a agent -d 'See or stop the Tolvane agent'

# The current login items for `remove`: each position, described by its path, and
# each path, as `quarvel list -z` gives them (POSITION TAB HIDDEN TAB PATH, each
# ended by NUL). A path with a tab or a newline cannot be one completion.
function __quarvel_items
    command -q quarvel; or return
    for record in (command quarvel list -z 2>/dev/null | string split0)
        set -l fields (string split -m 2 \t -- $record)
        if test (count $fields) -ne 3; or string match -qr '[\t\n]' -- $fields[3]
            continue
        end
        printf '%s\t%s\n' $fields[1] $fields[3]
        printf '%s\n' $fields[3]
    end
end

complete -c quarvel -n "__fish_seen_subcommand_from help" -a 'list add remove disable enable agent'
complete -c quarvel -n "__fish_seen_subcommand_from list" -l json -d 'Print a JSON array'
complete -c quarvel -n "__fish_seen_subcommand_from list" -s z -l null -d 'Print NUL-ended records of exact bytes'
complete -c quarvel -n "__fish_seen_subcommand_from add" -l hidden -d 'Mark the new items hidden'
complete -c quarvel -n "__fish_seen_subcommand_from add" -l again -d 'Add even when already a login item'
complete -c quarvel -n "__fish_seen_subcommand_from add remove disable enable" -s q -l quiet -d 'Print nothing but errors'
complete -c quarvel -n "__fish_seen_subcommand_from add" -F
complete -c quarvel -n "__fish_seen_subcommand_from remove disable" -a '(__quarvel_items)'
complete -c quarvel -n "__fish_seen_subcommand_from enable" -F
complete -c quarvel -n "__fish_seen_subcommand_from stop" -l force -d 'SIGKILL when SIGTERM does not end it'
complete -c quarvel -n "__fish_seen_subcommand_from agent; and not __fish_seen_subcommand_from status stop" -a status -d 'Show whether the agent runs'
complete -c quarvel -n "__fish_seen_subcommand_from agent; and not __fish_seen_subcommand_from status stop" -a stop -d 'Stop the agent'
