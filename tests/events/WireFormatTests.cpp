// The wire form: round trips of every kind and malformed input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/events/Events.h"
#include "platform/events/EventsInternal.h"

namespace {

// Checks the wire encoder and decoder from both ends: values built through the event API are
// encoded, decoded and encoded again, while messages assembled byte by byte with Wire must decode
// or fail with an exact status. Encode and Decode wrap the two library calls and release what
// those allocate, so tests can work on plain Bytes. Equal bytes stand for equal values, which
// relies on the encoder giving one output for one value. Further tests edit or keep parts of
// decoded values after the whole is disposed. The last ones feed the decoder through a ChunkSource
// and collect list items in a Receipt, with the whole-message decoder as the reference.
typedef std::vector<UInt8> Bytes;

// Starts from a null buffer, which the encoder allocates and this function frees after copying.
// When a failure is expected, size is still 0, so the result is empty. The check is an EXPECT
// because an ASSERT cannot be used in a function that returns a value.
Bytes Encode(const OVDesc *desc, OSStatus expected = noErr) {
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    EXPECT_EQ(OVWireEncode(desc, &buffer, &size, &capacity), expected);
    Bytes bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

// A message that arrives a few bytes at a time, into the smallest buffer a source
// may have.
struct Trickle {
    const Bytes *bytes;
    size_t offset;
    size_t step;
    UInt8 buffer[13];
};

OSStatus FillFromTrickle(void *refcon, UInt8 *buffer, size_t capacity, size_t *received) {
    Trickle *trickle = (Trickle *)refcon;
    size_t count = std::min({capacity, trickle->step, trickle->bytes->size() - trickle->offset});
    memcpy(buffer, trickle->bytes->data() + trickle->offset, count);
    trickle->offset += count;
    *received = count;
    return noErr;
}

OSStatus DecodeTrickling(const Bytes &bytes, size_t step, OVKeyword keyword,
                         OVWireItemReceiver receiver, void *refcon, OVDesc *result,
                         OSStatus *receiverStatus) {
    Trickle trickle = {&bytes, 0, step, {}};
    OVWireSource source = {FillFromTrickle, &trickle, trickle.buffer, sizeof trickle.buffer};
    OSStatus err = OVWireDecodeReceiving(&source, bytes.size(), keyword, receiver, refcon, result,
                                         receiverStatus);
    EXPECT_LE(trickle.offset, bytes.size());  // never asked past the message
    return err;
}

// Decodes whole and as the bytes trickle in: both answer alike, and a value that
// decodes is the same either way.
OSStatus Decode(const Bytes &bytes) {
    OVDesc result = kOVNull;
    OSStatus err = OVWireDecode(bytes.data(), bytes.size(), &result);
    if (err != noErr) {
        EXPECT_EQ(result.dataHandle, nullptr);
        EXPECT_EQ(result.descriptorType, typeNull);
    }
    for (size_t step : {1, 5}) {
        OVDesc trickled = kOVNull;
        OSStatus receiverStatus = 1;
        EXPECT_EQ(DecodeTrickling(bytes, step, 0, nullptr, nullptr, &trickled, &receiverStatus),
                  err)
            << "a few bytes at a time, " << step;
        if (err == noErr) {
            EXPECT_EQ(Encode(&trickled), bytes);
            EXPECT_EQ(receiverStatus, noErr);
        } else {
            EXPECT_EQ(trickled.dataHandle, nullptr);
        }
        OVDisposeDesc(&trickled);
    }
    OVDisposeDesc(&result);
    return err;
}

// Writes messages by hand, the way a hostile peer could.
struct Wire {
    // The message so far. Nothing is checked while it grows: a count or length may disagree with
    // what follows, which is how the malformed cases are made.
    Bytes bytes;
    // Each writer returns the same object, so the calls of a chain append strictly from left to
    // right.
    Wire &u8(UInt8 value) {
        bytes.push_back(value);
        return *this;
    }
    // Low byte first: u16(1) appends 01 00. u32 is built on this and sends its low half first, so
    // the whole form is little-endian whatever the host is.
    Wire &u16(uint16_t value) { return u8((UInt8)value).u8((UInt8)(value >> 8)); }
    Wire &u32(uint32_t value) { return u16((uint16_t)value).u16((uint16_t)(value >> 16)); }
    // Eight bytes: the four magic bytes, version 1 and flags 0. Tests for a bad magic, version or
    // flags spell these out by hand instead.
    Wire &header() { return u8('O').u8('V').u8('W').u8('F').u16(1).u16(0); }
    // A value starts with nine bytes: type, kind and length. Kind 0 is plain data, so flat('aaaa',
    // "") takes 9 bytes and eight characters of data make 17.
    Wire &flat(DescType type, const std::string &data) {
        u32(type).u8(0).u32((uint32_t)data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Writes only the start of the list, kind 1 with its item count; the caller appends the items.
    // In a record, kind 2, each field is a u32 keyword followed by a value.
    Wire &list(uint32_t count) { return u32(typeOVList).u8(1).u32(count); }
    Wire &record(DescType type, uint32_t count) { return u32(type).u8(2).u32(count); }
};

// A create-element event as the library sends it, with a list of records too.
OVDesc MakeSampleEvent(void) {
    // The 9 is read back from the decoded event's address attribute in the round trip test, so the
    // two must change together.
    ProcessSerialNumber psn = {0, 9};
    OVDesc target = kOVNull, event = kOVNull, record = kOVNull, end = kOVNull, list = kOVNull;
    OVDesc location = kOVNull;
    int32_t logi = 'logi', endCode = kOVEnd;
    Boolean hidden = 1;
    OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof psn, &target);
    OVCreateOstrelEvent(kOVCoreSuite, kOVCreateElement, &target, -1, 0, &event);
    OVPutParamPtr(&event, keyOVObjectClass, typeOVType, &logi, 4);
    OVCreateList(nullptr, 0, true, &record);
    // 18 is the size in bytes of nine UTF-16 units, without the terminator. The path holds a
    // non-ASCII letter so that reading it back as UTF-8 has to convert it: there it takes 10
    // bytes.
    OVPutParamPtr(&record, 'ppth', typeOVUnicodeText, u"/Apps/Zoë", 18);
    OVPutParamPtr(&record, 'hidn', typeOVBoolean, &hidden, 1);
    OVPutParamDesc(&event, keyOVPropData, &record);
    OVCreateList(nullptr, 0, true, &end);
    OVPutParamPtr(&end, keyOVObject, typeNull, nullptr, 0);
    OVPutParamPtr(&end, keyOVPosition, typeOVEnumerated, &endCode, 4);
    // The insertion location is first built as an ordinary record and then coerced, which gives a
    // record under a type other than typeOVRecord. The round trip test checks that this type
    // survives.
    OVCoerceDesc(&end, typeOVInsertionLocation, &location);
    OVPutParamDesc(&event, keyOVInsertHere, &location);
    OVCreateList(nullptr, 0, false, &list);
    // Index 0 appends. The list gets the record already used as the properties and then a null
    // item, so nested records and nulls inside lists are both covered.
    OVPutDesc(&list, 0, &record);
    OVPutDesc(&list, 0, &kOVNull);
    OVPutParamDesc(&event, 'list', &list);
    // The event keeps its own hold on everything put into it, so the parts are released here and
    // the caller disposes only the event.
    OVDisposeDesc(&target);
    OVDisposeDesc(&record);
    OVDisposeDesc(&end);
    OVDisposeDesc(&location);
    OVDisposeDesc(&list);
    return event;
}

TEST(Wire, EveryKindRoundTripsToTheSameBytes) {
    // Everything starts as kOVNull because all of these are disposed at the end of the test,
    // whatever was put in them.
    OVDesc flat = kOVNull, text = kOVNull, empty = kOVNull, nested = kOVNull, specifier = kOVNull;
    OVDesc key = kOVNull, event = MakeSampleEvent(), reply = kOVNull, custom = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, "\1\2\3\4", 4, &flat), noErr);
    ASSERT_EQ(OVCreateDesc(typeOVUTF8Text, "", 0, &text), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &empty), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &nested), noErr);
    // An empty list inside a list, followed by a flat item: the decoder has to go on correctly
    // after a container that has no items.
    ASSERT_EQ(OVPutDesc(&nested, 0, &empty), noErr);
    ASSERT_EQ(OVPutDesc(&nested, 0, &flat), noErr);
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, "\1\0\0\0", 4, &key), noErr);
    // The key is not handed over to the specifier: it stays with the test and is disposed with the
    // others at the end.
    ASSERT_EQ(CreateObjSpecifier('logi', nullptr, kOVFormIndex, &key, false, &specifier), noErr);
    ASSERT_EQ(OVCreateReplyEvent(&event, &reply), noErr);
    ASSERT_EQ(OVPutParamDesc(&reply, keyOVDirectObject, &nested), noErr);
    // A type the library has no rule for, with an odd length: such data must pass through
    // unchanged rather than be refused.
    ASSERT_EQ(OVCreateDesc('xyzw', "odd", 3, &custom), noErr);

    const OVDesc *values[] = {&kOVNull,   &flat,  &text,  &empty, &nested,
                              &specifier, &event, &reply, &custom};
    for (const OVDesc *value : values) {
        Bytes bytes = Encode(value);
        OVDesc decoded = kOVNull;
        ASSERT_EQ(OVWireDecode(bytes.data(), bytes.size(), &decoded), noErr);
        EXPECT_EQ(decoded.descriptorType, value->descriptorType);
        // Encoding the decoded value again compares all levels, types, keywords and their order in
        // one step. A difference anywhere in the tree shows up as different bytes.
        EXPECT_EQ(Encode(&decoded), bytes);
        OVDisposeDesc(&decoded);
    }

    // What came back reads as what was sent.
    Bytes bytes = Encode(&event);
    OVDesc decoded = kOVNull, location = kOVNull;
    ASSERT_EQ(OVWireDecode(bytes.data(), bytes.size(), &decoded), noErr);
    char path[32] = {};
    DescType type = 0;
    Size size = 0;
    OVDesc properties = kOVNull;
    // This copy is used twice: to read the path, and further down as the one that is changed while
    // the decoded event must stay as it was.
    ASSERT_EQ(OVGetParamDesc(&decoded, keyOVPropData, typeOVRecord, &properties), noErr);
    ASSERT_EQ(OVGetParamPtr(&properties, 'ppth', typeOVUTF8Text, &type, path, sizeof path, &size),
              noErr);
    EXPECT_EQ(std::string(path, (size_t)size), "/Apps/Zoë");
    ASSERT_EQ(OVGetParamDesc(&decoded, keyOVInsertHere, typeOVWildCard, &location), noErr);
    EXPECT_EQ(location.descriptorType, typeOVInsertionLocation);
    ProcessSerialNumber psn = {};
    ASSERT_EQ(OVGetAttributePtr(&decoded, keyOVAddressAttr, typeOVProcessSerialNumber, &type, &psn,
                                sizeof psn, &size),
              noErr);
    EXPECT_EQ(psn.lowLongOfPSN, 9u);

    // A decoded value is as changeable as any: its copies stay apart.
    ASSERT_EQ(OVPutParamPtr(&properties, 'hidn', typeOVBoolean, "\0", 1), noErr);
    OVDesc again = kOVNull;
    Boolean hidden = 0;
    ASSERT_EQ(OVGetParamDesc(&decoded, keyOVPropData, typeOVRecord, &again), noErr);
    ASSERT_EQ(OVGetParamPtr(&again, 'hidn', typeOVBoolean, &type, &hidden, 1, &size), noErr);
    EXPECT_EQ(hidden, 1);
    // Parts kept after the whole is disposed stay valid.
    OVDisposeDesc(&decoded);
    // The event is gone by now, so this read succeeds only if the extracted record keeps the
    // storage it came from alive.
    ASSERT_EQ(OVGetParamPtr(&again, 'ppth', typeOVUTF8Text, &type, path, sizeof path, &size),
              noErr);

    for (OVDesc *desc : {&flat, &text, &empty, &nested, &specifier, &key, &event, &reply, &custom,
                         &location, &properties, &again}) {
        OVDisposeDesc(desc);
    }
}

TEST(Wire, EncodeAppendsToABufferAndLeavesItsSizeOnFailure) {
    OVDesc flat = kOVNull, deep = kOVNull;
    ASSERT_EQ(OVCreateDesc(typeOVSInt16, "\1\0", 2, &flat), noErr);
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    // The first call gets a null buffer. The message takes 19 bytes: 8 of header, 9 for the start
    // of the value and 2 of data. The second call must continue at offset 19 and end at 38.
    ASSERT_EQ(OVWireEncode(&flat, &buffer, &size, &capacity), noErr);
    size_t first = size;
    ASSERT_EQ(OVWireEncode(&flat, &buffer, &size, &capacity), noErr);
    ASSERT_EQ(size, 2 * first);
    // The second message is complete in itself, with its own header, which is why it also decodes
    // alone from buffer + first.
    EXPECT_EQ(memcmp(buffer, buffer + first, first), 0);
    OVDesc decoded = kOVNull;
    EXPECT_EQ(OVWireDecode(buffer + first, first, &decoded), noErr);
    OVDisposeDesc(&decoded);

    // One level past the limit: the encoder refuses what the decoder would.
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &deep), noErr);
    // The loop starts at 1 because deep is already one list. It adds kOVWireMaxDepth - 1 wrappers,
    // which makes exactly kOVWireMaxDepth nested lists.
    for (uint32_t depth = 1; depth < kOVWireMaxDepth; depth++) {
        OVDesc outer = kOVNull;
        ASSERT_EQ(OVCreateList(nullptr, 0, false, &outer), noErr);
        ASSERT_EQ(OVPutDesc(&outer, 0, &deep), noErr);
        // The new outer list holds the inner one by now, so the old descriptor is released. The
        // assignment then passes ownership of outer to deep, which is why outer is not disposed
        // inside the loop.
        OVDisposeDesc(&deep);
        deep = outer;
    }
    EXPECT_EQ(OVWireEncode(&deep, &buffer, &size, &capacity), noErr);  // exactly the limit
    size_t before = size;
    OVDesc outer = kOVNull;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &outer), noErr);
    ASSERT_EQ(OVPutDesc(&outer, 0, &deep), noErr);
    EXPECT_EQ(OVWireEncode(&outer, &buffer, &size, &capacity), kOVErrMessageTooDeep);
    // The size must be what it was before the call, so that messages already in the buffer can
    // still be used after one is refused.
    EXPECT_EQ(size, before);
    free(buffer);
    OVDisposeDesc(&outer);
    OVDisposeDesc(&deep);
    OVDisposeDesc(&flat);
}

TEST(Wire, ValuesOverTheSizeLimitAreRefused) {
    // The largest flat value fits, its header does not.
    std::vector<UInt8> large(kOVWireMaxSize);
    OVDesc big = kOVNull;
    // Creating the descriptor works because the data alone is within the limit. Encoding adds 8
    // bytes of header and 9 for the start of the value, so the message would be 17 bytes over.
    ASSERT_EQ(OVCreateDesc('blob', large.data(), (Size)large.size(), &big), noErr);
    Encode(&big, kOVErrMessageTooLarge);
    OVDisposeDesc(&big);
    EXPECT_EQ(OVCreateDesc('blob', large.data(), (Size)large.size() + 1, &big), kOVErrDataTooLarge);

    large.resize(kOVWireMaxSize + 1);
    // These bytes have no valid header either. Getting the size error shows that the length is
    // tested before the contents are looked at.
    EXPECT_EQ(Decode(large), kOVErrMessageTooLarge);
}

TEST(Wire, EveryTruncationOfAValidMessageFails) {
    OVDesc event = MakeSampleEvent();
    Bytes bytes = Encode(&event);
    // Runs from the empty message up to one byte short of the whole. The expected status is the
    // same for each cut, wherever it falls: in the header, a count, a keyword or data.
    for (size_t length = 0; length < bytes.size(); length++) {
        Bytes prefix(bytes.begin(), bytes.begin() + (long)length);
        EXPECT_EQ(Decode(prefix), kOVErrMalformedMessage) << "cut at " << length;
    }
    OVDisposeDesc(&event);
}

TEST(Wire, MalformedMessagesTable) {
    // Each row states one exact status, not just failure, because the decoder tells malformed
    // input, an unknown kind and too much nesting apart.
    struct Case {
        const char *name;
        Bytes bytes;
        OSStatus status;
    };
    Wire depthBomb, depthLimit, wideList;
    depthBomb.header();
    depthLimit.header();
    // The comparison includes the limit, so this nests kOVWireMaxDepth + 1 lists, and the flat
    // value lies one level deeper still.
    for (uint32_t depth = 0; depth <= kOVWireMaxDepth; depth++) {
        depthBomb.list(1);
    }
    depthBomb.flat(typeOVSInt32, "abcd");
    // One list fewer than the limit, closed by an empty list below: kOVWireMaxDepth levels in all,
    // which must still decode.
    for (uint32_t depth = 1; depth < kOVWireMaxDepth; depth++) {
        depthLimit.list(1);
    }
    depthLimit.list(0);
    wideList.header().list(3).flat('aaaa', "").flat('bbbb', "");  // one item short

    // Rows with a bad header carry a well-formed value behind it, so that only the header can be
    // the cause of the failure. The rows for lengths and counts claim more than follows: five
    // bytes where four are left, or values near 2^32 that would wrap if added to a 32-bit offset.
    // The last row must succeed, since a record may have a type of its own.
    const Case cases[] = {
        {"nothing", {}, kOVErrMalformedMessage},
        {"header only", Wire().header().bytes, kOVErrMalformedMessage},
        {"bad magic", Wire().u32('XXXX').u16(1).u16(0).flat('aaaa', "").bytes,
         kOVErrMalformedMessage},
        {"version 2", Wire().u8('O').u8('V').u8('W').u8('F').u16(2).u16(0).flat('aaaa', "").bytes,
         kOVErrMalformedMessage},
        {"flags set", Wire().u8('O').u8('V').u8('W').u8('F').u16(1).u16(1).flat('aaaa', "").bytes,
         kOVErrMalformedMessage},
        {"trailing byte", Wire().header().flat('aaaa', "").u8(0).bytes, kOVErrMalformedMessage},
        {"two values", Wire().header().flat('aaaa', "").flat('aaaa', "").bytes,
         kOVErrMalformedMessage},
        {"unknown kind", Wire().header().u32('aaaa').u8(9).u32(0).bytes, kOVErrUnknownType},
        {"long as a list", Wire().header().u32(typeOVSInt32).u8(1).u32(0).bytes,
         kOVErrMalformedMessage},
        {"list as bytes", Wire().header().flat(typeOVList, "").bytes, kOVErrMalformedMessage},
        {"event as a record", Wire().header().record(typeOVEvent, 0).bytes, kOVErrMalformedMessage},
        {"unknown type as a list", Wire().header().u32('aaaa').u8(1).u32(0).bytes,
         kOVErrMalformedMessage},
        {"long of 3 bytes", Wire().header().flat(typeOVSInt32, "abc").bytes,
         kOVErrMalformedMessage},
        {"null with data", Wire().header().flat(typeNull, "a").bytes, kOVErrMalformedMessage},
        {"odd utxt", Wire().header().flat(typeOVUnicodeText, "abc").bytes, kOVErrMalformedMessage},
        {"length past the end", Wire().header().u32('aaaa').u8(0).u32(5).u32(0).bytes,
         kOVErrMalformedMessage},
        {"length 2^32-1", Wire().header().u32('aaaa').u8(0).u32(0xFFFFFFFF).u32(0).bytes,
         kOVErrMalformedMessage},
        {"count 2^32-1", Wire().header().list(0xFFFFFFFF).flat('aaaa', "").bytes,
         kOVErrMalformedMessage},
        {"record count 2^31", Wire().header().record(typeOVRecord, 0x80000000).bytes,
         kOVErrMalformedMessage},
        {"list one item short", wideList.bytes, kOVErrMalformedMessage},
        {"depth bomb", depthBomb.bytes, kOVErrMessageTooDeep},
        {"depth at the limit", depthLimit.bytes, noErr},
        {"event without address",
         Wire().header().u32(typeOVEvent).u8(3).u32('test').u32('test').u16(1).u32(0).bytes,
         kOVErrMalformedMessage},
        {"record of a type of its own",
         Wire().header().record('logi', 1).u32('hidn').flat(typeOVBoolean, "\1").bytes, noErr},
    };
    for (const Case &c : cases) {
        // Decode gets the bytes only; the name goes to the failure message, which is the one way
        // to tell which row failed.
        EXPECT_EQ(Decode(c.bytes), c.status) << c.name;
    }
}

// A large message: parts kept from its start and its end outlive the whole, and a
// message cut at its last byte frees all it had decoded.
TEST(Wire, LargeMessagesDecodeAndFailCleanly) {
    const uint32_t count = 100000;  // about 1.7 MB on the wire, several times that decoded
    Wire wire;
    wire.header().list(count);
    for (uint32_t index = 0; index < count; index++) {
        char data[9];
        snprintf(data, sizeof data, "%08u", index);
        wire.flat('aaaa', std::string(data, 8));
    }
    OVDesc decoded = kOVNull, first = kOVNull, last = kOVNull;
    ASSERT_EQ(OVWireDecode(wire.bytes.data(), wire.bytes.size(), &decoded), noErr);
    ASSERT_EQ(OVGetNthDesc(&decoded, 1, typeOVWildCard, nullptr, &first), noErr);
    ASSERT_EQ(OVGetNthDesc(&decoded, (int32_t)count, typeOVWildCard, nullptr, &last), noErr);
    OVDisposeDesc(&decoded);
    char data[8];
    ASSERT_EQ(OVGetDescData(&first, data, sizeof data), noErr);
    EXPECT_EQ(std::string(data, 8), "00000000");
    ASSERT_EQ(OVGetDescData(&last, data, sizeof data), noErr);
    EXPECT_EQ(std::string(data, 8), "00099999");
    OVDisposeDesc(&first);
    OVDisposeDesc(&last);

    wire.bytes.pop_back();
    EXPECT_EQ(Decode(wire.bytes), kOVErrMalformedMessage);
}

// Turns a missing field into text such as "error -1701" instead of failing, so that the edit tests
// can compare a whole record, absences included, as one string. The buffer holds 64 bytes, ample
// for the short fields used here.
std::string TextField(const OVDesc *record, OVKeyword keyword) {
    char data[64] = {};
    Size size = 0;
    DescType type = 0;
    OSStatus err = OVGetParamPtr(record, keyword, typeOVUTF8Text, &type, data, sizeof data, &size);
    return err == noErr ? std::string(data, (size_t)size) : "error " + std::to_string(err);
}

// Appends the data of a value kept out of a decoded one, when one was kept.
void AppendKeptData(const OVDesc *kept, std::string *seen) {
    if (!OVIsNullDesc(kept)) {
        // One byte fewer than the array is offered to the library, and the array starts zeroed, so
        // the text stays terminated when it is appended as a C string.
        char data[16] = {};
        ASSERT_EQ(OVGetDescData(kept, data, sizeof data - 1), noErr);
        *seen += data;
    }
}

// What a receiver was given: each item's 'ppth' text, and its answer from the
// failAt-th item on.
struct Received {
    std::vector<std::string> paths;
    size_t failAt;  // 0: never
};

OSStatus ReceiveItem(const OVDesc *item, void *refcon) {
    Received *received = (Received *)refcon;
    received->paths.push_back(TextField(item, 'ppth'));
    return received->paths.size() == received->failAt ? -5 : noErr;
}

// The first list under the keyword among an event's parameters goes to the
// receiver item by item and is left empty; everything else is decoded as ever,
// and the message fails, truncated, as it fails whole.
TEST(Wire, ListItemsAreReceivedOneAtATime) {
    Wire wire;
    wire.header().u32(typeOVEvent).u8(3).u32('ovrp').u32('rply').u16(1).u32(0);
    wire.flat(typeNull, "").u32(4);
    wire.u32('othr').list(1).flat(typeOVUTF8Text, "o");
    wire.u32(keyOVDirectObject).list(3);
    for (const char *path : {"a", "b", "c"}) {
        wire.record(typeOVRecord, 1).u32('ppth').flat(typeOVUTF8Text, path);
    }
    wire.u32(keyOVDirectObject).list(1).flat(typeOVUTF8Text, "x");
    wire.u32(keyOVErrorNumber).flat(typeOVSInt16, std::string(2, '\0'));

    struct Case {
        size_t failAt;
        std::vector<std::string> paths;
        OSStatus receiverStatus;
    } cases[] = {{0, {"a", "b", "c"}, noErr}, {2, {"a", "b"}, -5}, {1, {"a"}, -5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        Received received = {{}, c.failAt};
        OVDesc reply = kOVNull;
        OSStatus receiverStatus = 1;
        ASSERT_EQ(DecodeTrickling(wire.bytes, 7, keyOVDirectObject, ReceiveItem, &received, &reply,
                                  &receiverStatus),
                  noErr);
        EXPECT_EQ(received.paths, c.paths);
        EXPECT_EQ(receiverStatus, c.receiverStatus);
        ASSERT_EQ(reply.dataHandle->itemCount, 4);
        const int32_t expectedCounts[] = {1, 0, 1};
        for (int32_t index = 0; index < 3; index++) {
            int32_t count = -1;
            EXPECT_EQ(OVCountItems(&reply.dataHandle->items[index].desc, &count), noErr);
            EXPECT_EQ(count, expectedCounts[index]) << index;
        }
        OVDisposeDesc(&reply);
    }

    for (size_t length = 0; length < wire.bytes.size(); length++) {
        Bytes truncated(wire.bytes.begin(), wire.bytes.begin() + (long)length);
        OVDesc whole = kOVNull, reply = kOVNull;
        Received received = {{}, 0};
        OSStatus receiverStatus = noErr;
        OSStatus expected = OVWireDecode(truncated.data(), truncated.size(), &whole);
        EXPECT_NE(expected, noErr);
        EXPECT_EQ(DecodeTrickling(truncated, 3, keyOVDirectObject, ReceiveItem, &received, &reply,
                                  &receiverStatus),
                  expected)
            << length;
        EXPECT_EQ(reply.dataHandle, nullptr);
    }
}

// Records in a list, around the common shape of a listing (flat fields only):
// each decodes to what it was, or fails as any malformed value fails.
TEST(Wire, RecordsInAListDecodeAsTheyWereOrFail) {
    struct Case {
        const char *name;
        Wire record;  // the list's one item
        OSStatus status;
    };
    Wire deepest, tooDeep;
    for (Wire *wire : {&deepest, &tooDeep}) {
        // The loop starts at 3 to leave room for the outer list added later, the record and its
        // field. Were the limit 10, deepest would get 7 lists: the outer list is level 1, these
        // are 2 to 8, the record is 9 and the field 10. tooDeep gets one list more, which puts its
        // field at level 11.
        for (uint32_t depth = 3; depth < kOVWireMaxDepth + (wire == &tooDeep ? 1 : 0); depth++) {
            wire->list(1);
        }
        wire->record(typeOVRecord, 1).u32('aaaa').flat(typeOVUTF8Text, "deep");
    }
    // The rows without nesting are meant for the flat-field shape, and those with a list field, a
    // null or a deep chain lead away from it. Both kinds must give the same results, so a faster
    // path for the common shape may not change what is accepted.
    Case cases[] = {
        {"flat fields", Wire().record(typeOVRecord, 3).u32('aaaa').flat(typeOVUTF8Text, "a")
             .u32('bbbb').flat(typeOVBoolean, "\1").u32('cccc').flat(typeOVSInt32, "abcd"), noErr},
        {"no fields", Wire().record(typeOVRecord, 0), noErr},
        {"a type of its own", Wire().record('logi', 1).u32('aaaa').flat('xxxx', "any"), noErr},
        {"a null field", Wire().record(typeOVRecord, 2).u32('aaaa').flat(typeNull, "")
             .u32('bbbb').flat(typeOVUTF8Text, "b"), noErr},
        {"a list field", Wire().record(typeOVRecord, 2).u32('aaaa').list(1)
             .flat(typeOVUTF8Text, "a").u32('bbbb').flat(typeOVUTF8Text, "b"), noErr},
        {"fields at the depth limit", deepest, noErr},
        {"fields past the depth limit", tooDeep, kOVErrMessageTooDeep},
        {"a flag of two bytes", Wire().record(typeOVRecord, 2).u32('aaaa')
             .flat(typeOVUTF8Text, "a").u32('bbbb').flat(typeOVBoolean, "\1\1"),
         kOVErrMalformedMessage},
        {"a list type as a record", Wire().record(typeOVList, 0), kOVErrMalformedMessage},
        {"one field short", Wire().record(typeOVRecord, 2).u32('aaaa').flat(typeOVUTF8Text, "a"),
         kOVErrMalformedMessage},
        {"a field's length past the end",
         Wire().record(typeOVRecord, 1).u32('aaaa').u32(typeOVUTF8Text).u8(0).u32(9).u32(0),
         kOVErrMalformedMessage},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Wire wire;
        // The record under test becomes the single item of a list, since a record on its own would
        // not exercise the handling of records in lists.
        wire.header().list(1).bytes.insert(wire.bytes.end(), test.record.bytes.begin(),
                                           test.record.bytes.end());
        OVDesc decoded = kOVNull;
        EXPECT_EQ(OVWireDecode(wire.bytes.data(), wire.bytes.size(), &decoded), test.status);
        if (test.status == noErr) {
            EXPECT_EQ(Encode(&decoded), wire.bytes);
        }
        OVDisposeDesc(&decoded);
    }

    // A long list of records of one empty field: the records at both ends are
    // whole and outlive the list.
    const uint32_t count = 100000;
    Wire listing;
    listing.header().list(count);
    for (uint32_t index = 0; index < count; index++) {
        listing.record(typeOVRecord, 1).u32('aaaa').flat(typeOVUTF8Text, "");
    }
    OVDesc decoded = kOVNull, first = kOVNull, last = kOVNull;
    ASSERT_EQ(OVWireDecode(listing.bytes.data(), listing.bytes.size(), &decoded), noErr);
    EXPECT_EQ(Encode(&decoded), listing.bytes);
    ASSERT_EQ(OVGetNthDesc(&decoded, 1, typeOVWildCard, nullptr, &first), noErr);
    ASSERT_EQ(OVGetNthDesc(&decoded, (int32_t)count, typeOVWildCard, nullptr, &last), noErr);
    OVDisposeDesc(&decoded);
    // An empty string means that the field was found and is empty; a lost field would read as an
    // error text instead.
    EXPECT_EQ(TextField(&first, 'aaaa'), "");
    EXPECT_EQ(TextField(&last, 'aaaa'), "");
    OVDisposeDesc(&first);
    OVDisposeDesc(&last);
}

// Each edit below of a decoded record leaves what is kept whole after the record
// is gone (the sanitizer build sees any early free or leak).
TEST(Wire, DecodedRecordFieldsOutliveEditsAndTheRecord) {
    struct Case {
        const char *name;
        // The edit may leave kept null. The lambdas in the table capture nothing, which is what
        // lets them convert to this plain function pointer.
        void (*edit)(OVDesc *record, OVDesc *kept);
        const char *expected;  // the record's fields after the edit, then the kept value
    };
    // Starting from "a1 b22 c333", the rows keep, replace, delete and combine these. In the fourth
    // row the field is kept before it is replaced, so the record shows x while the kept value must
    // still read c333. In the last row one value is held by the old keyword, the new keyword and
    // kept at the same time, until the old one is deleted.
    static const Case kCases[] = {
        {"keep a field", [](OVDesc *record, OVDesc *kept) {
             OVGetParamDesc(record, 'bbbb', typeOVWildCard, kept);
         }, "a1 b22 c333 | b22"},
        {"replace a field in place", [](OVDesc *record, OVDesc *) {
             OVPutParamPtr(record, 'bbbb', typeOVUTF8Text, "new", 3);
         }, "a1 new c333 | "},
        {"delete a field", [](OVDesc *record, OVDesc *) {
             OVDeleteParam(record, 'aaaa');
         }, "error -1701 b22 c333 | "},
        {"keep a field, then replace it", [](OVDesc *record, OVDesc *kept) {
             OVGetParamDesc(record, 'cccc', typeOVWildCard, kept);
             OVPutParamPtr(record, 'cccc', typeOVUTF8Text, "x", 1);
         }, "a1 b22 x | c333"},
        {"move a field to another keyword", [](OVDesc *record, OVDesc *kept) {
             OVGetParamDesc(record, 'aaaa', typeOVWildCard, kept);
             OVPutParamDesc(record, 'cccc', kept);
             OVDeleteParam(record, 'aaaa');
         }, "error -1701 b22 a1 | a1"},
    };
    Wire wire;
    wire.header().record(typeOVRecord, 3);
    wire.u32('aaaa').flat(typeOVUTF8Text, "a1");
    wire.u32('bbbb').flat(typeOVUTF8Text, "b22");
    wire.u32('cccc').flat(typeOVUTF8Text, "c333");
    for (const Case &test : kCases) {
        SCOPED_TRACE(test.name);
        OVDesc record = kOVNull, kept = kOVNull;
        // Decoded afresh for each row, so that no edit affects the next one.
        ASSERT_EQ(OVWireDecode(wire.bytes.data(), wire.bytes.size(), &record), noErr);
        test.edit(&record, &kept);
        std::string seen = TextField(&record, 'aaaa') + " " + TextField(&record, 'bbbb') + " " +
                           TextField(&record, 'cccc') + " | ";
        // The fields are read before this and the kept value after it. The order matters: the kept
        // value has to be readable once the record it came from is gone.
        OVDisposeDesc(&record);
        ASSERT_NO_FATAL_FAILURE(AppendKeptData(&kept, &seen));
        OVDisposeDesc(&kept);
        EXPECT_EQ(seen, test.expected);
    }
}

// A record of many fields of every size, small and large, nested among them:
// every field decodes whole and in order, and each one kept outlives the record
// and a change of a copy of it.
TEST(Wire, RecordsOfManyFieldsOfEverySizeKeepEachField) {
    static const size_t kSizes[] = {0, 1, 47, 48, 200, 255, 256, 257, 1000, 3, 90, 130, 70000};
    const uint32_t count = 40;
    std::vector<std::string> data;
    Wire wire;
    wire.header().record(typeOVRecord, count + 1);
    for (uint32_t index = 0; index < count; index++) {
        size_t size = kSizes[index % std::size(kSizes)];
        data.push_back(std::string(size, (char)('a' + index % 26)));
        wire.u32('f000' + index).flat(typeOVUTF8Text, data.back());
    }
    wire.u32('nest').record(typeOVRecord, 1).u32('aaaa').flat(typeOVUTF8Text, "inner");
    OVDesc record = kOVNull, copy = kOVNull, inner = kOVNull;
    std::vector<OVDesc> kept(count, kOVNull);
    ASSERT_EQ(OVWireDecode(wire.bytes.data(), wire.bytes.size(), &record), noErr);
    EXPECT_EQ(Encode(&record), wire.bytes);
    for (uint32_t index = 0; index < count; index++) {
        ASSERT_EQ(OVGetParamDesc(&record, 'f000' + index, typeOVWildCard, &kept[index]), noErr);
    }
    ASSERT_EQ(OVGetParamDesc(&record, 'nest', typeOVWildCard, &inner), noErr);
    OVShareDesc(&record, &copy);
    EXPECT_EQ(OVPutParamPtr(&copy, 'f000', typeOVUTF8Text, "changed", 7), noErr);
    EXPECT_EQ(OVDeleteParam(&copy, 'f001'), noErr);
    OVDisposeDesc(&record);
    EXPECT_EQ(TextField(&copy, 'f002'), data[2]);
    OVDisposeDesc(&copy);
    for (uint32_t index = 0; index < count; index++) {
        SCOPED_TRACE(index);
        std::string text(data[index].size() + 1, '\0');
        EXPECT_EQ(OVGetDescData(&kept[index], text.data(), (Size)text.size()), noErr);
        EXPECT_EQ(text.substr(0, (size_t)OVGetDescDataSize(&kept[index])), data[index]);
        OVDisposeDesc(&kept[index]);
    }
    EXPECT_EQ(TextField(&inner, 'aaaa'), "inner");
    OVDisposeDesc(&inner);
}

// Each edit below on a decoded list or a record taken from it leaves the rest
// whole, and what is kept outlives the list (the sanitizer build sees any early
// free or leak).
TEST(Wire, DecodedListOfRecordsOutlivesEdits) {
    struct Case {
        const char *name;
        void (*edit)(OVDesc *list, OVDesc *kept);
        const char *expected;  // each record's fields after the edit, then the kept value
    };
    // Index 0 in OVPutDesc appends and an existing index replaces, as the expected texts show.
    // Deleting moves the later items down, so after item 1 is deleted the list reads "a2 b2, a3
    // b3". In the row that changes a kept record after deleting it, the change must show in kept
    // and nowhere in the list.
    static const Case kCases[] = {
        {"keep a record", [](OVDesc *list, OVDesc *kept) {
             OVGetNthDesc(list, 2, typeOVWildCard, nullptr, kept);
         }, "a1 b1, a2 b2, a3 b3 | a2 b2"},
        {"keep a field of a record", [](OVDesc *list, OVDesc *kept) {
             OVDesc record = kOVNull;
             OVGetNthDesc(list, 3, typeOVWildCard, nullptr, &record);
             OVGetParamDesc(&record, 'bbbb', typeOVWildCard, kept);
             OVDisposeDesc(&record);
         }, "a1 b1, a2 b2, a3 b3 | b3"},
        {"replace a record in place", [](OVDesc *list, OVDesc *) {
             OVDesc record = kOVNull;
             OVCreateList(nullptr, 0, true, &record);
             OVPutParamPtr(&record, 'aaaa', typeOVUTF8Text, "new", 3);
             OVPutDesc(list, 1, &record);
             OVDisposeDesc(&record);
         }, "new error -1701, a2 b2, a3 b3 | "},
        {"delete a record", [](OVDesc *list, OVDesc *) {
             OVDeleteItem(list, 2);
         }, "a1 b1, a3 b3 | "},
        {"keep a record, delete it, then change the kept one", [](OVDesc *list, OVDesc *kept) {
             OVGetNthDesc(list, 1, typeOVWildCard, nullptr, kept);
             OVDeleteItem(list, 1);
             OVPutParamPtr(kept, 'bbbb', typeOVUTF8Text, "x", 1);
         }, "a2 b2, a3 b3 | a1 x"},
        {"put a record again", [](OVDesc *list, OVDesc *) {
             OVDesc record = kOVNull;
             OVGetNthDesc(list, 3, typeOVWildCard, nullptr, &record);
             OVPutDesc(list, 0, &record);
             OVDisposeDesc(&record);
         }, "a1 b1, a2 b2, a3 b3, a3 b3 | "},
    };
    Wire wire;
    wire.header().list(3);
    for (const char *suffix : {"1", "2", "3"}) {
        wire.record(typeOVRecord, 2);
        wire.u32('aaaa').flat(typeOVUTF8Text, std::string("a") + suffix);
        wire.u32('bbbb').flat(typeOVUTF8Text, std::string("b") + suffix);
    }
    // Writes a record as its two fields, for example "a1 b1". Both the items of the list and a
    // kept record go through it, so the expected texts have one format.
    auto fields = [](const OVDesc *record) {
        return TextField(record, 'aaaa') + " " + TextField(record, 'bbbb');
    };
    for (const Case &test : kCases) {
        SCOPED_TRACE(test.name);
        OVDesc list = kOVNull, kept = kOVNull;
        ASSERT_EQ(OVWireDecode(wire.bytes.data(), wire.bytes.size(), &list), noErr);
        test.edit(&list, &kept);
        std::string seen;
        int32_t count = 0;
        // The count is asked for after the edit, because rows delete and append items; a fixed 3
        // would miss the appended one.
        OVCountItems(&list, &count);
        for (int32_t index = 1; index <= count; index++) {
            OVDesc record = kOVNull;
            OVGetNthDesc(&list, index, typeOVWildCard, nullptr, &record);
            seen += (index > 1 ? ", " : "") + fields(&record);
            OVDisposeDesc(&record);
        }
        seen += " | ";
        OVDisposeDesc(&list);
        // A row can keep a record, a flat field or nothing. Records are read field by field; the
        // rest goes to AppendKeptData, which adds nothing for a null descriptor.
        if (OVDescKind(&kept) == kOVKindRecord) {
            seen += fields(&kept);
        } else {
            ASSERT_NO_FATAL_FAILURE(AppendKeptData(&kept, &seen));
        }
        OVDisposeDesc(&kept);
        EXPECT_EQ(seen, test.expected);
    }
}

// The fuzz target's seeds stay valid messages as the wire form changes.
TEST(Wire, SeedCorpusDecodes) {
    DIR *directory = opendir(QUARVEL_WIRE_CORPUS_DIR);
    ASSERT_NE(directory, nullptr);
    int count = 0;
    for (struct dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        // Skips the entries for the directory itself and its parent, along with hidden files.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string path = std::string(QUARVEL_WIRE_CORPUS_DIR) + "/" + entry->d_name;
        FILE *file = fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr) << path;
        Bytes bytes;
        // An int and not a byte, because EOF must stay distinct from the valid byte 0xFF.
        int byte = 0;
        while ((byte = fgetc(file)) != EOF) {
            bytes.push_back((UInt8)byte);
        }
        fclose(file);
        EXPECT_EQ(Decode(bytes), noErr) << path;
        count++;
    }
    closedir(directory);
    // Without a lower bound the test would pass on an empty directory, having decoded nothing.
    EXPECT_GE(count, 5);
}

}  // namespace
