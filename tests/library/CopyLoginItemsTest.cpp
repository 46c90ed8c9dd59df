// Copying the login items: the get-data request and the conversion of the agent's
// list of records into the login-item list.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LibraryTestSupport.h"

namespace {

PLDictionaryRef ItemAt(PLArrayRef items, PLIndex index) {
    return (PLDictionaryRef)PLArrayGetValueAtIndex(items, index);
}

PLURLRef ItemURL(PLArrayRef items, PLIndex index) {
    return (PLURLRef)PLDictionaryGetValue(ItemAt(items, index), kQVItemURLKey);
}

PLTypeRef ItemHidden(PLArrayRef items, PLIndex index) {
    return PLDictionaryGetValue(ItemAt(items, index), kQVItemHiddenKey);
}

// Converts list and answers the status; *items receives the result.
OSStatus Convert(std::vector<OVDesc> records, PLArrayRef *items) {
    OVDescList list = MakeList(std::move(records));
    OSStatus err = CreatePLArrayFromOVDescList(&list, items);
    OVDisposeDesc(&list);
    return err;
}

class ConversionTest : public ::testing::Test {
protected:
    TestSandbox sandbox;  // a private directory for files that exist
    PLArrayRef items = nullptr;
    void TearDown() override { PLQRelease(items); }
};

TEST_F(ConversionTest, EmptyListGivesAnEmptyArray) {
    ASSERT_EQ(Convert({}, &items), noErr);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(PLArrayGetCount(items), 0);
}

TEST_F(ConversionTest, ItemsKeepTheAgentsOrderWithExactlyTwoKeys) {
    std::string existing = sandbox.MakeFile("first file");
    std::string directory = sandbox.root + "/folder";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string missing = sandbox.root + "/gone";

    ASSERT_EQ(Convert({MakeItemRecord(existing, 1), MakeItemRecord(directory, 0),
                       MakeItemRecord(missing, 2)},
                      &items),
              noErr);
    ASSERT_EQ(PLArrayGetCount(items), 3);

    const char *paths[] = {existing.c_str(), directory.c_str(), missing.c_str()};
    PLBooleanRef hidden[] = {kPLBooleanTrue, kPLBooleanFalse, kPLBooleanTrue};
    for (PLIndex i = 0; i < 3; i++) {
        PLDictionaryRef item = ItemAt(items, i);
        EXPECT_EQ(PLGetTypeID(item), PLDictionaryGetTypeID());
        EXPECT_EQ(PLDictionaryGetCount(item), 2);
        PLURLRef url = ItemURL(items, i);
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(PLGetTypeID(url), PLURLGetTypeID());
        EXPECT_EQ(URLPath(url), paths[i]);
        // The shared boolean itself, never a new object.
        EXPECT_EQ(ItemHidden(items, i), hidden[i]) << i;
        // The array and the dictionary hold the only references.
        EXPECT_EQ(PLGetRetainCount(item), 1);
        EXPECT_EQ(PLGetRetainCount(url), 1);
    }
    // An existing folder is made through its reference; a path naming nothing is a
    // plain file URL of its bytes.
    EXPECT_TRUE(PLURLHasDirectoryPath(ItemURL(items, 1)));
    EXPECT_FALSE(PLURLHasDirectoryPath(ItemURL(items, 2)));

    // Keys match by content.
    PLStringRef url = PLStringCreateWithBytes(nullptr, (const UInt8 *)"URL", 3);
    PLStringRef hiddenKey = PLStringCreateWithBytes(nullptr, (const UInt8 *)"Hidden", 6);
    EXPECT_EQ(PLDictionaryGetValue(ItemAt(items, 0), url), ItemURL(items, 0));
    EXPECT_EQ(PLDictionaryGetValue(ItemAt(items, 0), hiddenKey), kPLBooleanTrue);
    PLRelease(url);
    PLRelease(hiddenKey);
}

TEST_F(ConversionTest, HiddenFlagAbsentOrUnreadableIsFalse) {
    std::string path = "/nonexistent/item";
    OVRecord textFlag = MakeItemRecord(path, -1);
    ASSERT_EQ(OVPutParamPtr(&textFlag, 'hidn', typeOVUTF8Text, "yes", 3), noErr);
    OVRecord longFlag = MakeItemRecord(path, -1);
    int32_t five = 5;
    ASSERT_EQ(OVPutParamPtr(&longFlag, 'hidn', typeOVSInt32, &five, 4), noErr);

    ASSERT_EQ(
        Convert({MakeItemRecord(path, -1), textFlag, longFlag, MakeItemRecord(path, 255)}, &items),
        noErr);
    ASSERT_EQ(PLArrayGetCount(items), 4);
    EXPECT_EQ(ItemHidden(items, 0), kPLBooleanFalse);
    EXPECT_EQ(ItemHidden(items, 1), kPLBooleanFalse);
    EXPECT_EQ(ItemHidden(items, 2), kPLBooleanTrue);  // coerced: nonzero is true
    EXPECT_EQ(ItemHidden(items, 3), kPLBooleanTrue);
}

TEST_F(ConversionTest, BadElementFailsTheWholeCopy) {
    auto withoutPath = [] { return MakeItemRecord(nullptr, 1); };
    auto good = [] { return MakeItemRecord("/nonexistent/item", 0); };
    auto numberPath = [] {
        OVRecord record = MakeItemRecord(nullptr, 0);
        int32_t number = 12;
        EXPECT_EQ(OVPutParamPtr(&record, 'ppth', typeOVSInt32, &number, 4), noErr);
        return record;
    };
    auto notARecord = [] {
        OVDesc number = kOVNull;
        int32_t value = 3;
        EXPECT_EQ(OVCreateDesc(typeOVSInt32, &value, 4, &number), noErr);
        return number;
    };
    // The part before the zero byte exists; the item must not become that object.
    std::string directory = sandbox.root + "/folder";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    std::string zeroInside = directory + std::string("\0tail", 5);

    struct Case {
        const char *name;
        std::vector<OVDesc> records;
        OSStatus expected;
    } cases[] = {
        {"no path first", {withoutPath(), good(), good()}, kOVErrDescNotFound},
        // Paths that no file URL can hold.
        {"empty path", {good(), MakeItemRecord("", 0)}, kStatusPropertyListFailed},
        {"relative path", {good(), MakeItemRecord("notes.txt", 0)}, kStatusPropertyListFailed},
        {"zero byte inside", {good(), MakeItemRecord(zeroInside, 0)}, kStatusPropertyListFailed},
        {"no path last", {good(), good(), withoutPath()}, kOVErrDescNotFound},
        {"path not text", {good(), numberPath()}, kOVErrCoercionFail},
        {"element not a record", {good(), notARecord()}, kOVErrCoercionFail},
    };
    for (Case &c : cases) {
        PLArrayRef result = nullptr;
        EXPECT_EQ(Convert(std::move(c.records), &result), c.expected) << c.name;
        EXPECT_EQ(result, nullptr) << c.name;
        PLQRelease(result);
    }
}

TEST_F(ConversionTest, PathsOfAnyLengthAreReadWhole) {
    std::string exact(1023, 'a');
    exact[0] = '/';
    std::string longer(5000, 'b');
    longer[0] = '/';
    longer[2000] = '/';

    ASSERT_EQ(Convert({MakeItemRecord(exact, 0), MakeItemRecord(longer, 1)}, &items), noErr);
    ASSERT_EQ(PLArrayGetCount(items), 2);
    EXPECT_EQ(URLPath(ItemURL(items, 0)), exact);
    EXPECT_EQ(URLPath(ItemURL(items, 1)), longer);
    EXPECT_EQ(ItemHidden(items, 1), kPLBooleanTrue);
}

TEST_F(ConversionTest, LongPathOfAnExistingObjectIsResolved) {
    // Nested folders past 1023 bytes of path.
    std::string path = sandbox.root;
    while (path.size() < 1100) {
        path += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    }
    ASSERT_EQ(Convert({MakeItemRecord(path, 0)}, &items), noErr);
    EXPECT_EQ(URLPath(ItemURL(items, 0)), path);
    EXPECT_TRUE(PLURLHasDirectoryPath(ItemURL(items, 0)));
}

// ---- through the agent ---------------------------------------------------------------

using CopyLoginItemsTest = ResponderTest;

TEST_F(CopyLoginItemsTest, AsksForThePropertiesOfEveryLoginItem) {
    OVDescList list =
        MakeList({MakeItemRecord("/nonexistent/a", 0), MakeItemRecord("/nonexistent/b", 1)});
    ScriptListReply(&list);

    PLArrayRef items = nullptr;
    ASSERT_EQ(QVCopyLoginItems(&items), noErr);
    ASSERT_NE(items, nullptr);
    ASSERT_EQ(PLArrayGetCount(items), 2);
    EXPECT_EQ(URLPath(ItemURL(items, 1)), "/nonexistent/b");
    EXPECT_EQ(ItemHidden(items, 1), kPLBooleanTrue);
    PLRelease(items);

    std::vector<OVDesc> events = Received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(CodeText(EventAttribute(&events[0], keyOVEventClassAttr)), "core");
    EXPECT_EQ(CodeText(EventAttribute(&events[0], keyOVEventIDAttr)), "getd");
    EXPECT_EQ(FieldKeywords(&events[0]), (std::vector<OVKeyword>{'----'}));

    // properties ('pALL') of every ('all ') login item of the application.
    OVDesc properties = kOVNull;
    ASSERT_EQ(OVGetParamDesc(&events[0], keyOVDirectObject, typeOVWildCard, &properties), noErr);
    EXPECT_EQ(CodeText(properties.descriptorType), "ospc");
    EXPECT_EQ(CodeText(CodeParam(&properties, keyOVDesiredClass, typeOVType)), "prop");
    EXPECT_EQ(CodeText(CodeParam(&properties, keyOVKeyForm, typeOVEnumerated)), "prop");
    EXPECT_EQ(CodeText(CodeParam(&properties, keyOVKeyData, typeOVType)), "pALL");
    OVDesc every = kOVNull;
    ASSERT_EQ(OVGetParamDesc(&properties, keyOVContainer, typeOVWildCard, &every), noErr);
    EXPECT_EQ(CodeText(every.descriptorType), "ospc");
    EXPECT_EQ(CodeText(CodeParam(&every, keyOVDesiredClass, typeOVType)), "logi");
    EXPECT_EQ(CodeText(CodeParam(&every, keyOVKeyForm, typeOVEnumerated)), "indx");
    EXPECT_EQ(CodeText(CodeParam(&every, keyOVKeyData, typeOVAbsoluteOrdinal)), "all ");
    OVDesc application = kOVNull;
    ASSERT_EQ(OVGetParamDesc(&every, keyOVContainer, typeOVWildCard, &application), noErr);
    EXPECT_EQ(application.descriptorType, typeNull);
    OVDisposeDesc(&application);
    OVDisposeDesc(&every);
    OVDisposeDesc(&properties);
    DisposeAll(&events);
}

// The listing gives what the conversion of the reply's list gives, and what a
// caller retains of it stays valid once the list is released.
TEST_F(CopyLoginItemsTest, ItemsMatchTheConversionAndOutliveTheirList) {
    std::string file = sandbox.MakeFile("file");
    std::string folder = sandbox.root + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string missing = sandbox.root + "/gone 100%";
    OVDescList list = MakeList({MakeItemRecord(file, 1), MakeItemRecord(folder, 0),
                                MakeItemRecord(missing, 0)});
    PLArrayRef converted = nullptr;
    ASSERT_EQ(CreatePLArrayFromOVDescList(&list, &converted), noErr);
    ScriptListReply(&list);

    PLArrayRef items = nullptr;
    ASSERT_EQ(QVCopyLoginItems(&items), noErr);
    ASSERT_EQ(PLArrayGetCount(items), 3);
    for (PLIndex i = 0; i < 3; i++) {
        EXPECT_TRUE(PLEqual(ItemURL(items, i), ItemURL(converted, i))) << i;
        EXPECT_EQ(PLURLHasDirectoryPath(ItemURL(items, i)),
                  PLURLHasDirectoryPath(ItemURL(converted, i)));
        EXPECT_EQ(ItemHidden(items, i), ItemHidden(converted, i)) << i;
        EXPECT_EQ(PLGetRetainCount(ItemAt(items, i)), 1);
        EXPECT_EQ(PLGetRetainCount(ItemURL(items, i)), 1);
    }
    PLRelease(converted);

    PLDictionaryRef first = (PLDictionaryRef)PLRetain(ItemAt(items, 0));
    PLURLRef second = (PLURLRef)PLRetain(ItemURL(items, 1));
    PLStringRef third = (PLStringRef)PLRetain(PLURLGetString(ItemURL(items, 2)));
    PLRelease(items);
    EXPECT_EQ(URLPath((PLURLRef)PLDictionaryGetValue(first, kQVItemURLKey)), file);
    EXPECT_EQ(PLDictionaryGetValue(first, kQVItemHiddenKey), kPLBooleanTrue);
    EXPECT_EQ(URLPath(second), folder);
    EXPECT_TRUE(PLURLHasDirectoryPath(second));
    EXPECT_EQ(std::string(PLStringGetCStringPtr(third)), "file://" + sandbox.root + "/gone%20100%25");
    PLRelease(first);
    PLRelease(second);
    PLRelease(third);
}

// The records of a long listing for a few directories, in runs per directory as
// the agent lists them: files, the directories themselves, a link to a directory,
// names of nothing and a path ending in '/', hidden, not hidden and without a flag.
std::vector<OVDesc> MakeLongListing(const TemporaryDirectory &sandbox, int count) {
    std::string names[3];
    std::string folders[3];
    for (int f = 0; f < 3; f++) {
        names[f] = "folder" + std::to_string(f);
        folders[f] = sandbox.root + "/" + names[f];
        EXPECT_EQ(mkdir(folders[f].c_str(), 0700), 0);
    }
    std::string link = sandbox.root + "/link to folder";
    EXPECT_EQ(symlink(folders[2].c_str(), link.c_str()), 0);

    std::vector<OVDesc> records;
    for (int i = 0; i < count; i++) {
        int run = (i / 700) % 3;
        const std::string &folder = folders[run];
        std::string path;
        switch (i % 5) {
        case 0:
            path = sandbox.MakeFile(names[run] + "/file " + std::to_string(i), "x");
            break;
        case 1:
            path = folder;
            break;
        case 2:
            path = link;
            break;
        case 3:
            path = folder + "/gone " + std::to_string(i);
            break;
        default:
            path = folder + "/";
            break;
        }
        records.push_back(MakeItemRecord(path, (i % 3) - 1));
    }
    return records;
}

// A long listing that moves between directories, links and names of nothing:
// each item keeps its own path, kind and flag.
TEST_F(CopyLoginItemsTest, LongListingKeepsEachItemsPathAndKind) {
    const int count = 5000;
    std::vector<OVDesc> records = MakeLongListing(sandbox, count);
    std::vector<std::string> paths;
    for (const OVDesc &record : records) {
        paths.push_back(TextParam(&record, 'ppth'));
    }
    OVDescList list = MakeList(std::move(records));
    ScriptListReply(&list);

    PLArrayRef items = nullptr;
    ASSERT_EQ(QVCopyLoginItems(&items), noErr);
    ASSERT_EQ(PLArrayGetCount(items), count);
    for (PLIndex i = 0; i < count; i++) {
        ASSERT_EQ(URLPath(ItemURL(items, i)), paths[(size_t)i]) << i;
        ASSERT_EQ(ItemHidden(items, i), (i % 3) == 2 ? kPLBooleanTrue : kPLBooleanFalse) << i;
        // Files and names of nothing are not directories; the rest are.
        ASSERT_EQ(PLURLHasDirectoryPath(ItemURL(items, i)), (i % 5 != 0) && (i % 5 != 3)) << i;
    }
    PLRelease(items);
}

// One bad record anywhere in a long listing fails it whole.
TEST_F(CopyLoginItemsTest, BadRecordInALongListingLeavesTheListNull) {
    struct Case {
        int position;
        OSStatus expected;
        bool isRelative;  // else the record has no path
    } cases[] = {
        {2000, kStatusPropertyListFailed, true},
        {4999, kOVErrDescNotFound, false},  // the last
    };
    std::vector<OVDesc> records = MakeLongListing(sandbox, 5000);
    for (const Case &c : cases) {
        std::vector<OVDesc> copies;
        for (size_t i = 0; i < records.size(); i++) {
            OVDesc copy = kOVNull;
            if ((int)i == c.position) {
                copy = c.isRelative ? MakeItemRecord("not/absolute", 0) : MakeItemRecord(nullptr, 0);
            } else {
                EXPECT_EQ(OVDuplicateDesc(&records[i], &copy), noErr);
            }
            copies.push_back(copy);
        }
        OVDescList list = MakeList(std::move(copies));
        ScriptListReply(&list);

        PLArrayRef items = nullptr;
        EXPECT_EQ(QVCopyLoginItems(&items), c.expected) << c.position;
        EXPECT_EQ(items, nullptr) << c.position;
        PLQRelease(items);
    }
    for (OVDesc &record : records) {
        OVDisposeDesc(&record);
    }
}

TEST_F(CopyLoginItemsTest, EmptyListIsAnEmptyArray) {
    OVDescList list = MakeList({});
    ScriptListReply(&list);

    PLArrayRef items = nullptr;
    ASSERT_EQ(QVCopyLoginItems(&items), noErr);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(PLArrayGetCount(items), 0);
    PLRelease(items);
}

TEST_F(CopyLoginItemsTest, FailingRepliesLeaveTheListNull) {
    OVDesc number = kOVNull;
    int32_t value = 4;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &value, 4, &number), noErr);
    OVDescList withoutPath = MakeList({MakeItemRecord(nullptr, 1)});
    ResponderStep notAList{ResponderStep::Reply};
    notAList.directObject = number;
    ResponderStep badRecord{ResponderStep::Reply};
    badRecord.directObject = withoutPath;

    struct Case {
        const char *name;
        ResponderStep step;
        OSStatus expected;
    } cases[] = {
        {"no direct object", {ResponderStep::Reply}, kOVErrDescNotFound},
        {"direct object not a list", notAList, kOVErrCoercionFail},
        {"record without a path", badRecord, kOVErrDescNotFound},
    };
    for (const Case &c : cases) {
        Script({c.step});
        PLArrayRef items = nullptr;
        EXPECT_EQ(QVCopyLoginItems(&items), c.expected) << c.name;
        EXPECT_EQ(items, nullptr) << c.name;
        PLQRelease(items);
    }
    OVDisposeDesc(&number);
    OVDisposeDesc(&withoutPath);
}

// A reply that carries an error number fails with that number, wherever the
// number stands in the reply and even when a record of its list is bad too.
TEST_F(CopyLoginItemsTest, ErrorNumberWinsOverABadRecord) {
    OVDescList list = MakeList({MakeItemRecord("/nonexistent/a", 0), MakeItemRecord(nullptr, 0)});
    ResponderStep listFirst{ResponderStep::Reply, -1728};
    listFirst.directObject = list;
    ResponderStep numberFirst{ResponderStep::ErrorNumber, -1728};
    numberFirst.directObject = list;
    for (const ResponderStep &step : {listFirst, numberFirst}) {
        Script({step});
        PLArrayRef items = nullptr;
        EXPECT_EQ(QVCopyLoginItems(&items), -1728) << step.kind;
        EXPECT_EQ(items, nullptr);
        PLQRelease(items);
    }
    EXPECT_EQ(ReceivedCount(), 2u);
    OVDisposeDesc(&list);
}

}  // namespace
