// Reading the entry files of a directory listing: the kind that the listing gives
// each name, and the read that trusts it (no fstat), which must answer as the
// read that checks the file does, whatever the name holds by the time it is read.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TemporaryDirectory.h"
#include "gtest/gtest.h"
#include "platform/files/FileIO.h"

namespace {

struct Outcome {
    OSStatus status;
    int error;  // errno on failure
    std::string contents;
};

bool operator==(const Outcome &a, const Outcome &b) {
    return a.status == b.status && (a.status == noErr || a.error == b.error) &&
           a.contents == b.contents;
}

void PrintTo(const Outcome &outcome, std::ostream *stream) {
    *stream << "status " << outcome.status << " errno " << outcome.error << ", "
            << outcome.contents.size() << " bytes";
}

template <typename Read>
Outcome ReadWith(Read read) {
    Outcome outcome = {noErr, 0, "kept"};
    errno = 0;
    outcome.status = read(&outcome.contents);
    outcome.error = errno;
    return outcome;
}

// A name listed as a regular file may hold anything by the time it is opened (it
// was replaced since): each kind reads as the checked read reads it.
TEST(EntryFileRead, ListedReadAnswersAsTheCheckedRead) {
    TemporaryDirectory directory;
    const std::string large(40 * 1024, 'l');  // more than one read's room
    directory.MakeFile("small.desktop", "[Desktop Entry]\nName=s\n");
    directory.MakeFile("empty.desktop", "");
    directory.MakeFile("large.desktop", large);
    directory.MakeFile("limit.desktop", std::string(kSmallFileMaximumSize, 'm'));
    directory.MakeFile("huge.desktop", std::string(kSmallFileMaximumSize + 1, 'h'));
    directory.MakeDirectory("folder.desktop");
    ASSERT_EQ(mkfifo((directory.root + "/pipe.desktop").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", (directory.root + "/dangling.desktop").c_str()), 0);
    int descriptor = -1;
    ASSERT_EQ(OpenDirectory(directory.root, &descriptor), noErr);

    struct Case {
        const char *name;
        OSStatus status;
        size_t size;
    } cases[] = {
        {"small.desktop", noErr, 23},
        {"empty.desktop", noErr, 0},
        {"large.desktop", noErr, large.size()},
        {"limit.desktop", noErr, kSmallFileMaximumSize},
        {"huge.desktop", kStatusIOError, 0},
        {"folder.desktop", kStatusIOError, 0},
        {"pipe.desktop", kStatusIOError, 0},
        {"dangling.desktop", kStatusPathNotFound, 0},
        {"missing.desktop", kStatusPathNotFound, 0},
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.name);
        Outcome checked = ReadWith([&](std::string *contents) {
            return ReadSmallFile(descriptor, item.name, contents);
        });
        Outcome listed = ReadWith([&](std::string *contents) {
            return ReadListedSmallFile(descriptor, item.name, contents);
        });
        EXPECT_EQ(checked.status, item.status);
        EXPECT_EQ(listed, checked);
        EXPECT_EQ(listed.contents.size(), item.status == noErr ? item.size : 4u);
    }
    close(descriptor);
}

TEST(EntryFileRead, ListingTellsRegularFilesApart) {
    TemporaryDirectory directory;
    directory.MakeFile("file.desktop", "x");
    directory.MakeDirectory("folder.desktop");
    ASSERT_EQ(mkfifo((directory.root + "/pipe.desktop").c_str(), 0600), 0);
    ASSERT_EQ(symlink("file.desktop", (directory.root + "/link.desktop").c_str()), 0);
    int descriptor = -1;
    std::vector<ListedName> names;
    ASSERT_EQ(OpenDirectory(directory.root, &descriptor), noErr);
    ASSERT_EQ(ListOpenDirectoryKinds(descriptor, &names), noErr);
    close(descriptor);

    std::vector<std::string> regular, other;
    for (const ListedName &listed : names) {
        (listed.regular ? regular : other).push_back(listed.name);
    }
    std::sort(other.begin(), other.end());
    // A link is not taken for what it leads to: its file is checked when read.
    EXPECT_EQ(regular, std::vector<std::string>{"file.desktop"});
    EXPECT_EQ(other,
              (std::vector<std::string>{"folder.desktop", "link.desktop", "pipe.desktop"}));
}

}  // namespace
