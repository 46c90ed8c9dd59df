#include "OrderJournal.h"

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "NameIndex.h"
#include "platform/files/FileIO.h"

const char kOrderFileName[] = "order";
static const char kOrderHeader[] = "tolvane order 1";
// The journal grows with the items (a line per name, up to 2n + 256 lines): far
// past what an entry file may hold, but not without bound.
static const size_t kOrderJournalMaximumSize = (size_t)256 * 1024 * 1024;

// The backslash has to be escaped along with the newline. Otherwise a name holding a backslash and
// then an n would come back with a newline in it. After this no raw newline is left in a name,
// which lets the replay split the text at newlines alone.
static void EscapeOrderName(const std::string &name, std::string *line) {
    for (char character : name) {
        if (character == '\\') {
            *line += "\\\\";
        } else if (character == '\n') {
            *line += "\\n";
        } else {
            *line += character;
        }
    }
}

// The reverse of EscapeOrderName. A backslash before a character other than n gives that
// character, and a lone backslash at the end of the text stays as it is.
static void UnescapeOrderName(std::string_view text, std::string *name) {
    std::string result;

    if (text.find('\\') == std::string_view::npos) {
        result.assign(text.data(), text.size());
    } else {
        for (size_t index = 0; index < text.size(); index++) {
            if (text[index] == '\\' && index + 1 < text.size()) {
                result += text[index + 1] == 'n' ? '\n' : text[index + 1];
                index++;
            } else {
                result += text[index];
            }
        }
    }
    *name = std::move(result);
}

void OrderJournalReplay(const std::string &contents, std::vector<std::string> *names,
                        bool *compact) {
    // Every name met, listed or not, and where each listed one is among them.
    size_t lines = (size_t)std::count(contents.begin(), contents.end(), '\n');
    std::vector<std::pair<std::string, bool>> replayed;
    auto nameAt = [&replayed](uint32_t place) { return std::string_view(replayed[place].first); };
    NameIndex<uint32_t, UINT32_MAX> listedAt;
    std::vector<std::string> result;
    size_t position = 0;
    bool headerSeen = false;
    bool onlyAdds = true;  // every line after the header adds a name not listed yet

    replayed.reserve(lines);
    listedAt.Reserve(lines, nameAt);
    while (position < contents.size()) {
        size_t end = contents.find('\n', position);
        if (end == std::string::npos) {
            break;
        }
        std::string_view line(contents.data() + position, end - position);
        position = end + 1;
        if (!headerSeen) {
            headerSeen = line == kOrderHeader;
            if (!headerSeen) {
                break;
            }
        } else if (line.size() > 1 && (line[0] == '+' || line[0] == '-') &&
                   replayed.size() < UINT32_MAX) {
            // Met as the last name, and taken back unless it is a name added anew.
            replayed.emplace_back(std::string(), true);
            std::string &name = replayed.back().first;
            UnescapeOrderName(line.substr(1), &name);
            uint32_t *found = listedAt.InsertOrFind((uint32_t)(replayed.size() - 1), nameAt);
            if (found != nullptr || line[0] == '-') {
                onlyAdds = false;
                if (found != nullptr && line[0] == '-') {
                    replayed[*found].second = false;
                }
                if (line[0] == '-') {
                    listedAt.Erase(name, nameAt);  // listed before, or just now
                }
                replayed.pop_back();
            }
        } else {
            onlyAdds = false;
        }
    }
    if (compact != nullptr) {
        // A torn last line would swallow the next append: not compact either.
        *compact = headerSeen && onlyAdds && position == contents.size();
    }
    listedAt.Clear();  // it reads the names moved out below
    result.reserve(replayed.size());
    for (auto &entry : replayed) {
        if (entry.second) {
            result.push_back(std::move(entry.first));
        }
    }
    *names = std::move(result);
}

// The journal's text; a missing or unreadable file gives an empty text.
// kStatusIOError when it could not be read for a cause that may pass.
static OSStatus ReadJournalText(const std::string &directory, std::string *contents) {
    OSStatus err = noErr;
    int directoryDescriptor = -1;
    std::string text;

    if (OpenDirectory(directory, &directoryDescriptor) != noErr) {
        err = FileErrorIsTransient(errno) ? kStatusIOError : noErr;
    } else {
        if (ReadSmallFile(directoryDescriptor, kOrderFileName, &text, nullptr,
                          kOrderJournalMaximumSize) != noErr) {
            err = FileErrorIsTransient(errno) ? kStatusIOError : noErr;
            text.clear();
        }
        close(directoryDescriptor);
    }
    if (err == noErr) {
        *contents = std::move(text);
    }
    return err;
}

OSStatus OrderJournalRead(const std::string &directory, std::vector<std::string> *names,
                          bool *compact) {
    std::string contents;
    OSStatus err = ReadJournalText(directory, &contents);

    if (err == noErr) {
        OrderJournalReplay(contents, names, compact);
    }
    return err;
}

OSStatus OrderJournalReopen(OrderJournal *journal, size_t lines) {
    OSStatus err = noErr;

    OrderJournalClose(journal);
    err = OpenFileForAppend(journal->directory + "/" + kOrderFileName, &journal->descriptor);
    // What an earlier run appended without a sync becomes durable here, as a
    // rewrite would make it; a file with nothing unwritten costs next to nothing.
    if (err == noErr) {
        err = SyncFileData(journal->descriptor);
    }
    if (err == noErr) {
        journal->lines = lines;
    } else {
        OrderJournalClose(journal);
        err = kAgentErrStateStorage;
    }
    return err;
}

void OrderJournalClose(OrderJournal *journal) {
    if (journal->descriptor >= 0) {
        close(journal->descriptor);
        journal->descriptor = -1;
    }
}

bool OrderJournalNeedsRewrite(OrderJournal *journal, size_t itemCount) {
    struct stat status;

    // A link count of 0 means that the open file no longer has a name, because it was removed or
    // another file was renamed over it. Appends would still succeed but be lost on close.
    if (journal->descriptor >= 0 &&
        (fstat(journal->descriptor, &status) != 0 || status.st_nlink == 0)) {
        OrderJournalClose(journal);
    }
    // With 10 items the limit is 2 * 10 + 256 = 276, so 277 lines ask for a rewrite. The constant
    // keeps short lists from being rewritten every few changes.
    return journal->descriptor < 0 || journal->lines > 2 * itemCount + 256;
}

OSStatus OrderJournalRewrite(OrderJournal *journal, const std::vector<std::string> &names) {
    OSStatus err = noErr;
    std::string contents = std::string(kOrderHeader) + "\n";

    for (const std::string &name : names) {
        contents += '+';
        EscapeOrderName(name, &contents);
        contents += '\n';
    }
    OrderJournalClose(journal);
    MakeDirectories(journal->directory, 0700);  // when it was removed
    err = WriteFileDurably(journal->directory, kOrderFileName, contents, 0600, true, nullptr);
    if (err == noErr) {
        err = OpenFileForAppend(journal->directory + "/" + kOrderFileName, &journal->descriptor);
    }
    if (err == noErr) {
        journal->lines = names.size();
    } else {
        err = kAgentErrStateStorage;  // the journal lives in the state directory
    }
    return err;
}

OSStatus OrderJournalAppend(OrderJournal *journal, char change, const std::string &name,
                            bool durable) {
    OSStatus err = noErr;
    std::string line(1, change);

    EscapeOrderName(name, &line);
    line += '\n';
    if (journal->descriptor < 0) {
        err = kStatusIOError;
    }
    if (err == noErr) {
        err = WriteAll(journal->descriptor, line);
    }
    if (err == noErr) {
        journal->lines++;
    }
    if (err == noErr && durable) {
        err = SyncFileData(journal->descriptor);
    }
    if (err != noErr) {
        OrderJournalClose(journal);  // the next change rewrites it whole
        err = kAgentErrStateStorage;
    }
    return err;
}
