/*
 * Builds the descriptors that a scripted agent replies with and takes apart the events that the
 * library sent. The readers report a problem as a non-fatal test failure and still return a value,
 * so the test runs on. The fixture writes a script into the sandbox, and the received events are
 * read back from there. Descriptors are owned by hand: what these helpers return is the caller's
 * to dispose, while MakeList and ScriptListReply dispose of what they are given.
 */
#include "LibraryTestSupport.h"

#include <string.h>

std::string AssertionPattern(const char *file, const char *expression) {
    std::string text = std::string(file) + ":[0-9]+: failed assertion `";
    for (const char *at = expression; *at != 0; at++) {
        // Escapes what a regular expression would interpret: p[0] becomes p\[0\]. strchr would
        // also find the terminating zero, but the loop stops before it.
        if (strchr("\\^$.|?*+()[]{}", *at) != nullptr) {
            text += '\\';
        }
        text += *at;
    }
    text += "'";
    return text;
}

OVRecord MakeItemRecord(const std::string *path, int hidden) {
    OVRecord record = kOVNull;
    EXPECT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
    if (path != nullptr) {
        EXPECT_EQ(OVPutParamPtr(&record, 'ppth', typeOVUTF8Text, path->data(), (Size)path->size()),
                  noErr);
    }
    // The value is written as it is, so 2 gives a flag byte that is neither 0 nor 1.
    if (hidden >= 0) {
        UInt8 flag = (UInt8)hidden;
        EXPECT_EQ(OVPutParamPtr(&record, 'hidn', typeOVBoolean, &flag, 1), noErr);
    }
    return record;
}

OVRecord MakeItemRecord(const std::string &path, int hidden) {
    return MakeItemRecord(&path, hidden);
}

// The vector is a copy but its descriptors are not duplicated, so the caller's own copies must not
// be used or disposed afterwards.
OVDescList MakeList(std::vector<OVDesc> items) {
    OVDescList list = kOVNull;
    EXPECT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    for (OVDesc &item : items) {
        EXPECT_EQ(OVPutDesc(&list, 0, &item), noErr);
        OVDisposeDesc(&item);
    }
    return list;
}

DescType EventAttribute(const OstrelEvent *event, OVKeyword keyword) {
    DescType code = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    EXPECT_EQ(
        OVGetAttributePtr(event, keyword, typeOVType, &junkType, &code, sizeof(code), &junkSize),
        noErr);
    return code;
}

DescType CodeParam(const OVRecord *record, OVKeyword keyword, DescType type) {
    DescType code = 0;
    DescType actualType = 0;
    Size size = 0;
    // The wildcard returns the stored type for the check below; asking for a fixed type could hide
    // a wrong one behind a coercion.
    OSStatus err =
        OVGetParamPtr(record, keyword, typeOVWildCard, &actualType, &code, sizeof(code), &size);
    EXPECT_EQ(err, noErr) << CodeText(keyword);
    EXPECT_EQ(CodeText(actualType), CodeText(type)) << CodeText(keyword);
    EXPECT_EQ(size, 4) << CodeText(keyword);
    return code;
}

int32_t LongParam(const OVRecord *record, OVKeyword keyword) {
    int32_t value = 0;
    DescType actualType = 0;
    Size size = 0;
    OSStatus err =
        OVGetParamPtr(record, keyword, typeOVWildCard, &actualType, &value, sizeof(value), &size);
    EXPECT_EQ(err, noErr) << CodeText(keyword);
    EXPECT_EQ(CodeText(actualType), "long");
    EXPECT_EQ(size, 4);
    return value;
}

std::string TextParam(const OVRecord *record, OVKeyword keyword) {
    std::string text;
    OVDesc value = kOVNull;
    if (OVGetParamDesc(record, keyword, typeOVUTF8Text, &value) == noErr) {
        // The text is sized first because the data is copied straight into its buffer.
        text.resize((size_t)OVGetDescDataSize(&value));
        OVGetDescData(&value, text.data(), (Size)text.size());
    } else {
        ADD_FAILURE() << "no text under " << CodeText(keyword);
    }
    OVDisposeDesc(&value);
    return text;
}

std::vector<OVKeyword> FieldKeywords(const OVRecord *record) {
    std::vector<OVKeyword> keywords;
    int32_t count = 0;
    EXPECT_EQ(OVCountItems(record, &count), noErr);
    // Descriptor lists count from 1. The field itself is fetched only to learn its keyword, and is
    // disposed at once.
    for (int32_t index = 1; index <= count; index++) {
        OVKeyword keyword = 0;
        OVDesc field = kOVNull;
        EXPECT_EQ(OVGetNthDesc(record, index, typeOVWildCard, &keyword, &field), noErr);
        OVDisposeDesc(&field);
        keywords.push_back(keyword);
    }
    return keywords;
}

std::string CodeText(OVKeyword code) {
    std::string text;
    // Takes the high byte first: 0x70707468 gives 0x70, 0x70, 0x74, 0x68, which reads "ppth".
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += (char)((code >> shift) & 0xFF);
    }
    return text;
}

std::string URLPath(PLURLRef url) {
    PLIndex count = 0;
    const UInt8 *bytes = PLURLGetFileSystemBytes(url, &count);
    // Copies by length, so the result does not depend on a terminating zero or on the URL living
    // on.
    return std::string((const char *)bytes, (size_t)count);
}

void DisposeAll(std::vector<OVDesc> *descriptors) {
    for (OVDesc &desc : *descriptors) {
        OVDisposeDesc(&desc);
    }
    descriptors->clear();
}

void ResponderTest::SetUp() {
    // Requests succeed under this default script, so a test calls Script only when it needs
    // another reply.
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
}

void ResponderTest::Script(const std::vector<ResponderStep> &steps) {
    WriteResponderScript(sandbox, steps);
}

void ResponderTest::ScriptListReply(OVDescList *list) {
    ResponderStep step{ResponderStep::Reply};
    // A plain struct copy that shares the list's data, so the list can be disposed only after
    // Script has written the step out.
    step.directObject = *list;
    Script({step});
    OVDisposeDesc(list);
}

std::vector<OVDesc> ResponderTest::Received() {
    return ReadRecordedEvents(sandbox);
}

// The count runs from the start of the test; to count one request's events, subtract the count
// taken before it.
size_t ResponderTest::ReceivedCount() {
    std::vector<OVDesc> events = Received();
    size_t count = events.size();
    DisposeAll(&events);
    return count;
}
