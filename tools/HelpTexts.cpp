// The help of quarvel and of each of its commands, as `quarvel --help`,
// `quarvel help COMMAND` and `quarvel COMMAND --help` print it.

#include "Tool.h"

const char kMainHelp[] =
    "Usage: quarvel COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Read and edit the current user's login items: the programs, documents and\n"
    "folders that open by themselves at login. The Tolvane agent keeps them and is\n"
    "started when it is not running.\n"
    "\n"
    "Commands:\n"
    "  list [--json|-z]                     show the login items with their positions\n"
    "  add [--hidden] [--again] PATH...     add each PATH at the end of the login items\n"
    "  remove POSITION|PATH...              remove login items by position or by path\n"
    "  agent status|stop [--force]          see or stop the Tolvane agent\n"
    "  help [COMMAND]                       show this help, or that command's help\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this help (after a command: that command's help)\n"
    "  --version       show the version\n"
    "\n"
    "Positions count from 0, as 'quarvel list' shows them.\n"
    "Run 'quarvel help COMMAND' for the details of a command.\n";

const char kListHelp[] =
    "Usage: quarvel list [--json|-z]\n"
    "\n"
    "Shows the login items in the agent's order, one a line, in aligned columns:\n"
    "the position (from 0), \"yes\" or \"no\" for hidden, and the item's path.\n"
    "Control characters in a path show as \\xHH; --json and -z give every byte exactly.\n"
    "\n"
    "  --json      print a JSON array of objects with \"position\" (from 0), \"url\"\n"
    "              (the file URL, exact), \"path\" (the path; bytes that are not UTF-8\n"
    "              show as U+FFFD) and \"hidden\" (true or false). This shape is stable.\n"
    "  -z, --null  print each item as POSITION, TAB, yes or no, TAB, the path's exact\n"
    "              bytes, and a NUL byte after it (for scripts: a path may hold any\n"
    "              byte but NUL). This shape is stable.\n";

const char kAddHelp[] =
    "Usage: quarvel add [--hidden] [--again] [-q] PATH...\n"
    "\n"
    "Adds each PATH (or file:// URL) at the end of the login items, in the order\n"
    "given, and prints one line for each: \"added POSITION PATH\". A relative PATH is\n"
    "taken from the current directory. Every PATH must name an existing file or\n"
    "folder. A PATH that is already a login item is not added again: the line reads\n"
    "\"already POSITION PATH\" and the exit status stays 0. When one PATH fails, the\n"
    "others are still added and the exit status is 1.\n"
    "\n"
    "A login item is kept as UTF-8 text in an autostart entry: a PATH that is not\n"
    "UTF-8, that holds a control character (a tab, a newline, ...) or that is longer\n"
    "than 1023 bytes cannot be added.\n"
    "\n"
    "  --hidden      the new items are marked hidden (stored and listed; desktops\n"
    "                have no \"start hidden\", so it changes nothing at login)\n"
    "  --again       add a PATH even when it is already a login item\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a PATH\n";

const char kRemoveHelp[] =
    "Usage: quarvel remove [-q] POSITION|PATH...\n"
    "\n"
    "Removes login items and prints one line for each: \"removed POSITION PATH\".\n"
    "An argument of digits only is a POSITION, as the first column of 'quarvel list'\n"
    "shows it (0 is the first item); a file:// URL or any other argument is a PATH,\n"
    "a relative one taken from the current directory (write ./7 for a file named 7),\n"
    "and removes every login item with that path.\n"
    "\n"
    "All arguments are resolved against one listing taken when the command starts,\n"
    "and the items are removed from the highest position down, so every POSITION\n"
    "means what 'quarvel list' showed. When an argument names no login item,\n"
    "nothing is removed and the exit status is 1.\n"
    "\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a POSITION or PATH\n";

const char kAgentHelp[] =
    "Usage: quarvel agent status|stop [--force] [-q]\n"
    "\n"
    "  status    show whether the Tolvane agent runs: its process id, its serial\n"
    "            number in the process table and its program. Exit status 0 when\n"
    "            it runs, 3 when it does not.\n"
    "  stop      ask the running agent to end (SIGTERM to the process that the\n"
    "            process table names) and wait until it has, 5 seconds at most.\n"
    "            The next request starts it again.\n"
    "  --force   with stop: when the agent has not ended 2 seconds after SIGTERM,\n"
    "            end it with SIGKILL (for an agent that hangs)\n"
    "  -q        print nothing but errors\n";
