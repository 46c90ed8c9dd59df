#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "AutostartStore.h"
#include "ObjectModel.h"
#include "RawClient.h"
#include "ToolRequests.h"
#include "gtest/gtest.h"

namespace {

// Ends in a newline, so the keys appended to it start on a line of their own.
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
    // The specifier is built from the inside out: the items in a null container, then all
    // properties of those items. Position 3 thus becomes all properties of 'logi' 3. The index
    // form serves the ordinal and the position alike, so only keyData tells the two requests
    // apart. Nothing disposes of keyData after it is passed here with true, so make a new key for
    // each request.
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
    // The handler is called directly, without sending the event, and puts its result in the reply.
    // The wildcard type then takes that out in whatever type it has. The caller disposes of the
    // answer.
    EXPECT_EQ(HandleGetData(&event, &reply, model), noErr);
    EXPECT_EQ(OVGetParamDesc(&reply, keyOVDirectObject, typeOVWildCard, &answer), noErr);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    return answer;
}

// Asks for the size first and copies exactly that many bytes, so control characters come back as
// they are. An empty text, such as the name of a.desktop, has size 0 and skips the copy.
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
    // The slash and the rest add up to exactly kMaximumItemPathSize bytes, the longest path that
    // is still listed.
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
    // Flips after each added item, so shown and hidden ones alternate, starting with a shown one.
    bool hidden = false;
    for (const std::string &name : AwkwardNames()) {
        std::string path = objects + "/" + name;
        // The path objects/.. already exists as a directory, so there is no file to write for it.
        if (name != "..") {
            WriteTextFile(path, "text");
        }
        ASSERT_EQ(AutostartStoreAdd(store, path.data(), path.size(), hidden, nullptr), noErr)
            << path;
        hidden = !hidden;
    }
    size_t count = AutostartStoreCount(store);
    // Without this check, an item that the store left out would go unnoticed, since the loop below
    // only visits what is listed.
    ASSERT_EQ(count, entries.size() + AwkwardNames().size());

    ObjectModel model = {store, nullptr, nullptr, nullptr};
    DescType all = kOVAll;
    OVDesc every = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every), noErr);
    OVDesc listing = GetData(&model, every);
    int32_t listed = 0;
    ASSERT_EQ(OVCountItems(&listing, &listed), noErr);
    ASSERT_EQ((size_t)listed, count);
    // Positions in the model start at 1 and indexes in the store at 0, so position 1 is held
    // against index 0.
    for (int32_t position = 1; position <= listed; position++) {
        SCOPED_TRACE(position);
        OVDesc fromListing = kOVNull, keyData = kOVNull;
        OVKeyword keyword = 0;
        ASSERT_EQ(OVGetNthDesc(&listing, position, typeOVWildCard, &keyword, &fromListing), noErr);
        ASSERT_EQ(OVCreateDesc(typeOVSInt32, &position, sizeof(position), &keyData), noErr);
        OVDesc alone = GetData(&model, keyData);
        // A mismatch reports only the comparison and the traced position, not the bytes
        // themselves.
        EXPECT_TRUE(WireBytes(fromListing) == WireBytes(alone));

        std::optional<AutostartItem> item = AutostartStoreGetItem(store, (size_t)position - 1);
        EXPECT_EQ(TextField(fromListing, 'ppth'), item->path);
        EXPECT_EQ(TextField(fromListing, 'pnam'), item->name);
        EXPECT_EQ(TextField(fromListing, 'file'), item->file);
        // Starts as neither 0 nor 1, so a call that leaves the flag untouched fails the comparison
        // below.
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
        // Matches the last path component whole, by including the slash before it. For
        // "/x/a.desktop" and "a.desktop" the comparison starts at 12 - 9 - 1 = 2, the last slash.
        // The size check comes first because the unsigned subtraction would wrap around for a
        // shorter path.
        for (size_t index = 0; index < count; index++) {
            std::optional<AutostartItem> item = AutostartStoreGetItem(store, index);
            if (item->file.size() > name.size() &&
                item->file.compare(item->file.size() - name.size() - 1, std::string::npos,
                                   "/" + name) == 0) {
                return *item;
            }
        }
        ADD_FAILURE() << name << " is not listed";
        // The lambda returns a value, so a fatal assertion cannot be used in it. The failure is
        // recorded and an empty item lets the remaining checks run.
        return AutostartItem{};
    };
    EXPECT_EQ(byFile("a.desktop").name, "");
    // The entry file holds a backslash and a letter for each of these, and the store turns them
    // into the control characters.
    EXPECT_EQ(byFile("c-odd.desktop").name, "tab\there, line\nthere\r");
    EXPECT_TRUE(byFile("c-odd.desktop").hidden);
    EXPECT_EQ(byFile("d-long.desktop").path, longestPath);
    // The file gives 7 bytes more than the limit, and the store cuts the name rather than leave
    // the item out.
    EXPECT_EQ(byFile("d-long.desktop").name.size(), (size_t)kMaximumItemNameSize);
    EXPECT_EQ(byFile("g-other-system.desktop").file,
              tree.locations.systemDirectories[1] + "/g-other-system.desktop");
    OVDisposeDesc(&listing);
    ObjectModelDispose(&model);
    AutostartStoreClose(store);
}

// The listing of every item, decoded.
OVDesc ListAll(ObjectModel *model) {
    DescType all = kOVAll;
    OVDesc every = kOVNull;  // the request takes it
    EXPECT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every), noErr);
    return GetData(model, every);
}

// The paths a listing holds, in order.
std::vector<std::string> ListedPaths(ObjectModel *model) {
    OVDesc listing = ListAll(model);
    int32_t count = 0;
    std::vector<std::string> paths;
    EXPECT_EQ(OVCountItems(&listing, &count), noErr);
    for (int32_t position = 1; position <= count; position++) {
        OVDesc record = kOVNull;
        OVKeyword keyword = 0;
        EXPECT_EQ(OVGetNthDesc(&listing, position, typeOVWildCard, &keyword, &record), noErr);
        paths.push_back(TextField(record, 'ppth'));
        OVDisposeDesc(&record);
    }
    OVDisposeDesc(&listing);
    return paths;
}

// A listing holds every item in order at sizes that are multiples of nothing in
// particular, its last item included, and an entry edited between the start and
// the first request as it is now; and the listing kept from one request to the
// next is made again for each change, from elsewhere (an entry edited in place to
// the same size, one added or deleted) or the store's own.
TEST(ObjectModelTest, AListingHoldsEveryItemAtAnySizeAndFollowsEachChange) {
    for (size_t count : {1, 2, 37, 5001}) {
        SCOPED_TRACE(count);
        TemporaryTree tree;
        MakeDirectory(tree.root + "/config");
        MakeDirectory(tree.locations.userDirectory);
        std::vector<std::string> expected;
        char name[32];
        for (size_t index = 0; index < count; index++) {
            snprintf(name, sizeof name, "item-%05zu", index);
            expected.push_back(std::string("/usr/bin/") + name);
            WriteTextFile(tree.locations.userDirectory + "/" + name + ".desktop",
                          kEntryHead + std::string("Name=N\nExec=") + expected.back() + "\n");
        }
        AutostartStore *store = nullptr;
        ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
        // Edited in place, to the same size, between the start and the first request.
        expected[0] = "/usr/bin/ITEM-00000";
        WriteTextFile(tree.locations.userDirectory + "/item-00000.desktop",
                      kEntryHead + std::string("Name=N\nExec=") + expected[0] + "\n");
        ObjectModel model = {store, nullptr, nullptr, nullptr};
        EXPECT_EQ(ListedPaths(&model), expected);
        EXPECT_EQ(ListedPaths(&model), expected);  // kept

        if (count == 37) {
            std::string last = tree.locations.userDirectory + "/item-00036.desktop";
            WriteTextFile(last, kEntryHead + std::string("Name=N\nExec=/usr/bin/edited-36\n"));
            expected.back() = "/usr/bin/edited-36";
            EXPECT_EQ(ListedPaths(&model), expected);
            ASSERT_EQ(unlink(last.c_str()), 0);
            expected.pop_back();
            EXPECT_EQ(ListedPaths(&model), expected);
            WriteTextFile(tree.locations.userDirectory + "/new.desktop",
                          kEntryHead + std::string("Name=N\nExec=/usr/bin/new\n"));
            expected.push_back("/usr/bin/new");
            EXPECT_EQ(ListedPaths(&model), expected);
            std::string object = tree.root + "/document";
            WriteTextFile(object, "text");
            ASSERT_EQ(AutostartStoreAdd(store, object.data(), object.size(), false, nullptr),
                      noErr);
            expected.push_back(object);
            EXPECT_EQ(ListedPaths(&model), expected);
            ASSERT_EQ(AutostartStoreRemove(store, 0), noErr);
            expected.erase(expected.begin());
            EXPECT_EQ(ListedPaths(&model), expected);
        }
        ObjectModelDispose(&model);
        AutostartStoreClose(store);
    }
}

// What a tool's request answers: its status, the target that named nothing, and
// what it changed, in the order changed, with the positions they had.
struct ToolAnswer {
    OSStatus status;
    int32_t failedTarget;
    std::vector<std::pair<int32_t, std::string>> changed;
};

ToolAnswer SendToolRequest(ObjectModel *model, OVEventID id,
                           const std::vector<std::pair<std::string, int32_t>> &targets) {
    ProcessSerialNumber psn = {0, 0};
    OVDesc address = kOVNull, event = kOVNull, reply = kOVNull, paths = kOVNull,
           positions = kOVNull;
    ToolAnswer answer = {noErr, -1, {}};
    EXPECT_EQ(OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &address), noErr);
    EXPECT_EQ(OVCreateOstrelEvent(kToolRequestClass, id, &address, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event),
              noErr);
    EXPECT_EQ(OVCreateList(nullptr, 0, false, &paths), noErr);
    EXPECT_EQ(OVCreateList(nullptr, 0, false, &positions), noErr);
    for (const auto &target : targets) {
        EXPECT_EQ(OVPutPtr(&paths, 0, typeOVUTF8Text, target.first.data(),
                           (Size)target.first.size()),
                  noErr);
        EXPECT_EQ(OVPutPtr(&positions, 0, typeOVSInt32, &target.second, sizeof(int32_t)), noErr);
    }
    EXPECT_EQ(OVPutParamDesc(&event, kToolParameterPaths, &paths), noErr);
    EXPECT_EQ(OVPutParamDesc(&event, kToolParameterPositions, &positions), noErr);
    EXPECT_EQ(OVCreateReplyEvent(&event, &reply), noErr);
    answer.status = HandleToolRequest(&event, &reply, model);
    DescType junkType = 0;
    Size junkSize = 0;
    OVGetParamPtr(&reply, kToolReplyFailedTarget, typeOVSInt32, &junkType, &answer.failedTarget,
                  sizeof(int32_t), &junkSize);
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
    int32_t count = 0;
    if (OVGetParamDesc(&reply, kToolReplyPaths, typeOVList, &paths) == noErr &&
        OVGetParamDesc(&reply, kToolReplyPositions, typeOVList, &positions) == noErr &&
        OVCountItems(&paths, &count) == noErr) {
        for (int32_t index = 1; index <= count; index++) {
            OVDesc path = kOVNull;
            OVKeyword keyword = 0;
            int32_t position = -2;
            EXPECT_EQ(OVGetNthDesc(&paths, index, typeOVUTF8Text, &keyword, &path), noErr);
            EXPECT_EQ(OVGetNthPtr(&positions, index, typeOVSInt32, &keyword, &junkType,
                                  &position, sizeof(position), &junkSize),
                      noErr);
            std::string bytes((size_t)OVGetDescDataSize(&path), '\0');
            OVGetDescData(&path, bytes.data(), (Size)bytes.size());
            answer.changed.push_back({position, bytes});
            OVDisposeDesc(&path);
        }
    }
    OVDisposeDesc(&paths);
    OVDisposeDesc(&positions);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    OVDisposeDesc(&address);
    return answer;
}

// The tool's requests resolve every target before they change anything: a
// position must still hold the path the tool saw there, a path or entry file must
// name something, else nothing changes and the reply says which target failed.
// Then each entry named changes once, from the highest position down.
TEST(ObjectModelTest, ToolRequestsChangeExactlyWhatTheyNameOrNothing) {
    TemporaryTree tree;
    MakeDirectory(tree.root + "/config");
    MakeDirectory(tree.locations.userDirectory);
    for (const char *name : {"a", "b", "c"}) {
        WriteTextFile(tree.locations.userDirectory + "/" + name + ".desktop",
                      kEntryHead + std::string("Name=N\nExec=/usr/bin/") + name + "\n");
    }
    std::string cFile = tree.locations.userDirectory + "/c.desktop";
    AutostartStore *store = nullptr;
    ASSERT_EQ(AutostartStoreOpen(&tree.locations, &store), noErr);
    ObjectModel model = {store, nullptr, nullptr, nullptr};
    using Changed = std::vector<std::pair<int32_t, std::string>>;
    struct {
        OVEventID id;
        std::vector<std::pair<std::string, int32_t>> targets;
        OSStatus status;
        int32_t failedTarget;
        Changed changed;
        std::vector<std::string> listed;  // after it
    } steps[] = {
        {kToolRemove, {{"/usr/bin/b", 0}}, kAgentErrItemChanged, 0, {}, {}},
        {kToolRemove, {{"/usr/bin/a", 0}, {"/usr/bin/none", -1}}, kAgentErrNoSuchItem, 1, {}, {}},
        {kToolDisable, {{"/usr/bin/a", 7}}, kAgentErrNoSuchItem, 0, {}, {}},
        {kToolEnable, {{"/usr/bin/a", -1}}, kAgentErrNoSuchItem, 0, {}, {}},
        {kToolEnable, {{"/usr/bin/a", 0}}, kAgentErrBadProperties, 0, {}, {}},
        {kToolRemove, {{"usr/bin/a", -1}}, kAgentErrPathNotAbsolute, -1, {}, {}},
        {kToolDisable,
         {{"/usr/bin/b", -1}},
         noErr,
         -1,
         {{1, "/usr/bin/b"}},
         {"/usr/bin/a", "/usr/bin/c"}},
        {kToolRemove,
         {{"/usr/bin/a", 0}, {cFile, -1}, {"/usr//bin/a", -1}},
         noErr,
         -1,
         {{1, "/usr/bin/c"}, {0, "/usr/bin/a"}},
         {}},
        {kToolEnable, {{"/usr/bin/b", -1}}, noErr, -1, {{-1, "/usr/bin/b"}}, {"/usr/bin/b"}},
    };
    std::vector<std::string> listed = {"/usr/bin/a", "/usr/bin/b", "/usr/bin/c"};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.targets[0].first);
        ToolAnswer answer = SendToolRequest(&model, step.id, step.targets);
        EXPECT_EQ(answer.status, step.status);
        EXPECT_EQ(answer.failedTarget, step.failedTarget);
        EXPECT_EQ(answer.changed, step.changed);
        if (step.status == noErr) {
            listed = step.listed;
        }
        std::vector<std::string> paths;
        for (size_t index = 0; index < AutostartStoreCount(store); index++) {
            paths.push_back(AutostartStoreGetItem(store, index)->path);
        }
        EXPECT_EQ(paths, listed);
    }
    ObjectModelDispose(&model);
    AutostartStoreClose(store);
}

}  // namespace
