// Adding and removing login items: the create-element and delete requests, and the
// agent's error number as the status of every request.

#include <stdio.h>
#include <sys/stat.h>

#include "LibraryTestSupport.h"

namespace {

class ChangesTest : public ResponderTest {
protected:
    static PLURLRef URLFor(const std::string &path) {
        return PLURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)path.data(),
                                                       (PLIndex)path.size(), false);
    }

    // Checks one create-element request and answers its path and hidden byte.
    static void ReadCreate(const OstrelEvent *event, std::string *path, int *hidden) {
        EXPECT_EQ(CodeText(EventAttribute(event, keyOVEventClassAttr)), "core");
        EXPECT_EQ(CodeText(EventAttribute(event, keyOVEventIDAttr)), "crel");
        EXPECT_EQ(FieldKeywords(event), (std::vector<OVKeyword>{'kocl', 'prdt', 'insh'}));
        EXPECT_EQ(CodeText(CodeParam(event, keyOVObjectClass, typeOVType)), "logi");

        OVRecord properties = kOVNull;
        ASSERT_EQ(OVGetParamDesc(event, keyOVPropData, typeOVWildCard, &properties), noErr);
        EXPECT_EQ(CodeText(properties.descriptorType), "reco");
        EXPECT_EQ(FieldKeywords(&properties), (std::vector<OVKeyword>{'ppth', 'hidn'}));
        OVDesc pathDesc = kOVNull;
        EXPECT_EQ(OVGetParamDesc(&properties, 'ppth', typeOVWildCard, &pathDesc), noErr);
        EXPECT_EQ(CodeText(pathDesc.descriptorType), "utxt");
        OVDisposeDesc(&pathDesc);
        *path = TextParam(&properties, 'ppth');
        UInt8 flag = 0;
        DescType flagType = 0;
        Size flagSize = 0;
        EXPECT_EQ(
            OVGetParamPtr(&properties, 'hidn', typeOVWildCard, &flagType, &flag, 1, &flagSize),
            noErr);
        EXPECT_EQ(CodeText(flagType), "bool");
        EXPECT_EQ(flagSize, 1);
        *hidden = flag;
        OVDisposeDesc(&properties);

        OVDesc location = kOVNull;
        ASSERT_EQ(OVGetParamDesc(event, keyOVInsertHere, typeOVWildCard, &location), noErr);
        EXPECT_EQ(CodeText(location.descriptorType), "insl");
        OVRecord fields = kOVNull;
        ASSERT_EQ(OVCoerceDesc(&location, typeOVRecord, &fields), noErr);
        EXPECT_EQ(FieldKeywords(&fields), (std::vector<OVKeyword>{'kobj', 'kpos'}));
        OVDesc object = kOVNull;
        EXPECT_EQ(OVGetParamDesc(&fields, keyOVObject, typeOVWildCard, &object), noErr);
        EXPECT_EQ(object.descriptorType, typeNull);
        EXPECT_EQ(CodeText(CodeParam(&fields, keyOVPosition, typeOVEnumerated)), "end ");
        OVDisposeDesc(&object);
        OVDisposeDesc(&fields);
        OVDisposeDesc(&location);
    }
};

TEST_F(ChangesTest, AddSendsThePathAndTheHiddenByteAsGiven) {
    std::string plain = sandbox.MakeFile("plain");
    // Characters outside ASCII reach the agent as the same characters.
    std::string wide = sandbox.MakeFile("Grüße \xE2\x98\x83 \xF0\x9F\x8E\xB5.txt");

    FSRef plainRef;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)plain.c_str(), &plainRef, nullptr), noErr);
    EXPECT_EQ(QVAddRefAtEnd(&plainRef, 0), noErr);
    EXPECT_EQ(QVAddRefAtEnd(&plainRef, 1), noErr);
    EXPECT_EQ(QVAddRefAtEnd(&plainRef, 7), noErr);  // the same object again: a new request
    PLURLRef wideURL = URLFor(wide);
    EXPECT_EQ(QVAddURLAtEnd(wideURL, 1), noErr);
    PLRelease(wideURL);

    std::vector<OVDesc> events = Received();
    ASSERT_EQ(events.size(), 4u);
    struct {
        std::string path;
        int hidden;
    } expected[] = {{plain, 0}, {plain, 1}, {plain, 7}, {wide, 1}};
    for (size_t i = 0; i < 4; i++) {
        std::string path;
        int hidden = -1;
        ReadCreate(&events[i], &path, &hidden);
        EXPECT_EQ(path, expected[i].path) << i;
        EXPECT_EQ(hidden, expected[i].hidden) << i;
    }
    DisposeAll(&events);
}

TEST_F(ChangesTest, AddOfAMissingFileSendsNothing) {
    PLURLRef url = URLFor(sandbox.root + "/missing");
    EXPECT_EQ(QVAddURLAtEnd(url, 0), kStatusFileNotFound);
    PLRelease(url);
    // Neither launched nor asked.
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
    EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(ChangesTest, AddOfAPathTooLongForTheBufferSendsNothing) {
    std::string path = sandbox.root;
    while (path.size() < 1100) {
        path += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    }
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef((const UInt8 *)path.c_str(), &ref, nullptr), noErr);
    EXPECT_EQ(QVAddRefAtEnd(&ref, 0), kStatusBufferTooSmall);
    EXPECT_EQ(ReceivedCount(), 0u);
}

TEST_F(ChangesTest, RemoveSendsThePositionCountedFromOne) {
    struct {
        PLIndex itemIndex;
        int32_t sent;
    } cases[] = {{0, 1}, {4, 5}, {INT32_MAX - 1, INT32_MAX}};
    for (const auto &c : cases) {
        EXPECT_EQ(QVRemove(c.itemIndex), noErr);
    }

    std::vector<OVDesc> events = Received();
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(CodeText(EventAttribute(&events[i], keyOVEventClassAttr)), "core");
        EXPECT_EQ(CodeText(EventAttribute(&events[i], keyOVEventIDAttr)), "delo");
        EXPECT_EQ(FieldKeywords(&events[i]), (std::vector<OVKeyword>{'----'}));
        OVDesc specifier = kOVNull;
        ASSERT_EQ(OVGetParamDesc(&events[i], keyOVDirectObject, typeOVWildCard, &specifier), noErr);
        EXPECT_EQ(CodeText(specifier.descriptorType), "ospc");
        EXPECT_EQ(CodeText(CodeParam(&specifier, keyOVDesiredClass, typeOVType)), "logi");
        EXPECT_EQ(CodeText(CodeParam(&specifier, keyOVKeyForm, typeOVEnumerated)), "indx");
        EXPECT_EQ(LongParam(&specifier, keyOVKeyData), cases[i].sent);
        OVDesc container = kOVNull;
        ASSERT_EQ(OVGetParamDesc(&specifier, keyOVContainer, typeOVWildCard, &container), noErr);
        EXPECT_EQ(container.descriptorType, typeNull);
        OVDisposeDesc(&container);
        OVDisposeDesc(&specifier);
    }
    DisposeAll(&events);
}

// Whatever the request, the agent's error number is its status; a listing then
// hands out nothing.
TEST_F(ChangesTest, EveryRequestAnswersTheAgentsErrorNumber) {
    PLURLRef url = URLFor(sandbox.MakeFile("plain"));
    const struct {
        const char *request;
        int16_t errorNumber;
        OSStatus expected;
    } cases[] = {
        {"add", -26255, kAgentErrPathNotFound},  {"add", -26257, kAgentErrStorage},
        {"remove", -26251, kAgentErrNoSuchItem}, {"remove", -26252, kAgentErrBadObject},
        {"copy", -26257, kAgentErrStorage},      {"copy", -26250, kAgentErrUnknownEvent},
    };
    for (const auto &c : cases) {
        std::string request = c.request;
        SCOPED_TRACE(request + " " + std::to_string(c.errorNumber));
        Script({{ResponderStep::ErrorNumber, c.errorNumber}});
        size_t before = ReceivedCount();
        OSStatus err = noErr;
        if (request == "add") {
            err = QVAddURLAtEnd(url, 0);
        } else if (request == "remove") {
            err = QVRemove(3);
        } else {
            PLArrayRef items = nullptr;
            err = QVCopyLoginItems(&items);
            EXPECT_EQ(items, nullptr);
            PLQRelease(items);
        }
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(ReceivedCount(), before + 1);
    }
    PLRelease(url);
}

TEST_F(ChangesTest, RemoveOfTheLargestIndexIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(QVRemove(INT32_MAX), kStatusParamError);
    EXPECT_TRUE(sandbox.ServingProcesses('tolv').empty());
    EXPECT_EQ(ReceivedCount(), 0u);
}

}  // namespace
