// File URLs: text, path bytes, parsing and the way to and from file references.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ValuesTestSupport.h"
#include "platform/Files.h"
#include "platform/PropertyList.h"
#include "platform/Status.h"

namespace {

// The length travels with the bytes, so a path with a zero byte inside reaches the library whole.
// The caller releases the result, which is null when the bytes are refused.
PLURLRef MakeURL(const std::string &path, bool isDirectory) {
    return PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, (const UInt8 *)path.data(),
                                                   (PLIndex)path.size(), isDirectory);
}

std::string PathOf(PLURLRef url) {
    // Starting at -1 makes a call that never sets the count fail loudly: the cast gives a size
    // that std::string refuses, not an empty path.
    PLIndex count = -1;
    const UInt8 *bytes = PLURLGetFileSystemBytes(url, &count);
    return std::string((const char *)bytes, (size_t)count);
}

// The temporary string is released here, and the caller owns the returned URL, if there is one.
PLURLRef ParseURL(const std::string &text) {
    PLStringRef string = PLStringCreateWithBytes(kPLAllocatorDefault, (const UInt8 *)text.data(),
                                                 (PLIndex)text.size());
    PLURLRef url = PLURLCreateWithString(kPLAllocatorDefault, string);
    PLRelease(string);
    return url;
}

// A path of exactly length bytes: directories of 200 bytes and a file name.
std::string LongPath(size_t length) {
    std::string path;
    while (path.size() < length) {
        // A turn adds a slash and at most 199 letters, and the last turn is cut to fit. For 1023,
        // five turns give 1000 bytes, then a slash and 22 letters follow.
        path += "/" + std::string(std::min<size_t>(199, length - path.size() - 1), 'd');
    }
    return path;
}

}  // namespace

TEST(URL, PathsRoundTripExactly) {
    std::string longPath = LongPath(1023);
    std::string longerPath = LongPath(4000);
    struct Case {
        std::string path;
        bool isDirectory;
        std::string text;
    };
    const Case cases[] = {
        {"/Applications/Mail.app", false, "file:///Applications/Mail.app"},
        {"/home/me/My Documents", false, "file:///home/me/My%20Documents"},
        {"/tmp/100%", false, "file:///tmp/100%25"},
        {"/tmp/a#b?c", false, "file:///tmp/a%23b%3Fc"},
        {"/tmp/caf\xC3\xA9", false, "file:///tmp/caf%C3%A9"},
        {"/tmp/\xFF\xFE\x80", false, "file:///tmp/%FF%FE%80"},  // not UTF-8
        {"/tmp/tab\there\nnewline\x7F", false, "file:///tmp/tab%09here%0Anewline%7F"},
        {"/tmp/<\"quoted\">\\{|}^`[]", false,
         "file:///tmp/%3C%22quoted%22%3E%5C%7B%7C%7D%5E%60%5B%5D"},
        {"/tmp/keep-._~!$&'()*+,;=:@", false, "file:///tmp/keep-._~!$&'()*+,;=:@"},
        {"/no/such/object/anywhere", false, "file:///no/such/object/anywhere"},
        {"/Users/me/Folder", true, "file:///Users/me/Folder/"},
        {"/Users/me/Folder/", true, "file:///Users/me/Folder/"},
        {"/", true, "file:///"},
        {longPath, false, "file://" + longPath},
        {longerPath, false, "file://" + longerPath},
    };
    for (const Case &row : cases) {
        // The cut keeps the two long-path rows from flooding a failure message.
        SCOPED_TRACE(row.text.substr(0, 80));
        PLURLRef url = MakeURL(row.path, row.isDirectory);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(Text(PLURLGetString(url)), row.text);
        EXPECT_EQ(PathOf(url), row.path);
        EXPECT_EQ(PLURLHasDirectoryPath(url) != 0, row.isDirectory);

        PLURLRef parsed = PLURLCreateWithString(kPLAllocatorDefault, PLURLGetString(url));
        ASSERT_NE(parsed, nullptr);
        // A folder made without a trailing slash still equals its parsed twin, although their path
        // bytes differ, as the next check shows.
        EXPECT_TRUE(PLEqual(parsed, url));
        std::string parsedPath = PathOf(parsed);
        // Creation keeps the given bytes, but the text of a folder ends in a slash and parsing
        // keeps that slash. So "/Users/me/Folder" comes back as "/Users/me/Folder/", while the
        // other rows come back unchanged.
        std::string slashed =
            row.path.back() == '/' || !row.isDirectory ? row.path : row.path + "/";
        EXPECT_EQ(parsedPath, slashed);
        EXPECT_EQ(PLURLHasDirectoryPath(parsed) != 0, row.isDirectory);
        PLRelease(parsed);
        PLRelease(url);
    }
}

TEST(URL, ParsingFileURLs) {
    struct Case {
        const char *text;
        const char *path;  // null: no URL
        const char *canonical;
    };
    // Accepted rows show what parsing normalizes: scheme and host ignore case, localhost
    // disappears, an escaped slash becomes a real separator, and raw bytes outside ASCII are
    // escaped in the canonical text. The refused rows cover other schemes and hosts, missing
    // paths, broken escapes, an escaped zero byte, queries, fragments and a bare space.
    const Case cases[] = {
        {"file:///tmp/a", "/tmp/a", "file:///tmp/a"},
        {"file://localhost/tmp/a", "/tmp/a", "file:///tmp/a"},
        {"FILE://LocalHost/tmp/a", "/tmp/a", "file:///tmp/a"},
        {"file:///tmp/a%2fb%2Fc", "/tmp/a/b/c", "file:///tmp/a/b/c"},
        {"file:///tmp/caf%c3%a9", "/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
        {"file:///tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
        {"file:///tmp/dir/", "/tmp/dir/", "file:///tmp/dir/"},
        {"http://example.org/a", nullptr, nullptr},
        {"file://otherhost/tmp/a", nullptr, nullptr},
        {"file:/tmp/a", nullptr, nullptr},
        {"file://", nullptr, nullptr},
        {"file://localhost", nullptr, nullptr},
        {"/tmp/a", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"file:///tmp/a%2", nullptr, nullptr},
        {"file:///tmp/a%", nullptr, nullptr},
        {"file:///tmp/a%zz", nullptr, nullptr},
        {"file:///tmp/a%00b", nullptr, nullptr},
        {"file:///tmp/a?query", nullptr, nullptr},
        {"file:///tmp/a#fragment", nullptr, nullptr},
        {"file:///tmp/a b", nullptr, nullptr},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.text);
        PLURLRef url = ParseURL(row.text);
        if (row.path == nullptr) {
            EXPECT_EQ(url, nullptr);
        } else {
            ASSERT_NE(url, nullptr);
            EXPECT_EQ(PathOf(url), row.path);
            EXPECT_EQ(Text(PLURLGetString(url)), row.canonical);
        }
        // Testing the URL itself, not the expectation, also releases one that was made where none
        // was expected.
        if (url != nullptr) {
            PLRelease(url);
        }
    }
    EXPECT_EQ(PLURLCreateWithString(kPLAllocatorDefault, nullptr), nullptr);
}

TEST(URL, RefusesBytesThatAreNoAbsolutePath) {
    EXPECT_EQ(MakeURL("relative/path", false), nullptr);
    EXPECT_EQ(MakeURL("", false), nullptr);
    // The explicit 8 keeps the zero byte and the "b" after it; built from the literal alone, the
    // string would end after "/tmp/a" and be a valid path.
    EXPECT_EQ(MakeURL(std::string("/tmp/a\0b", 8), false), nullptr);
    // A null pointer with a positive count and a valid pointer with a negative count must both be
    // refused.
    EXPECT_EQ(PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, nullptr, 4, false),
              nullptr);
    EXPECT_EQ(PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, (const UInt8 *)"/tmp",
                                                      -1, false),
              nullptr);
}

TEST(URL, ToAndFromFileReferences) {
    TemporaryDirectory directory;
    // The name mixes characters that need escaping in a URL, a two-byte UTF-8 letter and a byte
    // that is not UTF-8, so a lossy step on the way would show.
    std::string file = directory.MakeFile("odd name #1 100% caf\xC3\xA9 \xFF");
    std::string folder = directory.MakeDirectory("folder");

    FSRef ref = {};
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)file.c_str(), &ref, nullptr), noErr);
    PLURLRef fileURL = PLURLCreateFromFSRef(kPLAllocatorDefault, &ref);
    ASSERT_NE(fileURL, nullptr);
    EXPECT_EQ(PathOf(fileURL), file);
    EXPECT_FALSE(PLURLHasDirectoryPath(fileURL));

    // The second reference is made from the text alone, which closes the circle from path to
    // reference, URL, text, reference and path.
    PLURLRef parsed = PLURLCreateWithString(kPLAllocatorDefault, PLURLGetString(fileURL));
    ASSERT_NE(parsed, nullptr);
    FSRef back = {};
    ASSERT_TRUE(PLURLGetFSRef(parsed, &back));
    UInt8 path[1024];
    ASSERT_EQ(FSRefMakePath(&back, path, sizeof(path)), noErr);
    EXPECT_EQ(std::string((const char *)path), file);

    ASSERT_EQ(FSPathMakeRef((const UInt8 *)folder.c_str(), &ref, nullptr), noErr);
    PLURLRef folderURL = PLURLCreateFromFSRef(kPLAllocatorDefault, &ref);
    ASSERT_NE(folderURL, nullptr);
    // No caller passed a directory flag here; it has to come from the object that the reference
    // names.
    EXPECT_TRUE(PLURLHasDirectoryPath(folderURL));
    std::string folderText = Text(PLURLGetString(folderURL));
    EXPECT_EQ(folderText.back(), '/');
    EXPECT_EQ(folderText.substr(0, 7), "file://");

    // A URL of something that is gone names no object.
    ASSERT_EQ(unlink(file.c_str()), 0);
    FSRef untouched = {};
    // The fill pattern makes a write to the output visible: a failed lookup must leave the
    // caller's reference as it was.
    memset(&untouched, 0x5A, sizeof(untouched));
    FSRef probe = untouched;
    EXPECT_FALSE(PLURLGetFSRef(parsed, &probe));
    EXPECT_EQ(memcmp(&probe, &untouched, sizeof(probe)), 0);
    // This reference was taken while the file existed, and it gives no URL once the file is gone.
    EXPECT_EQ(PLURLCreateFromFSRef(kPLAllocatorDefault, &back), nullptr);

    PLRelease(fileURL);
    PLRelease(parsed);
    PLRelease(folderURL);
}

TEST(URL, AReferenceToALongPath) {
    TemporaryDirectory directory;
    std::string path = directory.Path();
    // Each level adds 201 bytes and must exist before the next one is made, so mkdir runs inside
    // the loop. The path ends up between 3000 and 3200 bytes long.
    while (path.size() < 3000) {
        path += "/" + std::string(200, 'n');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    FSRef ref = {};
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)path.c_str(), &ref, nullptr), noErr);
    PLURLRef url = PLURLCreateFromFSRef(kPLAllocatorDefault, &ref);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(PathOf(url), path);
    // The slash at the end is there because the reference names a directory, although the path
    // bytes checked above have none.
    EXPECT_EQ(Text(PLURLGetString(url)), "file://" + path + "/");
    PLRelease(url);

    // A path of 3000 bytes or more cannot fit in 1024, and the call must report that instead of
    // returning a shortened path.
    UInt8 small[1024];
    EXPECT_EQ(FSRefMakePath(&ref, small, sizeof(small)), kStatusBufferTooSmall);
}
