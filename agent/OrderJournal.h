// The store's order of the items, kept as a journal in its state directory.
//
// The file `order` holds a header line `tolvane order 1`, then one line per change:
// `+name` (the name joins the end) or `-name` (it leaves), with `\\` and `\n`
// escaped in names. Replaying the lines gives the order. Appends are cheap; when
// the journal holds far more lines than names it is rewritten whole, atomically.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "platform/Status.h"

extern const char kOrderFileName[];  // "order"

struct OrderJournal {
    std::string directory;  // the state directory
    int descriptor = -1;    // open for appends, or -1: the next change rewrites it
    size_t lines = 0;       // change lines in the file
};

// The names in the order that the journal text gives: a name added again after
// it left moves to the end. A torn last line, unknown lines and a text of another
// format are ignored (the last gives no names). *compact, when not null, tells
// whether the text is already what a rewrite as these names would make of them:
// the header, then one `+` line per name and nothing else, the last line whole.
void OrderJournalReplay(const std::string &contents, std::vector<std::string> *names,
                        bool *compact = nullptr);

// Replays the journal file of directory; a missing or unreadable file gives no
// names (and is not compact). kStatusIOError when it could not be read for a cause
// that may pass (FileErrorIsTransient; then *names is left alone). The file is not
// kept open: OrderJournalRewrite, or OrderJournalReopen, opens it for appends.
OSStatus OrderJournalRead(const std::string &directory, std::vector<std::string> *names,
                          bool *compact = nullptr);

// Opens the journal as it is for appends, when it is compact and holds the order
// already (lines: its change lines), and syncs what it holds. kAgentErrStateStorage
// (the journal stays closed, so that the next change rewrites it).
OSStatus OrderJournalReopen(OrderJournal *journal, size_t lines);

// Whether the next change must rewrite the journal instead of appending: it is
// not open, someone removed it (the changes would go with it), or it holds more
// than 2 * itemCount + 256 lines.
bool OrderJournalNeedsRewrite(OrderJournal *journal, size_t itemCount);

// Writes the journal anew as these names, atomically and durably (making the
// state directory when missing), and opens it for appends. kAgentErrStateStorage.
OSStatus OrderJournalRewrite(OrderJournal *journal, const std::vector<std::string> &names);

// Appends one change ('+' or '-'); durable makes it survive a power loss before
// the call returns. On failure the journal is closed, so that the next change
// rewrites it. kAgentErrStateStorage.
OSStatus OrderJournalAppend(OrderJournal *journal, char change, const std::string &name,
                            bool durable);

void OrderJournalClose(OrderJournal *journal);
