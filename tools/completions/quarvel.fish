# fish completion for quarvel.

set -l commands list add remove agent help

complete -c quarvel -f
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -l help -s h -d 'Show the help'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -l version -d 'Show the version'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a list -d 'Show the login items with their positions'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a add -d 'Add paths at the end of the login items'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Remove login items by position or by path'
complete -c quarvel -n "not __fish_seen_subcommand_from $commands" -a agent -d 'See or stop the Tolvane agent'

complete -c quarvel -n "__fish_seen_subcommand_from list" -l json -d 'Print a JSON array'
complete -c quarvel -n "__fish_seen_subcommand_from add" -l hidden -d 'Mark the new items hidden'
complete -c quarvel -n "__fish_seen_subcommand_from add" -l again -d 'Add even when already a login item'
complete -c quarvel -n "__fish_seen_subcommand_from add remove" -s q -l quiet -d 'Print nothing but errors'
complete -c quarvel -n "__fish_seen_subcommand_from add remove" -F
complete -c quarvel -n "__fish_seen_subcommand_from agent; and not __fish_seen_subcommand_from status stop" -a status -d 'Show whether the agent runs'
complete -c quarvel -n "__fish_seen_subcommand_from agent; and not __fish_seen_subcommand_from status stop" -a stop -d 'Stop the agent'
