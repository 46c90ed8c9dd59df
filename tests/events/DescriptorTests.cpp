// Descriptors, lists, records, object specifiers and events in memory.
#include <gtest/gtest.h>
#include <string.h>

#include <set>

#include "platform/events/Events.h"
#include "platform/events/EventsInternal.h"

namespace {

// A descriptor that disposes itself, so that a failing check leaks nothing.
struct Desc {
    // Starts null, so the destructor is valid even when the test ends before anything was created.
    OVDesc value = kOVNull;
    Desc() = default;
    // A copy would hold the same dataHandle, and both destructors would dispose it.
    Desc(const Desc &) = delete;
    ~Desc() { OVDisposeDesc(&value); }
    // Lets a Desc stand where the calls expect an OVDesc pointer. It disposes nothing, so a Desc
    // that already holds a value should be disposed before it is filled again. The address of the
    // wrapper itself is not available through &.
    OVDesc *operator&() { return &value; }
    // For calls that take a const descriptor, and for reading a value without offering it for
    // change.
    const OVDesc *get() const { return &value; }
};

// Reads an item coerced to 'long'. A failed read is recorded by EXPECT and the test goes on with
// the value at hand, which starts at 0.
int32_t GetLong(const OVDesc *list, int32_t index) {
    int32_t value = 0;
    DescType type = 0;
    Size size = 0;
    EXPECT_EQ(OVGetNthPtr(list, index, typeOVSInt32, nullptr, &type, &value, 4, &size), noErr);
    return value;
}

// Starts at -1, which is no possible count, so a call that wrote nothing is not mistaken for an
// empty container.
int32_t Count(const OVDesc *list) {
    int32_t count = -1;
    EXPECT_EQ(OVCountItems(list, &count), noErr);
    return count;
}

// Every known code finds its own entry; other codes are unknown.
TEST(Descriptor, TypeTableFindsEveryKnownCode) {
    for (const OVTypeInfo &entry : kOVTypeTable) {
        EXPECT_EQ(OVLookupType(entry.type), &entry);
    }
    for (DescType type : {(DescType)0, (DescType)'aaaa', (DescType)'xyzw', (DescType)'LIST'}) {
        EXPECT_EQ(OVLookupType(type)->type, 0u) << type;
    }
}

TEST(Descriptor, CreateCopiesTheBytesAndChecksSizesByType) {
    // Four characters without a terminating zero, so the checks below compare by length.
    char bytes[4] = {'a', 'b', 'c', 'd'};
    Desc desc;
    ASSERT_EQ(OVCreateDesc('xyzw', bytes, 4, &desc), noErr);
    // Changes the source after creation; a descriptor that kept the pointer would read back
    // "zbcd".
    bytes[0] = 'z';
    // The buffer is larger than the data. The get succeeds, and the size comes from the
    // descriptor.
    char read[8] = {};
    EXPECT_EQ(OVGetDescDataSize(desc.get()), 4);
    EXPECT_EQ(OVGetDescData(desc.get(), read, sizeof read), noErr);
    EXPECT_EQ(memcmp(read, "abcd", 4), 0);

    // Fixed-size types must match their size exactly, and containers are refused whatever the
    // bytes, even with null and 0. An unknown type such as 'xyzw' has no size rule of its own, but
    // a negative size or null bytes with a size above 0 still fail.
    struct Case {
        DescType type;
        const void *data;
        Size size;
        OSStatus status;
    } cases[] = {
        {typeOVSInt32, bytes, 3, kStatusParamError},       // 'long' is 4 bytes
        {typeOVSInt16, bytes, 4, kStatusParamError},       // 'shor' is 2
        {typeOVUnicodeText, bytes, 3, kStatusParamError},  // UTF-16 has whole units
        {typeOVProcessSerialNumber, bytes, 4, kStatusParamError},
        {typeOVList, bytes, 4, kOVErrWrongDataType},  // containers are not bytes
        {typeOVRecord, nullptr, 0, kOVErrWrongDataType},
        {typeOVEvent, nullptr, 0, kOVErrWrongDataType},
        {'xyzw', bytes, -1, kStatusParamError},
        {'xyzw', nullptr, 4, kStatusParamError},
        {typeNull, bytes, 1, kStatusParamError},
        {typeOVUTF8Text, nullptr, 0, noErr},  // null bytes of size 0 are allowed
        {typeOVUnicodeText, bytes, 4, noErr},
    };
    for (const Case &c : cases) {
        // A new null descriptor for each row, so the handle check cannot see the result of an
        // earlier one.
        Desc result;
        EXPECT_EQ(OVCreateDesc(c.type, c.data, c.size, &result), c.status) << std::hex << c.type;
        if (c.status != noErr) {
            EXPECT_EQ(result.value.dataHandle, nullptr);  // untouched on failure
        }
    }
}

TEST(Descriptor, NullDescriptorAndDisposal) {
    Desc null;
    ASSERT_EQ(OVCreateDesc(typeNull, nullptr, 0, &null), noErr);
    EXPECT_EQ(null.value.descriptorType, typeNull);
    // The null descriptor owns no storage, so its handle is null even after a successful create.
    EXPECT_EQ(null.value.dataHandle, nullptr);

    Desc value;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, "\1\0\0\0", 4, &value), noErr);
    // Disposal also resets the descriptor to typeNull with a null handle. That reset is what makes
    // the second call below harmless.
    EXPECT_EQ(OVDisposeDesc(&value), noErr);
    EXPECT_EQ(value.value.descriptorType, typeNull);
    EXPECT_EQ(value.value.dataHandle, nullptr);
    EXPECT_EQ(OVDisposeDesc(&value), noErr);  // twice is harmless
    EXPECT_EQ(OVDisposeDesc(nullptr), noErr);
    // The constant itself may be handed to dispose (it stays as it is).
    EXPECT_EQ(OVDisposeDesc(const_cast<OVDesc *>(&kOVNull)), noErr);
    // The tests start their descriptors from this constant, so a dispose that altered it would
    // spoil each later initialization.
    EXPECT_EQ(kOVNull.descriptorType, typeNull);
}

// The list goes through these states: 1, 2, 3 after the loop; 1, 2, 3, 10 after the put at 99; 1,
// 20, 3, 10 after the put at 2; and 20, 3, 10 after the delete.
TEST(List, PutGetCountReplaceAndDelete) {
    Desc list;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    EXPECT_EQ(list.value.descriptorType, typeOVList);
    for (int32_t value = 1; value <= 3; value++) {
        ASSERT_EQ(OVPutPtr(&list, 0, typeOVSInt32, &value, 4), noErr);  // 0 appends
    }
    int32_t ten = 10, twenty = 20;
    ASSERT_EQ(OVPutPtr(&list, 99, typeOVSInt32, &ten, 4), noErr);    // past the end appends
    ASSERT_EQ(OVPutPtr(&list, 2, typeOVSInt32, &twenty, 4), noErr);  // replaces item 2
    EXPECT_EQ(Count(list.get()), 4);
    EXPECT_EQ(GetLong(list.get(), 1), 1);
    EXPECT_EQ(GetLong(list.get(), 2), 20);
    EXPECT_EQ(GetLong(list.get(), 4), 10);

    // Later items move down by one, so an index kept from before a delete names a different item
    // afterwards.
    ASSERT_EQ(OVDeleteItem(&list, 1), noErr);
    EXPECT_EQ(Count(list.get()), 3);
    EXPECT_EQ(GetLong(list.get(), 1), 20);

    // Items are numbered from 1; anything else names no item.
    for (int32_t index : {0, -1, 4, INT32_MAX}) {
        // With three items left, 4 is one past the end. Here 0 is an error too, although a put
        // takes it to mean append.
        Desc item;
        EXPECT_EQ(OVGetNthDesc(list.get(), index, typeOVWildCard, nullptr, &item),
                  kOVErrBadListItem)
            << index;
        EXPECT_EQ(OVDeleteItem(&list, index), kOVErrBadListItem) << index;
    }
    // Only negative indexes are refused by a put; 0 and indexes past the end append, as shown
    // above.
    EXPECT_EQ(OVPutPtr(&list, -1, typeOVSInt32, &ten, 4), kOVErrBadListItem);
    // None of the failed calls changed the list.
    EXPECT_EQ(Count(list.get()), 3);
}

TEST(List, GetNthPtrCopiesAtMostTheMaximumAndReportsTheFullSize) {
    Desc list;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    ASSERT_EQ(OVPutPtr(&list, 0, typeOVUTF8Text, "abcdef", 6), noErr);
    // The fourth byte is a guard: the get is allowed 3 bytes, so the '-' behind them must survive.
    char buffer[4] = {'-', '-', '-', '-'};
    DescType type = 0;
    Size size = 0;
    // Set to a value that is not 0, so the check below proves that the call clears it. List items
    // have no keyword.
    OVKeyword keyword = 'junk';
    // Cutting the data short still returns noErr. A caller notices it by comparing size with its
    // maximum: here 6 against 3.
    ASSERT_EQ(OVGetNthPtr(list.get(), 1, typeOVUTF8Text, &keyword, &type, buffer, 3, &size), noErr);
    EXPECT_EQ(memcmp(buffer, "abc-", 4), 0);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(type, typeOVUTF8Text);
    EXPECT_EQ(keyword, 0u);
}

TEST(List, CopiesAreIsolated) {
    Desc list, copy, inner, fetched;
    int32_t one = 1, two = 2;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &inner), noErr);
    ASSERT_EQ(OVPutPtr(&inner, 0, typeOVSInt32, &one, 4), noErr);
    ASSERT_EQ(OVPutDesc(&list, 0, inner.get()), noErr);

    // The put copied: changing the caller's inner list leaves the one in the list.
    ASSERT_EQ(OVPutPtr(&inner, 0, typeOVSInt32, &two, 4), noErr);
    // inner now has two items, but the list still hands out the one-item state it was given.
    ASSERT_EQ(OVGetNthDesc(list.get(), 1, typeOVList, nullptr, &fetched), noErr);
    EXPECT_EQ(Count(fetched.get()), 1);

    // Changing what a get handed out leaves the list.
    ASSERT_EQ(OVPutPtr(&fetched, 0, typeOVSInt32, &two, 4), noErr);
    // A second descriptor, because fetched still holds the changed copy and a fresh get is needed
    // to see the list's own state.
    Desc again;
    ASSERT_EQ(OVGetNthDesc(list.get(), 1, typeOVList, nullptr, &again), noErr);
    EXPECT_EQ(Count(again.get()), 1);

    // A duplicate and its original change apart.
    ASSERT_EQ(OVDuplicateDesc(list.get(), &copy), noErr);
    // copy now holds the inner list and the 2. Deleting from the original afterwards leaves counts
    // of 0 and 2, so neither one follows the other.
    ASSERT_EQ(OVPutPtr(&copy, 0, typeOVSInt32, &two, 4), noErr);
    ASSERT_EQ(OVDeleteItem(&list, 1), noErr);
    EXPECT_EQ(Count(list.get()), 0);
    EXPECT_EQ(Count(copy.get()), 2);

    // A list put into itself holds its former self, not a cycle.
    ASSERT_EQ(OVPutDesc(&copy, 0, copy.get()), noErr);
    Desc former;
    // Item 3 is the list as it was before the put, with two items, while the outer list has grown
    // to three. Walking down the nesting therefore ends.
    ASSERT_EQ(OVGetNthDesc(copy.get(), 3, typeOVList, nullptr, &former), noErr);
    EXPECT_EQ(Count(copy.get()), 3);
    EXPECT_EQ(Count(former.get()), 2);
}

TEST(Record, FieldsByKeywordReplaceInPlaceAndKeepTheirOrder) {
    Desc record;
    ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
    EXPECT_EQ(record.value.descriptorType, typeOVRecord);
    int32_t one = 1, two = 2, three = 3;
    ASSERT_EQ(OVPutParamPtr(&record, 'aaaa', typeOVSInt32, &one, 4), noErr);
    ASSERT_EQ(OVPutParamPtr(&record, 'bbbb', typeOVSInt32, &two, 4), noErr);
    ASSERT_EQ(OVPutParamPtr(&record, 'aaaa', typeOVSInt32, &three, 4), noErr);  // replaces

    // Still two fields: a put with a known keyword overwrites and does not add a second 'aaaa'.
    EXPECT_EQ(Count(record.get()), 2);
    OVKeyword keyword = 0;
    Desc first;
    // Records can also be read by position, and the keyword comes back with the value. 'aaaa' in
    // first place shows that the replacement kept its position and did not move behind 'bbbb'.
    ASSERT_EQ(OVGetNthDesc(record.get(), 1, typeOVSInt32, &keyword, &first), noErr);
    EXPECT_EQ(keyword, (OVKeyword)'aaaa');
    int32_t value = 0;
    DescType type = 0;
    Size size = 0;
    ASSERT_EQ(OVGetParamPtr(record.get(), 'aaaa', typeOVSInt32, &type, &value, 4, &size), noErr);
    EXPECT_EQ(value, 3);

    // An absent keyword, before and after a delete.
    value = 77;
    // An absent keyword leaves the output alone, so the 77 set above survives. A caller can preset
    // a default this way, as long as it still checks the status.
    EXPECT_EQ(OVGetParamPtr(record.get(), 'cccc', typeOVSInt32, &type, &value, 4, &size),
              kOVErrDescNotFound);
    EXPECT_EQ(value, 77);
    ASSERT_EQ(OVDeleteParam(&record, 'aaaa'), noErr);
    // Deleting an absent field is reported as an error, unlike disposing a descriptor twice.
    EXPECT_EQ(OVDeleteParam(&record, 'aaaa'), kOVErrDescNotFound);
    Desc gone;
    EXPECT_EQ(OVGetParamDesc(record.get(), 'aaaa', typeOVWildCard, &gone), kOVErrDescNotFound);
    EXPECT_EQ(Count(record.get()), 1);

    // A field put from null bytes of size 0 is the null descriptor.
    ASSERT_EQ(OVPutParamPtr(&record, keyOVObject, typeNull, nullptr, 0), noErr);
    Desc null;
    // A field that holds null is present and returns noErr. Code that tells missing from null must
    // look at the status, not at the type of the result.
    ASSERT_EQ(OVGetParamDesc(record.get(), keyOVObject, typeOVWildCard, &null), noErr);
    EXPECT_EQ(null.value.descriptorType, typeNull);
}

// Puts by keyword need a container with fields, puts by index need a list, and counting needs a
// container.
TEST(Record, CallsOnTheWrongKindOfDescriptorFail) {
    Desc record, list, flat;
    ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, "\0\0\0\0", 4, &flat), noErr);
    int32_t count = 0;
    Size size = 0;
    EXPECT_EQ(OVPutParamPtr(&list, 'aaaa', typeOVSInt32, "\0\0\0\0", 4), kOVErrWrongDataType);
    EXPECT_EQ(OVPutParamPtr(&flat, 'aaaa', typeOVSInt32, "\0\0\0\0", 4), kOVErrWrongDataType);
    // Appending to a record by index would create a field without a keyword, so it is refused.
    // Reading a record by index is allowed.
    EXPECT_EQ(OVPutPtr(&record, 0, typeOVSInt32, "\0\0\0\0", 4), kOVErrWrongDataType);
    EXPECT_EQ(OVCountItems(flat.get(), &count), kOVErrWrongDataType);
    // The null descriptor does not count as an empty container: it gives an error, not 0.
    EXPECT_EQ(OVCountItems(&kOVNull, &count), kOVErrWrongDataType);
    // The kind of container is what gets reported: a list gives the wrong-type error and not
    // kOVErrDescNotFound.
    EXPECT_EQ(OVGetParamPtr(list.get(), 'aaaa', typeOVWildCard, nullptr, nullptr, 0, &size),
              kOVErrWrongDataType);
    // A factoring prefix is refused. record already holds a value here, and the checks below go on
    // using it.
    EXPECT_EQ(OVCreateList("x", 1, true, &record), kStatusParamError);  // no factoring
    // A container has no flat bytes to copy out.
    EXPECT_EQ(OVGetDescDataSize(record.get()), 0);
    EXPECT_EQ(OVGetDescData(record.get(), nullptr, 0), kOVErrWrongDataType);
}

TEST(ObjectSpecifier, HoldsItsFourFieldsAndDisposesInputsOnlyWhenAsked) {
    int32_t all = kOVAll;
    Desc every, specifier;
    ASSERT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, 4, &every), noErr);
    // A null container means the outermost level. The const_cast only satisfies the parameter
    // type; with false for disposal, the inputs stay the caller's.
    ASSERT_EQ(CreateObjSpecifier('logi', const_cast<OVDesc *>(&kOVNull), kOVFormIndex, &every,
                                 false, &specifier),
              noErr);
    EXPECT_EQ(specifier.value.descriptorType, typeOVObjectSpecifier);
    EXPECT_NE(every.value.dataHandle, nullptr);  // still the caller's

    // Three of the four fields are four-byte codes and share this table. The container is a null
    // descriptor without bytes, so it is checked separately below.
    struct Field {
        OVKeyword keyword;
        DescType type;
        uint32_t code;
    } fields[] = {
        {keyOVDesiredClass, typeOVType, 'logi'},
        {keyOVKeyForm, typeOVEnumerated, kOVFormIndex},
        {keyOVKeyData, typeOVAbsoluteOrdinal, kOVAll},
    };
    for (const Field &field : fields) {
        uint32_t code = 0;
        DescType type = 0;
        Size size = 0;
        // The wildcard asks for no coercion, so type reports what was really stored. Asking for a
        // named type could hide a wrong one.
        ASSERT_EQ(
            OVGetParamPtr(specifier.get(), field.keyword, typeOVWildCard, &type, &code, 4, &size),
            noErr);
        EXPECT_EQ(type, field.type);
        EXPECT_EQ(code, field.code);
    }
    Desc container;
    ASSERT_EQ(OVGetParamDesc(specifier.get(), keyOVContainer, typeOVWildCard, &container), noErr);
    // The null container is stored as a field of its own, not left out.
    EXPECT_EQ(container.value.descriptorType, typeNull);

    // A chain: the specifier as the container of another, inputs handed over.
    Desc properties, chained;
    // The code is copied through a four-byte integer, the size typeOVType needs.
    int32_t allProperties = kOVAllProperties;
    ASSERT_EQ(OVCreateDesc(typeOVType, &allProperties, 4, &properties), noErr);
    // With true, the call disposes both inputs and resets them, so their handles are null
    // afterwards and the destructors have nothing left to release.
    ASSERT_EQ(CreateObjSpecifier(kOVClassProperty, &specifier, kOVFormPropertyID, &properties, true,
                                 &chained),
              noErr);
    EXPECT_EQ(specifier.value.dataHandle, nullptr);
    EXPECT_EQ(properties.value.dataHandle, nullptr);
    Desc inner;
    ASSERT_EQ(OVGetParamDesc(chained.get(), keyOVContainer, typeOVObjectSpecifier, &inner), noErr);
    // The container keeps its four fields inside the new specifier, although the caller's
    // descriptor is gone.
    EXPECT_EQ(Count(inner.get()), 4);

    // The missing key data is what fails. A null container pointer is accepted elsewhere in these
    // tests.
    EXPECT_EQ(CreateObjSpecifier('logi', nullptr, kOVFormIndex, nullptr, false, &chained),
              kStatusParamError);
}

TEST(Event, AttributesParametersAndReplies) {
    // The low half is 2, which the address check below looks for.
    ProcessSerialNumber psn = {1, 2};
    Desc target, event, second;
    ASSERT_EQ(OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof psn, &target), noErr);
    // The first two arguments become the class and ID attributes, the target becomes the address,
    // and the return ID is left to the library.
    ASSERT_EQ(OVCreateOstrelEvent(kOVCoreSuite, kOVGetData, target.get(), kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event),
              noErr);
    EXPECT_EQ(event.value.descriptorType, typeOVEvent);

    OVEventClass eventClass = 0;
    OVEventID eventID = 0;
    int16_t returnID = 0;
    // Starts at -1, so the 0 expected below must have been written by the call.
    int32_t transactionID = -1;
    ProcessSerialNumber address = {};
    DescType type = 0;
    Size size = 0;
    ASSERT_EQ(OVGetAttributePtr(event.get(), keyOVEventClassAttr, typeOVType, &type, &eventClass, 4,
                                &size),
              noErr);
    ASSERT_EQ(
        OVGetAttributePtr(event.get(), keyOVEventIDAttr, typeOVType, &type, &eventID, 4, &size),
        noErr);
    ASSERT_EQ(
        OVGetAttributePtr(event.get(), keyOVReturnIDAttr, typeOVSInt16, &type, &returnID, 2, &size),
        noErr);
    ASSERT_EQ(OVGetAttributePtr(event.get(), keyOVTransactionIDAttr, typeOVSInt32, &type,
                                &transactionID, 4, &size),
              noErr);
    // Read with the wildcard, so the address comes back as the process serial number it was made
    // from, and type shows that.
    ASSERT_EQ(OVGetAttributePtr(event.get(), keyOVAddressAttr, typeOVWildCard, &type, &address,
                                sizeof address, &size),
              noErr);
    EXPECT_EQ(eventClass, (OVEventClass)kOVCoreSuite);
    EXPECT_EQ(eventID, (OVEventID)kOVGetData);
    EXPECT_GT(returnID, 0);  // a fresh one, never -1
    EXPECT_EQ(transactionID, 0);
    EXPECT_EQ(type, typeOVProcessSerialNumber);
    EXPECT_EQ(address.lowLongOfPSN, 2u);
    // With a null buffer and a maximum of 0 there is nothing to copy into, so this asks only
    // whether the attribute exists.
    EXPECT_EQ(OVGetAttributePtr(event.get(), 'zzzz', typeOVWildCard, &type, nullptr, 0, &size),
              kOVErrDescNotFound);

    // Fresh return IDs differ from one event to the next; a given one is kept.
    std::set<int16_t> seen = {returnID};
    // Together with the first event's ID this makes 101 values that must differ.
    for (int index = 0; index < 100; index++) {
        Desc another;
        int16_t id = 0;
        ASSERT_EQ(OVCreateOstrelEvent('test', 'test', nullptr, -1, 0, &another), noErr);
        ASSERT_EQ(
            OVGetAttributePtr(another.get(), keyOVReturnIDAttr, typeOVSInt16, &type, &id, 2, &size),
            noErr);
        // insert reports false when the value is already in the set, which makes a repeated ID
        // fail and prints it.
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    // Given IDs are stored as they are. The class 'test' also differs from the reply class checked
    // below.
    ASSERT_EQ(OVCreateOstrelEvent('test', 'test', nullptr, 1234, 56, &second), noErr);

    // Parameters, and a reply that keeps the IDs.
    ASSERT_EQ(OVPutParamPtr(&second, keyOVDirectObject, typeOVSInt32, "\7\0\0\0", 4), noErr);
    Desc reply;
    // A reply takes over the return and transaction IDs, so that a sender can match it to its
    // request, but not the parameters.
    ASSERT_EQ(OVCreateReplyEvent(second.get(), &reply), noErr);
    int32_t count = -1;
    ASSERT_EQ(OVCountItems(reply.get(), &count), noErr);
    // second has a direct object, yet the reply counts 0. Counting an event covers its parameters
    // and not its attributes, since the reply does have attributes.
    EXPECT_EQ(count, 0);
    ASSERT_EQ(
        OVGetAttributePtr(reply.get(), keyOVReturnIDAttr, typeOVSInt16, &type, &returnID, 2, &size),
        noErr);
    ASSERT_EQ(OVGetAttributePtr(reply.get(), keyOVTransactionIDAttr, typeOVSInt32, &type,
                                &transactionID, 4, &size),
              noErr);
    EXPECT_EQ(returnID, 1234);
    EXPECT_EQ(transactionID, 56);
    ASSERT_EQ(OVGetAttributePtr(reply.get(), keyOVEventClassAttr, typeOVType, &type, &eventClass, 4,
                                &size),
              noErr);
    // The reply has a class of its own and does not repeat 'test' from the event it answers.
    EXPECT_EQ(eventClass, (OVEventClass)kOVReplyEventClass);

    Desc list;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    // A list has no attributes, so both a reply to it and an attribute read give the not-an-event
    // error.
    EXPECT_EQ(OVCreateReplyEvent(list.get(), &reply), kOVErrNotAnEvent);
    EXPECT_EQ(
        OVGetAttributePtr(list.get(), keyOVReturnIDAttr, typeOVSInt16, &type, &returnID, 2, &size),
        kOVErrNotAnEvent);
}

TEST(Event, ChangingACopyLeavesTheOriginal) {
    Desc event, copy;
    ASSERT_EQ(OVCreateOstrelEvent('test', 'test', nullptr, 5, 0, &event), noErr);
    ASSERT_EQ(OVPutParamPtr(&event, 'aaaa', typeOVSInt32, "\1\0\0\0", 4), noErr);
    ASSERT_EQ(OVDuplicateDesc(event.get(), &copy), noErr);
    // The bytes are written low byte first, so on a little-endian host they read as 2 in the check
    // below.
    ASSERT_EQ(OVPutParamPtr(&copy, 'aaaa', typeOVSInt32, "\2\0\0\0", 4), noErr);
    // Both sides are changed after the duplicate: the copy gets a new value and the original loses
    // its field. Shared storage would show up in either direction.
    ASSERT_EQ(OVDeleteParam(&event, 'aaaa'), noErr);

    int32_t value = 0;
    int16_t returnID = 0;
    DescType type = 0;
    Size size = 0;
    EXPECT_EQ(Count(event.get()), 0);
    ASSERT_EQ(OVGetParamPtr(copy.get(), 'aaaa', typeOVSInt32, &type, &value, 4, &size), noErr);
    EXPECT_EQ(value, 2);
    // The duplicate carries the attributes as well as the parameters.
    ASSERT_EQ(
        OVGetAttributePtr(copy.get(), keyOVReturnIDAttr, typeOVSInt16, &type, &returnID, 2, &size),
        noErr);
    EXPECT_EQ(returnID, 5);
}

}  // namespace
