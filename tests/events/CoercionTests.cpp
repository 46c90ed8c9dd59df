// Coercions of flat values, records and list items.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "platform/events/Events.h"

namespace {

// The length is passed explicitly, so zero bytes inside a value survive and comparing two strings
// compares the whole value.
std::string Bytes(const void *data, size_t size) {
    return std::string((const char *)data, size);
}
// Takes the value's own bytes in host order. Callers that write T out fix the width:
// Bytes<int16_t>(5) is two bytes, while Bytes<int32_t>(5) is four. The two-argument call inside
// picks the overload above.
template <typename T>
std::string Bytes(T value) {
    return Bytes(&value, sizeof value);
}
// UTF-16 in the host's byte order, as 'utxt' holds it.
std::string Units(std::u16string text) {
    // size() counts UTF-16 units, so it is doubled to get bytes. A character such as 𝄞 takes two
    // units, hence four bytes.
    return Bytes(text.data(), text.size() * 2);
}

// Sizes the string from the descriptor first, then lets the descriptor fill it. The check is an
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::string DataOf(const OVDesc *desc) {
    std::string data((size_t)OVGetDescDataSize(desc), '\0');
    EXPECT_EQ(OVGetDescData(desc, data.data(), (Size)data.size()), noErr);
    return data;
}

// One row: the bytes in data, read as type from, are coerced to type to. resultType and result
// count only when status is noErr; the failing rows hold 0 and "" there. resultType is kept apart
// from to because a wildcard request returns the source's own type.
struct FlatCase {
    const char *name;
    DescType from;
    std::string data;
    DescType to;
    OSStatus status;
    DescType resultType;
    std::string result;
};

TEST(Coercion, FlatValuesTable) {
    // Covers UTF-8 lengths one to four: plain letters take one byte, ë and é two, ✓ three and 𝄞
    // four.
    const std::string accented = "/Users/Zoë/Café ✓ 𝄞";
    // Some rows are picked to catch shortcuts. 256 has a zero low byte, so cutting it to one byte
    // would give false instead of 1. A Boolean byte of 5 becomes 1 as a number, but stays 5 when
    // the type does not change. Three bytes of 'utxt' are half a unit short, which is a parameter
    // error and not a failed coercion.
    const FlatCase cases[] = {
        // Text, both ways, with characters of every UTF-8 length.
        {"utf8 to utxt", typeOVUTF8Text, accented, typeOVUnicodeText, noErr, typeOVUnicodeText,
         Units(u"/Users/Zoë/Café ✓ 𝄞")},
        {"utxt to utf8", typeOVUnicodeText, Units(u"/Users/Zoë/Café ✓ 𝄞"), typeOVUTF8Text, noErr,
         typeOVUTF8Text, accented},
        {"empty utf8", typeOVUTF8Text, "", typeOVUnicodeText, noErr, typeOVUnicodeText, ""},
        {"overlong", typeOVUTF8Text, "\xC0\xAF", typeOVUnicodeText, kOVErrCoercionFail, 0, ""},
        {"overlong 3", typeOVUTF8Text, "\xE0\x80\xAF", typeOVUnicodeText, kOVErrCoercionFail, 0,
         ""},
        {"encoded surrogate", typeOVUTF8Text, "\xED\xA0\x80", typeOVUnicodeText, kOVErrCoercionFail,
         0, ""},
        {"above U+10FFFF", typeOVUTF8Text, "\xF4\x90\x80\x80", typeOVUnicodeText,
         kOVErrCoercionFail, 0, ""},
        {"truncated", typeOVUTF8Text, "ab\xE2\x82", typeOVUnicodeText, kOVErrCoercionFail, 0, ""},
        {"lone continuation", typeOVUTF8Text, "a\x80", typeOVUnicodeText, kOVErrCoercionFail, 0,
         ""},
        {"byte FF", typeOVUTF8Text, "\xFF", typeOVUnicodeText, kOVErrCoercionFail, 0, ""},
        {"lone high surrogate", typeOVUnicodeText, Units(u"a") + Bytes<uint16_t>(0xD834),
         typeOVUTF8Text, kOVErrCoercionFail, 0, ""},
        {"lone low surrogate", typeOVUnicodeText, Bytes<uint16_t>(0xDD1E) + Units(u"a"),
         typeOVUTF8Text, kOVErrCoercionFail, 0, ""},
        {"reversed pair", typeOVUnicodeText, Bytes<uint16_t>(0xDD1E) + Bytes<uint16_t>(0xD834),
         typeOVUTF8Text, kOVErrCoercionFail, 0, ""},
        {"odd utxt", typeOVUnicodeText, "abc", typeOVUTF8Text, kStatusParamError, 0, ""},

        // 'long' <-> 'shor', range-checked.
        {"long to shor max", typeOVSInt32, Bytes<int32_t>(32767), typeOVSInt16, noErr, typeOVSInt16,
         Bytes<int16_t>(32767)},
        {"long to shor min", typeOVSInt32, Bytes<int32_t>(-32768), typeOVSInt16, noErr,
         typeOVSInt16, Bytes<int16_t>(-32768)},
        {"long to shor over", typeOVSInt32, Bytes<int32_t>(32768), typeOVSInt16, kOVErrCoercionFail,
         0, ""},
        {"long to shor under", typeOVSInt32, Bytes<int32_t>(-32769), typeOVSInt16,
         kOVErrCoercionFail, 0, ""},
        {"shor to long", typeOVSInt16, Bytes<int16_t>(-1701), typeOVSInt32, noErr, typeOVSInt32,
         Bytes<int32_t>(-1701)},

        // Booleans.
        {"long 0 to bool", typeOVSInt32, Bytes<int32_t>(0), typeOVBoolean, noErr, typeOVBoolean,
         Bytes<UInt8>(0)},
        {"long 256 to bool", typeOVSInt32, Bytes<int32_t>(256), typeOVBoolean, noErr, typeOVBoolean,
         Bytes<UInt8>(1)},
        {"shor -1 to bool", typeOVSInt16, Bytes<int16_t>(-1), typeOVBoolean, noErr, typeOVBoolean,
         Bytes<UInt8>(1)},
        {"bool 5 to long", typeOVBoolean, Bytes<UInt8>(5), typeOVSInt32, noErr, typeOVSInt32,
         Bytes<int32_t>(1)},
        {"bool 0 to shor", typeOVBoolean, Bytes<UInt8>(0), typeOVSInt16, noErr, typeOVSInt16,
         Bytes<int16_t>(0)},
        {"bool to itself keeps the byte", typeOVBoolean, Bytes<UInt8>(5), typeOVBoolean, noErr,
         typeOVBoolean, Bytes<UInt8>(5)},

        // Four-character codes among themselves; the wildcard is no coercion.
        {"enum to type", typeOVEnumerated, Bytes<uint32_t>('end '), typeOVType, noErr, typeOVType,
         Bytes<uint32_t>('end ')},
        {"abso to enum", typeOVAbsoluteOrdinal, Bytes<uint32_t>('all '), typeOVEnumerated, noErr,
         typeOVEnumerated, Bytes<uint32_t>('all ')},
        {"wildcard", typeOVSInt32, Bytes<int32_t>(7), typeOVWildCard, noErr, typeOVSInt32,
         Bytes<int32_t>(7)},

        // Everything else fails.
        {"long to utxt", typeOVSInt32, Bytes<int32_t>(7), typeOVUnicodeText, kOVErrCoercionFail, 0,
         ""},
        {"utf8 to long", typeOVUTF8Text, "7", typeOVSInt32, kOVErrCoercionFail, 0, ""},
        {"enum to long", typeOVEnumerated, Bytes<uint32_t>('end '), typeOVSInt32,
         kOVErrCoercionFail, 0, ""},
        {"unknown type", 'xyzw', "abcd", typeOVSInt32, kOVErrCoercionFail, 0, ""},
        {"flat to record", typeOVUTF8Text, "a", typeOVRecord, kOVErrCoercionFail, 0, ""},
        {"null to long", typeNull, "", typeOVSInt32, kOVErrCoercionFail, 0, ""},
    };
    for (const FlatCase &c : cases) {
        // Adds the row's name to failure messages, since the checks below share the same source
        // lines for each row.
        SCOPED_TRACE(c.name);
        // Starts as the null descriptor, so the handle check after a failure shows that the call
        // handed nothing out.
        OVDesc result = kOVNull;
        ASSERT_EQ(OVCoercePtr(c.from, c.data.data(), (Size)c.data.size(), c.to, &result), c.status);
        if (c.status == noErr) {
            EXPECT_EQ(result.descriptorType, c.resultType);
            EXPECT_EQ(DataOf(&result), c.result);
        } else {
            // A failed coercion must leave no handle behind for the caller to dispose.
            EXPECT_EQ(result.dataHandle, nullptr);
        }
        // Disposal resets result to the null descriptor, so the second pass can reuse it without
        // leaking or seeing old data.
        OVDisposeDesc(&result);

        // The same through a descriptor.
        OVDesc source = kOVNull;
        // Creation checks sizes by type, so a row may have no descriptor form: "odd utxt" with its
        // 3 bytes is refused here, and the second pass is skipped for it.
        if (OVCreateDesc(c.from, c.data.data(), (Size)c.data.size(), &source) == noErr) {
            ASSERT_EQ(OVCoerceDesc(&source, c.to, &result), c.status);
            if (c.status == noErr) {
                EXPECT_EQ(DataOf(&result), c.result);
            }
        }
        // Runs even when the source was not created; disposing a null descriptor does nothing.
        OVDisposeDesc(&result);
        OVDisposeDesc(&source);
    }
}

TEST(Coercion, RecordsToRecordAndInsertionLocation) {
    OVDesc end = kOVNull, partial = kOVNull, location = kOVNull, specifier = kOVNull;
    OVDesc result = kOVNull, key = kOVNull;
    int32_t endCode = kOVEnd;
    ASSERT_EQ(OVCreateList(nullptr, 0, true, &end), noErr);
    ASSERT_EQ(OVPutParamPtr(&end, keyOVObject, typeNull, nullptr, 0), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, true, &partial), noErr);
    // partial gets the object field but no keyOVPosition, which makes it the failing counterpart
    // of end.
    ASSERT_EQ(OVPutParamPtr(&partial, keyOVObject, typeNull, nullptr, 0), noErr);
    ASSERT_EQ(OVPutParamPtr(&end, keyOVPosition, typeOVEnumerated, &endCode, 4), noErr);

    ASSERT_EQ(OVCoerceDesc(&end, typeOVInsertionLocation, &location), noErr);
    EXPECT_EQ(location.descriptorType, typeOVInsertionLocation);
    int32_t count = 0;
    ASSERT_EQ(OVCountItems(&location, &count), noErr);
    // Both fields, keyOVObject and keyOVPosition, came across into the insertion location.
    EXPECT_EQ(count, 2);
    // The coercion checks that the needed fields are there and does not merely relabel the record.
    // result stays null and is used again below.
    EXPECT_EQ(OVCoerceDesc(&partial, typeOVInsertionLocation, &result), kOVErrCoercionFail);

    // An insertion location and a specifier read as records.
    ASSERT_EQ(OVCoerceDesc(&location, typeOVRecord, &result), noErr);
    EXPECT_EQ(result.descriptorType, typeOVRecord);
    OVDisposeDesc(&result);
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, "\1\0\0\0", 4, &key), noErr);
    // The false leaves key with the caller, which is why it is disposed at the end of the test.
    ASSERT_EQ(CreateObjSpecifier('logi', nullptr, kOVFormIndex, &key, false, &specifier), noErr);
    ASSERT_EQ(OVCoerceDesc(&specifier, typeOVRecord, &result), noErr);
    EXPECT_EQ(result.descriptorType, typeOVRecord);
    OVDisposeDesc(&result);

    // Changing the coerced copy leaves the record it came from.
    ASSERT_EQ(OVPutParamPtr(&location, 'more', typeOVSInt32, "\1\0\0\0", 4), noErr);
    // location now has a third field, while end still counts two.
    ASSERT_EQ(OVCountItems(&end, &count), noErr);
    EXPECT_EQ(count, 2);

    // A record turns neither into a list nor into text. result was disposed just above, so the one
    // handle check after these calls covers both failures.
    EXPECT_EQ(OVCoerceDesc(&end, typeOVList, &result), kOVErrCoercionFail);
    EXPECT_EQ(OVCoerceDesc(&end, typeOVUTF8Text, &result), kOVErrCoercionFail);
    EXPECT_EQ(result.dataHandle, nullptr);
    OVDisposeDesc(&end);
    OVDisposeDesc(&partial);
    OVDisposeDesc(&location);
    OVDisposeDesc(&specifier);
    OVDisposeDesc(&key);
}

TEST(Coercion, ListItemsAndFieldsAsTheTypeAsked) {
    OVDesc list = kOVNull, item = kOVNull, record = kOVNull, reply = kOVNull;
    // 70000 fits in 32 bits but lies above 32767, the largest 16-bit value.
    int32_t five = 5, tooWide = 70000;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    ASSERT_EQ(OVPutPtr(&list, 0, typeOVSInt32, &five, 4), noErr);
    ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
    // The length is in bytes: "/tmp/é" is six UTF-16 units, so 12.
    ASSERT_EQ(OVPutParamPtr(&record, 'ppth', typeOVUnicodeText, u"/tmp/é", 12), noErr);
    ASSERT_EQ(OVPutDesc(&list, 0, &record), noErr);

    // The item is stored as a four-byte 'long' and is coerced on the way out, so item holds two
    // bytes.
    ASSERT_EQ(OVGetNthDesc(&list, 1, typeOVSInt16, nullptr, &item), noErr);
    EXPECT_EQ(item.descriptorType, typeOVSInt16);
    EXPECT_EQ(DataOf(&item), Bytes<int16_t>(5));
    OVDisposeDesc(&item);
    Boolean flag = 0;
    DescType type = 0;
    Size size = 0;
    // The maximum is that of the coerced value: one byte for a Boolean. The stored 5 arrives as 1.
    ASSERT_EQ(OVGetNthPtr(&list, 1, typeOVBoolean, nullptr, &type, &flag, 1, &size), noErr);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(type, typeOVBoolean);
    // item was disposed above and stays null through this failure, so the next call can fill it.
    EXPECT_EQ(OVGetNthDesc(&list, 1, typeOVUnicodeText, nullptr, &item), kOVErrCoercionFail);
    EXPECT_EQ(OVGetNthDesc(&list, 2, typeOVRecord, nullptr, &item), noErr);

    // A 'utxt' field read as UTF-8, as the login-item list reads its paths.
    char path[16] = {};
    // size reports the UTF-8 length after coercion, not the stored 12 bytes: five ASCII characters
    // plus two bytes for é make 7.
    ASSERT_EQ(OVGetParamPtr(&item, 'ppth', typeOVUTF8Text, &type, path, sizeof path, &size), noErr);
    // The string is built from size, so the test does not depend on a terminating zero from the
    // call.
    EXPECT_EQ(std::string(path, (size_t)size), "/tmp/é");
    OVDisposeDesc(&item);

    // An error number too wide for 16 bits is a failed read, not a wrapped number.
    ASSERT_EQ(OVCreateOstrelEvent('test', 'test', nullptr, 1, 0, &reply), noErr);
    ASSERT_EQ(OVPutParamPtr(&reply, keyOVErrorNumber, typeOVSInt32, &tooWide, 4), noErr);
    // Starts at 0 so that a wrapped result would show: 70000 - 65536 = 4464.
    int16_t errorNumber = 0;
    EXPECT_EQ(OVGetParamPtr(&reply, keyOVErrorNumber, typeOVSInt16, &type, &errorNumber, 2, &size),
              kOVErrCoercionFail);
    // The variable keeps its old value on failure, so a caller has to look at the status; 0 here
    // does not mean that no error was reported.
    EXPECT_EQ(errorNumber, 0);
    OVDisposeDesc(&list);
    OVDisposeDesc(&record);
    OVDisposeDesc(&reply);
}

}  // namespace
