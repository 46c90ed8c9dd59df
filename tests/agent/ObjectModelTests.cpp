#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "AutostartStore.h"
#include "ObjectModel.h"
#include "RawClient.h"
#include "ScanIndex.h"
#include "gtest/gtest.h"

namespace {

const char kEntryHead[] = "[Desktop Entry]\nType=Application\n";

// get data of every property of the login items that keyData picks: every one
// ('abso' 'all ') or one position ('long').
OVDesc MakeGetDataEvent(OVDesc *keyData) {
    ProcessSerialNumber psn = {0, 0};
    DescType properties = kOVAllProperties;
    OVDesc address = kOVNull, event = kOVNull, container = kOVNull;
    OVDesc items = kOVNull, propertiesDesc = kOVNull, specifier = kOVNull;
    EXPECT_EQ(OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &address), noErr);
    EXPECT_EQ(OVCreateOstrelEvent(kOVCoreSuite, kOVGetData, &address, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event),
              noErr);
    EXPECT_EQ(CreateObjSpecifier('logi', &container, kOVFormIndex, keyData, true, &items), noErr);
    EXPECT_EQ(OVCreateDesc(typeOVType, &properties, sizeof(properties), &propertiesDesc), noErr);
    EXPECT_EQ(CreateObjSpecifier(kOVClassProperty, &items, kOVFormPropertyID, &propertiesDesc, true,
                                 &specifier),
              noErr);
    EXPECT_EQ(OVPutParamDesc(&event, keyOVDirectObject, &specifier), noErr);
    OVDisposeDesc(&specifier);
    OVDisposeDesc(&address);
    return event;
}

// The direct object of the model's answer to get data of keyData.
OVDesc GetData(ObjectModel *model, OVDesc keyData) {
    OVDesc event = MakeGetDataEvent(&keyData);
    OVDesc reply = kOVNull, answer = kOVNull;
    EXPECT_EQ(OVCreateReplyEvent(&event, &reply), noErr);
    EXPECT_EQ(HandleGetData(&event, &reply, model), noErr);
    EXPECT_EQ(OVGetParamDesc(&reply, keyOVDirectObject, typeOVWildCard, &answer), noErr);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    return answer;
}

std::string TextField(const OVDesc &record, OVKeyword keyword) {
    OVDesc text = kOVNull;
    EXPECT_EQ(OVGetParamDesc(&record, keyword, typeOVUTF8Text, &text), noErr);
    std::string bytes((size_t)OVGetDescDataSize(&text), '\0');
    if (!bytes.empty()) {
        EXPECT_EQ(OVGetDescData(&text, bytes.data(), (Size)bytes.size()), noErr);
    }
    OVDisposeDesc(&text);
    return bytes;
}

// The records of a listing are the records of the items one by one, byte for byte,
// and say what the store holds, for items whose every field is awkward in its own
// way: empty, one byte, odd lengths, the longest the store lists, escaped control
// characters, non-ASCII, each hidden flag, entries of the user and of the system.
TEST(ObjectModelTest, AListingHoldsTheRecordOfEachItemByteForByte) {
    TemporaryTree tree;
    std::string objects = tree.root + "/objects";
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    MakeDirectory(objects);
    struct Entry {
        std::string directory;
        std::string name;
        std::string keys;  // after Type=Application
    };
    const std::string longestPath = "/" + std::string(kMaximumItemPathSize - 1, 'p');
    const std::vector<Entry> entries = {
        {tree.locations.userDirectory, "a.desktop", "Name=\nExec=/usr/bin/a\n"},
        {tree.locations.userDirectory, "b.desktop", "Name=b\nExec=/b\n"},
        {tree.locations.userDirectory, "c-odd.desktop",
         "Name=tab\\there, line\\nthere\\r\nExec=/usr/bin/odd\nX-Tolvane-Hidden=true\n"},
        {tree.locations.userDirectory, "d-long.desktop",
         "Name=" + std::string(kMaximumItemNameSize + 7, 'n') + "\nExec=" + longestPath + "\n"},
        {tree.locations.userDirectory, "e-wide.desktop", "Name=nön-äscii-日本\nExec=/usr/bin/e\n"},
        {tree.locations.systemDirectories[0], "f-system.desktop",
         "Name=From the system\nExec=/usr/bin/f\n"},
        {tree.locations.systemDirectories[1], "g-other-system.desktop",
         "Name=G\nExec=/usr/bin/g\nX-Tolvane-Hidden=true\n"},
    };
    for (const Entry &entry : entries) {
        MakeDirectory(entry.directory);
        WriteTextFile(entry.directory + "/" + entry.name, kEntryHead + entry.keys);
    }
    AutostartStore *store = nullptr;
    ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
    bool hidden = false;
    for (const std::string &name : AwkwardNames()) {
        std::string path = objects + "/" + name;
        if (name != "..") {
            WriteTextFile(path, "text");
        }
        ASSERT_EQ(AutostartStoreAdd(store, path.data(), path.size(), hidden, nullptr), noErr)
            << path;
        hidden = !hidden;
    }
    size_t count = AutostartStoreCount(store);
    ASSERT_EQ(count, entries.size() + AwkwardNames().size());

    ObjectModel model = {store, nullptr, nullptr, nullptr};
    DescType all = kOVAll;
    OVDesc every = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every), noErr);
    OVDesc listing = GetData(&model, every);
    int32_t listed = 0;
    ASSERT_EQ(OVCountItems(&listing, &listed), noErr);
    ASSERT_EQ((size_t)listed, count);
    for (int32_t position = 1; position <= listed; position++) {
        SCOPED_TRACE(position);
        OVDesc fromListing = kOVNull, keyData = kOVNull;
        OVKeyword keyword = 0;
        ASSERT_EQ(OVGetNthDesc(&listing, position, typeOVWildCard, &keyword, &fromListing), noErr);
        ASSERT_EQ(OVCreateDesc(typeOVSInt32, &position, sizeof(position), &keyData), noErr);
        OVDesc alone = GetData(&model, keyData);
        EXPECT_TRUE(WireBytes(fromListing) == WireBytes(alone));

        std::optional<AutostartItem> item = AutostartStoreGetItem(store, (size_t)position - 1);
        EXPECT_EQ(TextField(fromListing, 'ppth'), item->path);
        EXPECT_EQ(TextField(fromListing, 'pnam'), item->name);
        EXPECT_EQ(TextField(fromListing, 'file'), item->file);
        Boolean flag = 2;
        DescType junkType = 0;
        Size junkSize = 0;
        EXPECT_EQ(OVGetParamPtr(&fromListing, 'hidn', typeOVBoolean, &junkType, &flag, sizeof(flag),
                                &junkSize),
                  noErr);
        EXPECT_EQ(flag, item->hidden ? 1 : 0);
        OVDisposeDesc(&alone);
        OVDisposeDesc(&fromListing);
    }
    // The awkward fields the table above meant to reach.
    auto byFile = [&](const std::string &name) {
        for (size_t index = 0; index < count; index++) {
            std::optional<AutostartItem> item = AutostartStoreGetItem(store, index);
            if (item->file.size() > name.size() &&
                item->file.compare(item->file.size() - name.size() - 1, std::string::npos,
                                   "/" + name) == 0) {
                return *item;
            }
        }
        ADD_FAILURE() << name << " is not listed";
        return AutostartItem{};
    };
    EXPECT_EQ(byFile("a.desktop").name, "");
    EXPECT_EQ(byFile("c-odd.desktop").name, "tab\there, line\nthere\r");
    EXPECT_TRUE(byFile("c-odd.desktop").hidden);
    EXPECT_EQ(byFile("d-long.desktop").path, longestPath);
    EXPECT_EQ(byFile("d-long.desktop").name.size(), (size_t)kMaximumItemNameSize);
    EXPECT_EQ(byFile("g-other-system.desktop").file,
              tree.locations.systemDirectories[1] + "/g-other-system.desktop");
    OVDisposeDesc(&listing);
    ObjectModelDispose(&model);
    AutostartStoreClose(store);
}

// The listing that a start foresees from its scan index, while it waits on the
// kernel, is the first one answered when the store then lists just that, and is
// then the listing made from the store, byte for byte (items of the user and of
// the system, hidden or not). When a file changed since the index, or the order
// is not the index's, it is not used.
TEST(ObjectModelTest, AListingForeseenFromTheScanIndexIsAnsweredOnlyWhenTheStoreListsIt) {
    TemporaryTree tree;
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    MakeDirectory(tree.locations.systemDirectories[0]);
    ScanIndexShiftTrustForTesting(3600LL * 1000000000);  // the files count as old
    WriteTextFile(tree.locations.userDirectory + "/a.desktop", kEntryHead + std::string("Name=A\nExec=/usr/bin/a\n"));
    WriteTextFile(tree.locations.userDirectory + "/b.desktop",
                  kEntryHead + std::string("Name=B\nExec=/usr/bin/b\nX-Tolvane-Hidden=true\n"));
    WriteTextFile(tree.locations.systemDirectories[0] + "/s.desktop",
                  kEntryHead + std::string("Name=S\nExec=/usr/bin/s\n"));
    auto listAll = [](ObjectModel *model) {
        DescType all = kOVAll;
        OVDesc every = kOVNull;  // the request takes it
        EXPECT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every), noErr);
        return GetData(model, every);
    };
    // Starts a store as the agent does (writing the index it makes), and answers
    // the first listing and whether it was the foreseen one; and checks it against
    // a listing made from the store.
    auto start = [&](bool *foreseenAnswered) {
        ObjectModel model = {nullptr, nullptr, nullptr, nullptr};
        AutostartStore *store = nullptr;
        EXPECT_EQ(AutostartStoreOpen(&tree.locations, &store, ObjectModelForesee, &model), noErr);
        std::string bytes;
        if (AutostartStoreTakeScanIndex(store, &bytes)) {
            EXPECT_EQ(ScanIndexWrite(tree.locations.stateDirectory, bytes), noErr);
        }
        model.store = store;
        size_t made = ObjectModelListingsMadeForTesting();
        OVDesc listing = listAll(&model);
        *foreseenAnswered = ObjectModelListingsMadeForTesting() == made;
        ObjectModel fresh = {store, nullptr, nullptr, nullptr};
        OVDesc remade = listAll(&fresh);
        EXPECT_TRUE(WireBytes(listing) == WireBytes(remade));
        std::vector<std::string> paths;
        for (size_t index = 0; index < AutostartStoreCount(store); index++) {
            paths.push_back(AutostartStoreGetItem(store, index)->path);
        }
        OVDisposeDesc(&remade);
        OVDisposeDesc(&listing);
        ObjectModelDispose(&fresh);
        ObjectModelDispose(&model);
        AutostartStoreClose(store);
        return paths;
    };
    bool foreseen = true;
    start(&foreseen);
    EXPECT_FALSE(foreseen);  // no index yet
    start(&foreseen);
    EXPECT_TRUE(foreseen);
    const std::vector<std::string> expected = {"/usr/bin/a", "/usr/bin/b", "/usr/bin/s"};
    EXPECT_EQ(start(&foreseen), expected);
    EXPECT_TRUE(foreseen);

    // Edited in place since the index: the start reads it, and lists it as it is.
    WriteTextFile(tree.locations.userDirectory + "/b.desktop",
                  kEntryHead + std::string("Name=B\nExec=/usr/bin/edited\n"));
    EXPECT_EQ(start(&foreseen), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/edited", "/usr/bin/s"}));
    EXPECT_FALSE(foreseen);
    // An order other than the index's: the journal names b first.
    start(&foreseen);
    WriteTextFile(tree.locations.stateDirectory + "/order", "tolvane order 1\n+b.desktop\n+a.desktop\n+s.desktop\n");
    EXPECT_EQ(start(&foreseen), (std::vector<std::string>{"/usr/bin/edited", "/usr/bin/a", "/usr/bin/s"}));
    EXPECT_FALSE(foreseen);
    ScanIndexShiftTrustForTesting(0);
}

}  // namespace
