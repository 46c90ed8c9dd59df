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
    "  list [--json|-z] [--all]             show the login items with their positions\n"
    "  add [--hidden] [--again] PATH...     add each PATH at the end of the login items\n"
    "  remove POSITION|PATH...              remove login items by position or by path\n"
    "  disable POSITION|PATH...             switch login items off, keeping them\n"
    "  enable PATH...                       switch login items that are off on again\n"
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
    "       quarvel list --all [--json]\n"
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
    "              byte but NUL). This shape is stable.\n"
    "  --all       show every autostart entry of this session instead, login item or\n"
    "              not: its state (login item, switched off, not for this desktop,\n"
    "              program missing, part of the desktop, unreadable), its file, what\n"
    "              it opens and why. With --json: an array of objects with \"file\",\n"
    "              \"directory\", \"path\", \"state\" and \"reason\".\n";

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
    "and removes every login item with that path, or the item of that entry file\n"
    "(~/.config/autostart/NAME.desktop, or the system one it comes from).\n"
    "\n"
    "The agent resolves every argument before it removes anything, then removes\n"
    "from the highest position down; a POSITION is removed only while it still holds\n"
    "the item 'quarvel list' showed there. When an argument names no login item, or\n"
    "its position holds another one now, nothing is removed and the exit status is 1.\n"
    "\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a POSITION or PATH\n";

const char kDisableHelp[] =
    "Usage: quarvel disable [-q] POSITION|PATH...\n"
    "\n"
    "Switches login items off without deleting them, and prints one line for each:\n"
    "\"disabled POSITION PATH\". Every desktop then skips the item at login; it\n"
    "leaves the list, shows as \"off\" in 'quarvel list --all', and keeps its place,\n"
    "its hidden flag and everything else of its entry for 'quarvel enable'.\n"
    "Arguments are named as for 'quarvel remove'; when one names no login item,\n"
    "nothing is switched off and the exit status is 1.\n"
    "\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a POSITION or PATH\n";

const char kEnableHelp[] =
    "Usage: quarvel enable [-q] PATH...\n"
    "\n"
    "Switches login items that 'quarvel disable' switched off on again, each in the\n"
    "place it had, and prints one line for each: \"enabled PATH\". A PATH is what the\n"
    "item opens or its entry file, as for 'quarvel remove'. When one names no item\n"
    "that is off, nothing is switched on and the exit status is 1.\n"
    "\n"
    "  -q, --quiet   print nothing but errors\n"
    "  --            end of options: every argument after it is a PATH\n";

const char kAgentHelp[] =
    "Usage: quarvel agent status|stop [--force] [-q]\n"
    "\n"
    "  status    show whether the Tolvane agent runs: its process id, its serial\n"
    "            number in the process table and its program (\"program replaced:\"\n"
    "            when an upgrade replaced or removed it since it started). Exit\n"
    "            status 0 when it runs, 3 when it does not.\n"
    "  stop      ask the running agent to end (SIGTERM to the process that the\n"
    "            process table names) and wait until it has, 5 seconds at most.\n"
    "            The next request starts it again.\n"
    "  --force   with stop: when the agent has not ended 2 seconds after SIGTERM,\n"
    "            end it with SIGKILL (for an agent that hangs)\n"
    "  -q        print nothing but errors\n";
