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
// format are ignored (the last gives no names).
void OrderJournalReplay(const std::string &contents, std::vector<std::string> *names);

// Replays the journal file of directory; a missing or unreadable file gives no
// names. kStatusIOError when it could not be read for a cause that may pass
// (FileErrorIsTransient; then *names is left alone). The file is not kept open:
// OrderJournalRewrite opens it for appends.
OSStatus OrderJournalRead(const std::string &directory, std::vector<std::string> *names);

// Whether the next change must rewrite the journal instead of appending: it is
// not open, someone removed it (the changes would go with it), or it holds more
// than 2 * itemCount + 256 lines.
bool OrderJournalNeedsRewrite(OrderJournal *journal, size_t itemCount);

// Writes the journal anew as these names, atomically and durably (making the
// state directory when missing), and opens it for appends. kStatusIOError.
OSStatus OrderJournalRewrite(OrderJournal *journal, const std::vector<std::string> &names);

// Appends one change ('+' or '-'); durable makes it survive a power loss before
// the call returns. On failure the journal is closed, so that the next change
// rewrites it. kStatusIOError.
OSStatus OrderJournalAppend(OrderJournal *journal, char change, const std::string &name,
                            bool durable);

void OrderJournalClose(OrderJournal *journal);
