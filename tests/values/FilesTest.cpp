// File-system references.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ValuesTestSupport.h"
#include "platform/files/FilesPrivate.h"
#include "platform/Status.h"

namespace {

OSStatus MakeRef(const std::string &path, FSRef *ref, Boolean *isDirectory = nullptr) {
    return FSPathMakeRef((const UInt8 *)path.c_str(), ref, isDirectory);
}

std::string PathOf(const FSRef &ref) {
    UInt8 path[1024];
    OSStatus err = FSRefMakePath(&ref, path, sizeof(path));
    return err == noErr ? std::string((const char *)path) : "status " + std::to_string(err);
}

}  // namespace

TEST(Files, ReferencesNameExistingObjects) {
    TemporaryDirectory directory;
    std::string file = directory.MakeFile("file");
    std::string folder = directory.MakeDirectory("folder");

    FSRef fileRef = {};
    FSRef again = {};
    Boolean isDirectory = 7;
    ASSERT_EQ(MakeRef(file, &fileRef, &isDirectory), noErr);
    EXPECT_EQ(isDirectory, 0);
    EXPECT_EQ(PathOf(fileRef), file);
    ASSERT_EQ(MakeRef(file, &again), noErr);
    EXPECT_EQ(memcmp(&fileRef, &again, sizeof(FSRef)), 0);  // one table entry per path

    FSRef folderRef = {};
    ASSERT_EQ(MakeRef(folder, &folderRef, &isDirectory), noErr);
    EXPECT_EQ(isDirectory, 1);
    EXPECT_EQ(PathOf(folderRef), folder);

    // Copied by value.
    FSRef copy = folderRef;
    EXPECT_EQ(PathOf(copy), folder);
}

// Short paths travel in the reference itself, longer ones through the table: both
// sides of the boundary, and a long path, give their path and object back, also
// after the object was replaced.
TEST(Files, EveryPathLengthRoundTrips) {
    TemporaryDirectory directory;
    ASSERT_LT(directory.Path().size() + 2, (size_t)40);
    for (size_t length : {(size_t)40, (size_t)47, (size_t)48, (size_t)49, (size_t)200}) {
        std::string name(length - directory.Path().size() - 1, 'n');
        std::string file = directory.MakeFile(name);
        ASSERT_EQ(file.size(), length);
        FSRef ref = {};
        ASSERT_EQ(MakeRef(file, &ref), noErr);
        EXPECT_EQ(PathOf(ref), file);
        std::string newcomer = directory.MakeFile("newcomer");  // another inode
        ASSERT_EQ(rename(newcomer.c_str(), file.c_str()), 0);
        UInt8 path[1024];
        EXPECT_EQ(FSRefMakePath(&ref, path, sizeof(path)), kStatusFileNotFound) << length;
    }
}

TEST(Files, PathsThatNameNothing) {
    TemporaryDirectory directory;
    std::string file = directory.MakeFile("file");
    std::string tooLong = "/" + std::string(PATH_MAX + 10, 'x');
    struct Case {
        std::string path;
        OSStatus expected;
    };
    const Case cases[] = {
        {directory.Path() + "/missing", kStatusPathNotFound},
        {file + "/below-a-file", kStatusPathNotFound},
        {"", kStatusPathInvalid},
        {tooLong, kStatusPathInvalid},
    };
    for (const Case &row : cases) {
        FSRef ref;
        memset(&ref, 0x33, sizeof(ref));
        FSRef before = ref;
        EXPECT_EQ(MakeRef(row.path, &ref), row.expected) << row.path.substr(0, 80);
        EXPECT_EQ(memcmp(&ref, &before, sizeof(ref)), 0);
    }
    FSRef ref = {};
    EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), kStatusParamError);
}

TEST(Files, RelativePathsStartAtTheCurrentDirectory) {
    TemporaryDirectory directory;
    directory.MakeDirectory("sub");
    directory.MakeFile("sub/file");
    char *saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(directory.Path().c_str()), 0);

    FSRef ref = {};
    OSStatus err = MakeRef("sub/../sub/file", &ref);

    ASSERT_EQ(chdir(saved), 0);
    free(saved);
    ASSERT_EQ(err, noErr);
    char *real = realpath(directory.Path().c_str(), nullptr);
    std::string expected = std::string(real) + "/sub/../sub/file";  // not canonicalised
    free(real);
    EXPECT_EQ(PathOf(ref), expected);
}

TEST(Files, BufferTooSmall) {
    TemporaryDirectory directory;
    std::string file = directory.MakeFile("file");
    FSRef ref = {};
    ASSERT_EQ(MakeRef(file, &ref), noErr);

    std::vector<UInt8> exact(file.size() + 1, 0xEE);
    EXPECT_EQ(FSRefMakePath(&ref, exact.data(), (uint32_t)exact.size()), noErr);
    EXPECT_EQ(std::string((const char *)exact.data()), file);

    std::vector<UInt8> small(file.size(), 0xEE);
    EXPECT_EQ(FSRefMakePath(&ref, small.data(), (uint32_t)small.size()), kStatusBufferTooSmall);
    EXPECT_EQ(small, std::vector<UInt8>(file.size(), 0xEE));
    EXPECT_EQ(FSRefMakePath(&ref, small.data(), 0), kStatusBufferTooSmall);
}

TEST(Files, ReferencesToObjectsThatAreGoneOrReplaced) {
    TemporaryDirectory directory;
    std::string deleted = directory.MakeFile("deleted");
    std::string replaced = directory.MakeFile("replaced");
    FSRef deletedRef = {};
    FSRef replacedRef = {};
    ASSERT_EQ(MakeRef(deleted, &deletedRef), noErr);
    ASSERT_EQ(MakeRef(replaced, &replacedRef), noErr);

    ASSERT_EQ(unlink(deleted.c_str()), 0);
    // The newcomer is made while the old file still exists, so it has another inode.
    std::string newcomer = directory.MakeFile("newcomer");
    ASSERT_EQ(rename(newcomer.c_str(), replaced.c_str()), 0);

    UInt8 path[1024];
    EXPECT_EQ(FSRefMakePath(&deletedRef, path, sizeof(path)), kStatusFileNotFound);
    EXPECT_EQ(FSRefMakePath(&replacedRef, path, sizeof(path)), kStatusFileNotFound);

    // A fresh reference names the object that is there now.
    FSRef fresh = {};
    ASSERT_EQ(MakeRef(replaced, &fresh), noErr);
    EXPECT_EQ(PathOf(fresh), replaced);
}

TEST(Files, BytesThatAreNoReference) {
    TemporaryDirectory directory;
    FSRef genuine = {};
    ASSERT_EQ(MakeRef(directory.Path(), &genuine), noErr);

    FSRef zero = {};
    FSRef noise;
    for (size_t index = 0; index < sizeof(noise.hidden); index++) {
        noise.hidden[index] = (UInt8)(index * 37 + 11);
    }
    FSRef wrongIndex = genuine;
    memset(&wrongIndex.hidden[4], 0xFF, 4);
    FSRef wrongToken = genuine;
    wrongToken.hidden[8] ^= 1;
    FSRef dirtyTail = genuine;
    dirtyTail.hidden[79] = 1;
    // The path held in the reference (from byte 32, its length in bytes 4-7).
    FSRef zeroInPath = genuine;
    zeroInPath.hidden[33] = 0;
    FSRef noLength = genuine;
    memcpy(&noLength.hidden[4], "\0\0\0\x80", 4);
    FSRef pastTheEnd = genuine;
    memcpy(&pastTheEnd.hidden[4], "\x31\0\0\x80", 4);  // 49 bytes
    const FSRef *cases[] = {&zero,      &noise,      &wrongIndex, &wrongToken,
                            &dirtyTail, &zeroInPath, &noLength,   &pastTheEnd};
    for (const FSRef *ref : cases) {
        UInt8 path[1024];
        EXPECT_EQ(FSRefMakePath(ref, path, sizeof(path)), kStatusParamError);
    }
    UInt8 path[16];
    EXPECT_EQ(FSRefMakePath(nullptr, path, sizeof(path)), kStatusParamError);
    EXPECT_EQ(FSRefMakePath(&genuine, nullptr, 16), kStatusParamError);
}

TEST(Files, ThreadsShareTheTable) {
    TemporaryDirectory directory;
    const int pathCount = 64;
    std::vector<std::string> paths;
    for (int index = 0; index < pathCount; index++) {
        paths.push_back(directory.MakeFile("file" + std::to_string(index)));
    }
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; thread++) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < 20; round++) {
                for (int index = 0; index < pathCount; index++) {
                    const std::string &path = paths[(index + thread * 7) % pathCount];
                    FSRef ref = {};
                    if (MakeRef(path, &ref) != noErr || PathOf(ref) != path) {
                        failures[thread]++;
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// Only the first use of the reference this thread made last, inside the pair,
// takes what the making found; every other use looks at the object again. The
// objects are removed behind the references' backs, so each use shows which it did.
TEST(Files, FreshReferencesAreTakenOnlyOnceAndOnlyInsideThePair) {
    TemporaryDirectory directory;
    std::string older = directory.MakeFile("older");
    std::string last = directory.MakeFile("last");
    std::string folder = directory.MakeDirectory("folder");
    std::string outside = directory.MakeFile("outside");
    UInt8 path[1024];
    Boolean isDirectory = 7;

    FSBeginFreshReferences();
    FSRef olderRef = {};
    FSRef lastRef = {};
    ASSERT_EQ(MakeRef(older, &olderRef), noErr);
    ASSERT_EQ(MakeRef(last, &lastRef), noErr);
    ASSERT_EQ(unlink(older.c_str()), 0);
    ASSERT_EQ(unlink(last.c_str()), 0);
    EXPECT_EQ(FSRefMakePath(&olderRef, path, sizeof(path)), kStatusFileNotFound);
    // A buffer too small takes nothing; the first answer is what the making found.
    EXPECT_EQ(FSRefMakePath(&lastRef, path, 4), kStatusBufferTooSmall);
    EXPECT_EQ(PathOf(lastRef), last);
    EXPECT_EQ(PathOf(lastRef), "status " + std::to_string(kStatusFileNotFound));

    // Two links of one length to one object differ only in their paths: the one
    // made first is still looked at.
    std::string target = directory.MakeFile("target");
    std::string linkA = directory.Path() + "/link-a", linkB = directory.Path() + "/link-b";
    ASSERT_EQ(symlink(target.c_str(), linkA.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), linkB.c_str()), 0);
    FSRef linkARef = {};
    FSRef linkBRef = {};
    ASSERT_EQ(MakeRef(linkA, &linkARef), noErr);
    ASSERT_EQ(MakeRef(linkB, &linkBRef), noErr);
    ASSERT_EQ(unlink(linkA.c_str()), 0);
    EXPECT_EQ(FSRefMakePath(&linkARef, path, sizeof(path)), kStatusFileNotFound);
    EXPECT_EQ(PathOf(linkBRef), linkB);

    // The kind comes from the making too; pairs nest.
    FSBeginFreshReferences();
    FSRef folderRef = {};
    ASSERT_EQ(MakeRef(folder, &folderRef), noErr);
    FSEndFreshReferences();
    EXPECT_EQ(FSRefMakePathAndKind(&folderRef, path, sizeof(path), &isDirectory), noErr);
    EXPECT_EQ(isDirectory, 1);

    // Another thread's pair is its own: this thread's reference is checked there.
    FSRef outsideRef = {};
    ASSERT_EQ(MakeRef(outside, &outsideRef), noErr);
    ASSERT_EQ(unlink(outside.c_str()), 0);
    std::thread other([&] {
        FSBeginFreshReferences();
        EXPECT_EQ(PathOf(outsideRef), "status " + std::to_string(kStatusFileNotFound));
        FSEndFreshReferences();
    });
    other.join();
    FSEndFreshReferences();

    // When the pair ends, what was held is let go.
    FSBeginFreshReferences();
    ASSERT_EQ(MakeRef(folder, &folderRef), noErr);
    FSEndFreshReferences();
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    EXPECT_EQ(FSRefMakePath(&folderRef, path, sizeof(path)), kStatusFileNotFound);
    FSEndFreshReferences();  // one too many does nothing
}

// A run of kind look-ups answers what stat of the whole path answers, for paths
// in one directory, in others, back again, and for every awkward shape, and sees
// a change made between two of its look-ups.
TEST(Files, KindLookupsAnswerAsStatOfTheWholePath) {
    TemporaryDirectory directory;
    std::string file = directory.MakeFile("file");
    std::string folder = directory.MakeDirectory("folder");
    std::string inner = directory.MakeFile("folder/inner");
    std::string linked = directory.root + "/linked";
    ASSERT_EQ(symlink(folder.c_str(), linked.c_str()), 0);
    std::string locked = directory.MakeDirectory("locked");
    directory.MakeFile("locked/hidden");
    ASSERT_EQ(chmod(locked.c_str(), 0600), 0);  // no search permission

    const std::string paths[] = {
        file, folder, inner, directory.root + "/missing", file, linked + "/inner",
        linked, linked + "/", directory.root + "/gone/inner", directory.root + "/gone/other",
        file + "/under-a-file", folder + "/..", folder + "/.", directory.root + "//file",
        locked + "/hidden", "/", "/tmp", inner, file,
    };
    FSKindLookup lookup;
    FSKindLookupBegin(&lookup);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        struct stat information = {};
        bool exists = stat(path.c_str(), &information) == 0;
        Boolean isDirectory = 7;
        OSStatus err = FSPathGetKind(&lookup, (const UInt8 *)path.c_str(), path.size(), &isDirectory);
        Boolean alone = 7;
        EXPECT_EQ(FSPathGetKind(nullptr, (const UInt8 *)path.c_str(), path.size(), &alone), err);
        EXPECT_EQ(err == noErr, exists);
        if (exists) {
            EXPECT_EQ(isDirectory != 0, S_ISDIR(information.st_mode));
            EXPECT_EQ(alone, isDirectory);
        } else {
            EXPECT_EQ(isDirectory, 7);  // written only on success
        }
    }

    // Each look-up looks again: a file removed or made between two is seen.
    ASSERT_EQ(unlink(inner.c_str()), 0);
    OSStatus gone = FSPathGetKind(&lookup, (const UInt8 *)inner.c_str(), inner.size(), nullptr);
    EXPECT_NE(gone, noErr);
    EXPECT_EQ(FSPathGetKind(nullptr, (const UInt8 *)inner.c_str(), inner.size(), nullptr), gone);
    std::string later = directory.root + "/gone/inner";
    directory.MakeDirectory("gone");
    directory.MakeFile("gone/inner");
    EXPECT_EQ(FSPathGetKind(&lookup, (const UInt8 *)later.c_str(), later.size(), nullptr), noErr);
    FSKindLookupEnd(&lookup);
    EXPECT_EQ(lookup.directory, -1);
    chmod(locked.c_str(), 0700);

    // Paths that no look-up takes.
    const std::string refused[] = {"", "relative", std::string("/tmp/zero\0inside", 16),
                                   "/" + std::string(PATH_MAX, 'x')};
    for (const std::string &path : refused) {
        EXPECT_EQ(FSPathGetKind(&lookup, (const UInt8 *)path.c_str(), path.size(), nullptr),
                  kStatusPathInvalid);
    }
    FSKindLookupEnd(&lookup);
}
