// Ownership, constants, type identifiers, arrays and dictionaries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ValuesTestSupport.h"
#include "platform/values/PropertyListPrivate.h"

namespace {

// Makes a new string object even where a constant has the same text, which lets the tests tell
// equality by content from identity. The length leaves out the terminating zero, and the caller
// owns one reference to release.
PLStringRef MakeString(const char *text) {
    return PLStringCreateWithBytes(kPLAllocatorDefault, (const UInt8 *)text, (PLIndex)strlen(text));
}

// The final false says that the path is no directory, so the URL's text gets no trailing slash.
// The path goes in with its size, and the caller owns the result.
PLURLRef MakeURL(const std::string &path) {
    return PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, (const UInt8 *)path.data(),
                                                   (PLIndex)path.size(), false);
}

// An item dictionary as the library builds it: the caller's references are
// released right after the insertion.
PLDictionaryRef MakeItem(const std::string &path, bool hidden) {
    // The URL starts with one reference, the dictionary's value callbacks add a second, and the
    // release below leaves the dictionary as sole owner. The keys and Booleans are constants and
    // need no release.
    PLURLRef url = MakeURL(path);
    const void *keys[] = {PLSTR("URL"), PLSTR("Hidden")};
    const void *values[] = {url, hidden ? kPLBooleanTrue : kPLBooleanFalse};
    PLDictionaryRef item =
        PLDictionaryCreate(kPLAllocatorDefault, keys, values, 2, &kPLTypeDictionaryKeyCallBacks,
                           &kPLTypeDictionaryValueCallBacks);
    PLRelease(url);
    return item;
}

}  // namespace

// One release of the list frees every dictionary and URL in it; the ASan build's
// leak check reports anything left over.
TEST(PropertyList, OneReleaseFreesAListOfItems) {
    // A capacity of 0 means no limit, not an array that holds nothing.
    PLMutableArrayRef list = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
    ASSERT_NE(list, nullptr);
    for (int index = 0; index < 3; index++) {
        PLDictionaryRef item = MakeItem("/Applications/Item" + std::to_string(index), index == 1);
        ASSERT_NE(item, nullptr);
        PLArrayAppendValue(list, item);
        // One reference is the caller's and one the list's. Releasing the caller's leaves the
        // count of 1 that the second loop expects.
        EXPECT_EQ(PLGetRetainCount(item), 2);
        PLRelease(item);
    }
    ASSERT_EQ(PLArrayGetCount(list), 3);
    for (PLIndex index = 0; index < 3; index++) {
        // Reading from the array hands out a borrowed pointer: the count stays 1, and a release
        // here would free the item under the list.
        PLDictionaryRef item = (PLDictionaryRef)PLArrayGetValueAtIndex(list, index);
        EXPECT_EQ(PLGetRetainCount(item), 1);
        EXPECT_EQ(PLDictionaryGetCount(item), 2);
        PLTypeRef url = PLDictionaryGetValue(item, PLSTR("URL"));
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(PLGetRetainCount(url), 1);
        EXPECT_EQ(Text(PLURLGetString((PLURLRef)url)),
                  "file:///Applications/Item" + std::to_string(index));
        // Compared as pointers: the dictionary gives back the very constant that was put in, and
        // only the middle item is hidden.
        EXPECT_EQ(PLDictionaryGetValue(item, PLSTR("Hidden")),
                  index == 1 ? kPLBooleanTrue : kPLBooleanFalse);
    }
    PLRelease(list);
}

TEST(PropertyList, ConstantsSurviveAnyRetainAndRelease) {
    PLStringRef key = PLSTR("URL");
    EXPECT_EQ(key, PLSTR("URL"));  // interned
    EXPECT_NE(key, PLSTR("Hidden"));
    PLIndex keyCount = PLGetRetainCount(key);
    // These releases have no matching retain, so an object with an ordinary count would be freed
    // in the first round. The ten retains that follow don't make up for them either, yet the count
    // must read as it did before.
    for (int round = 0; round < 1000; round++) {
        PLRelease(key);
        PLRelease(kPLBooleanTrue);
        PLRelease(kPLBooleanFalse);
    }
    for (int round = 0; round < 10; round++) {
        PLRetain(key);
        PLRetain(kPLBooleanTrue);
    }
    EXPECT_EQ(PLGetRetainCount(key), keyCount);
    EXPECT_EQ(Text(key), "URL");
    EXPECT_TRUE(PLBooleanGetValue(kPLBooleanTrue));
    EXPECT_FALSE(PLBooleanGetValue(kPLBooleanFalse));

    // A container holding constants leaves them intact when it goes.
    PLMutableArrayRef array = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
    // The array's callbacks retain on insertion and release when the array goes, so constants must
    // take this path as well as direct calls.
    PLArrayAppendValue(array, key);
    PLArrayAppendValue(array, kPLBooleanTrue);
    PLRelease(array);
    EXPECT_EQ(Text(PLSTR("URL")), "URL");
}

// Constants made while other translation units are still being initialised.
static PLStringRef gEarlyConstant = PLSTR("early");
// Reads through the constant as well as taking its address. C++ leaves the order of initialisation
// between translation units open, so the value has to be usable before main runs.
static Boolean gEarlyTrue = PLBooleanGetValue(kPLBooleanTrue);

TEST(PropertyList, ConstantsWorkDuringStaticInitialisation) {
    // The pointer taken before main must be the one PLSTR gives now, so early use may not create a
    // second constant for the same text.
    EXPECT_EQ(gEarlyConstant, PLSTR("early"));
    EXPECT_EQ(Text(gEarlyConstant), "early");
    EXPECT_TRUE(gEarlyTrue);
}

TEST(PropertyList, AURLStringOutlivesItsURLWhenRetained) {
    PLURLRef url = MakeURL("/tmp/kept");
    // The string is borrowed from the URL, so the retain has to come before the URL is released.
    PLStringRef text = PLURLGetString(url);
    PLRetain(text);
    PLRelease(url);
    EXPECT_EQ(Text(text), "file:///tmp/kept");  // ASan reports a use after free
    // Gives back the last reference; without it the leak check would report what the string keeps
    // alive.
    PLRelease(text);
}

TEST(PropertyList, TypeIdentifiers) {
    PLStringRef string = MakeString("x");
    PLURLRef url = MakeURL("/x");
    PLMutableArrayRef array = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
    PLDictionaryRef dictionary = MakeItem("/x", false);

    EXPECT_EQ(PLGetTypeID(string), PLStringGetTypeID());
    EXPECT_EQ(PLGetTypeID(PLSTR("x")), PLStringGetTypeID());
    // The string inside a URL must report itself as an ordinary string although the URL provides
    // it.
    EXPECT_EQ(PLGetTypeID(PLURLGetString(url)), PLStringGetTypeID());
    EXPECT_EQ(PLGetTypeID(url), PLURLGetTypeID());
    EXPECT_EQ(PLGetTypeID(array), PLArrayGetTypeID());
    EXPECT_EQ(PLGetTypeID(dictionary), PLDictionaryGetTypeID());
    EXPECT_EQ(PLGetTypeID(kPLBooleanTrue), PLBooleanGetTypeID());
    EXPECT_EQ(PLGetTypeID(kPLBooleanFalse), PLBooleanGetTypeID());
    // The checks above would also pass if two types shared one identifier, so the five are
    // compared pairwise, ten pairs in all.
    std::vector<PLTypeID> kinds = {PLStringGetTypeID(), PLURLGetTypeID(), PLArrayGetTypeID(),
                                   PLDictionaryGetTypeID(), PLBooleanGetTypeID()};
    for (size_t first = 0; first < kinds.size(); first++) {
        for (size_t second = first + 1; second < kinds.size(); second++) {
            EXPECT_NE(kinds[first], kinds[second]);
        }
    }
    PLRelease(string);
    PLRelease(url);
    PLRelease(array);
    PLRelease(dictionary);
}

TEST(PropertyList, EqualityByContent) {
    PLStringRef made = MakeString("URL");
    PLURLRef first = MakeURL("/a b");
    PLURLRef second = MakeURL("/a b");
    PLURLRef other = MakeURL("/a c");

    EXPECT_TRUE(PLEqual(made, PLSTR("URL")));
    // A shared beginning isn't enough: "URL" is only the first three characters of "URLs". The
    // next check shows that case counts too.
    EXPECT_FALSE(PLEqual(made, PLSTR("URLs")));
    EXPECT_FALSE(PLEqual(made, PLSTR("url")));
    EXPECT_TRUE(PLEqual(first, second));
    EXPECT_FALSE(PLEqual(first, other));
    EXPECT_FALSE(PLEqual(first, PLURLGetString(first)));  // a URL is no string
    EXPECT_TRUE(PLEqual(PLURLGetString(first), PLURLGetString(second)));
    EXPECT_FALSE(PLEqual(kPLBooleanTrue, kPLBooleanFalse));
    PLRelease(made);
    PLRelease(first);
    PLRelease(second);
    PLRelease(other);
}

TEST(PropertyList, DictionaryKeysMatchByContent) {
    PLDictionaryRef item = MakeItem("/Applications/Mail", true);
    ASSERT_NE(item, nullptr);

    PLStringRef madeURL = MakeString("URL");
    // A key put together at run time, so the match cannot come from the address of a constant. It
    // also shows that a formatted string hashes and compares like any other.
    PLStringRef formattedHidden =
        PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%s%s"), "Hid", "den");
    PLStringRef lowerCase = MakeString("url");
    // Confirms that the look-up below uses a different object from the stored key and can succeed
    // only by content.
    EXPECT_NE(madeURL, PLSTR("URL"));
    PLTypeRef url = PLDictionaryGetValue(item, madeURL);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(PLGetTypeID(url), PLURLGetTypeID());
    EXPECT_EQ(PLDictionaryGetValue(item, formattedHidden), kPLBooleanTrue);
    EXPECT_EQ(PLDictionaryGetValue(item, lowerCase), nullptr);
    // A key of another type is simply not found, even though this object is in the dictionary as a
    // value.
    EXPECT_EQ(PLDictionaryGetValue(item, kPLBooleanTrue), nullptr);
    PLRelease(madeURL);
    PLRelease(formattedHidden);
    PLRelease(lowerCase);
    PLRelease(item);
}

TEST(PropertyList, DictionariesOfAnyCount) {
    const PLIndex count = 5000;
    std::vector<PLStringRef> keys;
    std::vector<PLStringRef> values;
    for (PLIndex index = 0; index < count; index++) {
        keys.push_back(
            PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("key%d"), index));
        values.push_back(
            PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("value%d"), index));
    }
    PLDictionaryRef dictionary = PLDictionaryCreate(
        kPLAllocatorDefault, (const void **)keys.data(), (const void **)values.data(), count,
        &kPLTypeDictionaryKeyCallBacks, &kPLTypeDictionaryValueCallBacks);
    // Released before the result is checked, so the strings don't leak if creation fails. From
    // here on the dictionary's own references keep them alive, and the look-ups below would show a
    // missing retain.
    for (PLIndex index = 0; index < count; index++) {
        PLRelease(keys[index]);
        PLRelease(values[index]);
    }
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(PLDictionaryGetCount(dictionary), count);
    // Every seventh entry is sampled, 0, 7, up to 4998, each with a newly made key so that the
    // match is by content.
    for (PLIndex index = 0; index < count; index += 7) {
        PLStringRef key =
            PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("key%d"), index);
        EXPECT_EQ(Text((PLStringRef)PLDictionaryGetValue(dictionary, key)),
                  "value" + std::to_string(index));
        PLRelease(key);
    }
    // The keys end at key4999, so this is the first one past them.
    EXPECT_EQ(PLDictionaryGetValue(dictionary, PLSTR("key5000")), nullptr);
    PLRelease(dictionary);

    // With a count of 0 both arrays may be null. The result is a real, empty dictionary, in
    // contrast to the null answered for a bad count.
    PLDictionaryRef empty =
        PLDictionaryCreate(kPLAllocatorDefault, nullptr, nullptr, 0, &kPLTypeDictionaryKeyCallBacks,
                           &kPLTypeDictionaryValueCallBacks);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(PLDictionaryGetCount(empty), 0);
    EXPECT_EQ(PLDictionaryGetValue(empty, PLSTR("URL")), nullptr);
    PLRelease(empty);
}

TEST(PropertyList, DictionaryRefusesBadEntriesAndKeepsTheLaterOfTwinKeys) {
    // Equal in content to PLSTR("URL") but a separate, counted object, so its retain count tells
    // which of the two keys was kept.
    PLStringRef twin = MakeString("URL");
    const void *keys[] = {PLSTR("URL"), twin};
    const void *values[] = {PLSTR("first"), PLSTR("second")};
    PLDictionaryRef dictionary =
        PLDictionaryCreate(kPLAllocatorDefault, keys, values, 2, &kPLTypeDictionaryKeyCallBacks,
                           &kPLTypeDictionaryValueCallBacks);
    ASSERT_NE(dictionary, nullptr);
    // Twin keys make one entry with the first key and the later value. The second key is not
    // retained, so its count stays at the caller's 1.
    EXPECT_EQ(PLDictionaryGetCount(dictionary), 1);
    EXPECT_EQ(PLDictionaryGetValue(dictionary, PLSTR("URL")), PLSTR("second"));
    EXPECT_EQ(PLGetRetainCount(twin), 1);  // the key kept is the first one
    PLRelease(dictionary);
    PLRelease(twin);

    // One null key refuses the whole dictionary, although the entry before it is good.
    const void *nullKey[] = {PLSTR("URL"), nullptr};
    EXPECT_EQ(PLDictionaryCreate(kPLAllocatorDefault, nullKey, values, 2,
                                 &kPLTypeDictionaryKeyCallBacks, &kPLTypeDictionaryValueCallBacks),
              nullptr);
    EXPECT_EQ(PLDictionaryCreate(kPLAllocatorDefault, keys, values, -1,
                                 &kPLTypeDictionaryKeyCallBacks, &kPLTypeDictionaryValueCallBacks),
              nullptr);
}

TEST(PropertyList, ArraysGrowWithoutLimitOrStopAtTheirCapacity) {
    PLStringRef value = MakeString("v");
    PLMutableArrayRef unlimited =
        PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
    for (int index = 0; index < 10000; index++) {
        PLArrayAppendValue(unlimited, value);
    }
    EXPECT_EQ(PLArrayGetCount(unlimited), 10000);
    // The array retains the value once for each place it fills: 10000 and the caller's own make
    // 10001. Releasing the array has to give all of them back.
    EXPECT_EQ(PLGetRetainCount(value), 10001);
    EXPECT_EQ(PLArrayGetValueAtIndex(unlimited, 9999), value);
    // An index just past the end or below zero answers null instead of reading outside the array.
    EXPECT_EQ(PLArrayGetValueAtIndex(unlimited, 10000), nullptr);
    EXPECT_EQ(PLArrayGetValueAtIndex(unlimited, -1), nullptr);
    PLRelease(unlimited);
    EXPECT_EQ(PLGetRetainCount(value), 1);

    PLMutableArrayRef limited =
        PLArrayCreateMutable(kPLAllocatorDefault, 2, &kPLTypeArrayCallBacks);
    for (int index = 0; index < 3; index++) {
        PLArrayAppendValue(limited, value);
    }
    // With a capacity of 2 the third append is dropped without a result to tell the caller. The
    // value must not be retained for it: two places and the caller's reference make 3.
    EXPECT_EQ(PLArrayGetCount(limited), 2);
    EXPECT_EQ(PLGetRetainCount(value), 3);
    PLRelease(limited);
    EXPECT_EQ(PLGetRetainCount(value), 1);

    EXPECT_EQ(PLArrayCreateMutable(kPLAllocatorDefault, -1, &kPLTypeArrayCallBacks), nullptr);
    PLRelease(value);
}

// Callbacks of the caller's own are kept by the dictionary: the caller's copy may
// go before it does. No callbacks at all compare keys by identity and retain nothing.
TEST(PropertyList, DictionaryKeepsItsOwnCallbacks) {
    PLStringRef key = MakeString("key");
    PLStringRef value = MakeString("value");
    const void *keys[] = {key};
    const void *values[] = {value};
    PLDictionaryRef dictionary = nullptr;
    {
        PLDictionaryKeyCallBacks keyCallBacks = kPLTypeDictionaryKeyCallBacks;
        PLDictionaryValueCallBacks valueCallBacks = kPLTypeDictionaryValueCallBacks;
        dictionary = PLDictionaryCreate(kPLAllocatorDefault, keys, values, 1, &keyCallBacks,
                                        &valueCallBacks);
        // Overwriting the structures makes a dictionary that kept only their addresses call
        // through garbage pointers, so the count, look-up and release below would go wrong
        // visibly.
        memset(&keyCallBacks, 0xA5, sizeof(keyCallBacks));
        memset(&valueCallBacks, 0xA5, sizeof(valueCallBacks));
    }
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(PLGetRetainCount(value), 2);
    EXPECT_EQ(PLDictionaryGetValue(dictionary, PLSTR("key")), value);  // equal by content
    PLRelease(dictionary);
    EXPECT_EQ(PLGetRetainCount(value), 1);

    // Without callbacks the dictionary holds bare pointers, so the value's count stays at 1. The
    // caller must keep key and value alive for as long as they are used through it, which is why
    // they are released last.
    PLDictionaryRef bare =
        PLDictionaryCreate(kPLAllocatorDefault, keys, values, 1, nullptr, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(PLGetRetainCount(value), 1);
    EXPECT_EQ(PLDictionaryGetValue(bare, key), value);
    EXPECT_EQ(PLDictionaryGetValue(bare, PLSTR("key")), nullptr);  // another object
    PLRelease(bare);
    PLRelease(key);
    PLRelease(value);
}

// A dictionary made with its URL in one allocation: either object outlives the
// other while retained (the sanitizer build sees any use after free or leak), and
// both behave as the objects made one by one.
TEST(PropertyList, ADictionaryMadeWithItsURLKeepsTwoObjects) {
    // The space and the directory flag both show in the URL's text: the space becomes %20, and the
    // flag adds a slash at the end.
    const std::string path = "/tmp/a folder";
    const void *keys[] = {PLSTR("URL"), PLSTR("Hidden")};
    // The first value is null because the call puts the new URL there; the 0 passed after the
    // count of 2 names that place.
    const void *values[] = {nullptr, kPLBooleanTrue};
    // Both orders of release are run, since each object has to keep the shared memory in place for
    // the other.
    for (bool dictionaryGoesFirst : {true, false}) {
        SCOPED_TRACE(dictionaryGoesFirst);
        PLDictionaryRef item = PLDictionaryCreateWithFileURL(
            kPLAllocatorDefault, keys, values, 2, 0, (const UInt8 *)path.data(),
            (PLIndex)path.size(), true);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(PLGetTypeID(item), PLDictionaryGetTypeID());
        EXPECT_EQ(PLDictionaryGetCount(item), 2);
        EXPECT_EQ(PLDictionaryGetValue(item, PLSTR("Hidden")), kPLBooleanTrue);
        PLURLRef url = (PLURLRef)PLDictionaryGetValue(item, PLSTR("URL"));
        ASSERT_NE(url, nullptr);
        // Made by the ordinary call from the same bytes, as the standard that the combined URL has
        // to equal.
        PLURLRef alone = PLURLCreateFromFileSystemRepresentation(
            kPLAllocatorDefault, (const UInt8 *)path.data(), (PLIndex)path.size(), true);
        EXPECT_EQ(PLGetTypeID(url), PLURLGetTypeID());
        EXPECT_TRUE(PLEqual(url, alone));
        EXPECT_EQ(Text(PLURLGetString(url)), "file:///tmp/a%20folder/");
        EXPECT_TRUE(PLURLHasDirectoryPath(url));
        // Although they share an allocation, the two objects count separately, each starting at 1.
        EXPECT_EQ(PLGetRetainCount(item), 1);
        EXPECT_EQ(PLGetRetainCount(url), 1);
        PLRelease(alone);

        PLRetain(url);
        PLStringRef text = PLURLGetString(url);
        PLRetain(text);
        EXPECT_EQ(PLGetRetainCount(item), 1);
        // The dictionary's reference, the one just taken on the URL and the one taken on its
        // string make 3. A retain of the string is therefore counted on the URL that contains it,
        // while the dictionary's count stays at 1.
        EXPECT_EQ(PLGetRetainCount(url), 3);
        if (dictionaryGoesFirst) {
            // Takes the URL from 3 to 2 by dropping the dictionary's reference. Releasing the URL
            // leaves 1, held through the string alone, so the text must still be readable until
            // that last release.
            PLRelease(item);
            EXPECT_EQ(Text(text), "file:///tmp/a%20folder/");
            PLRelease(url);
            EXPECT_EQ(Text(text), "file:///tmp/a%20folder/");
            PLRelease(text);
        } else {
            // Here the caller's two references go first and the count falls from 3 to 1. The
            // dictionary must still find its URL, and releasing the dictionary then ends both
            // objects.
            PLRelease(text);
            PLRelease(url);
            EXPECT_EQ(PLGetRetainCount(url), 1);  // the dictionary's
            EXPECT_EQ(PLDictionaryGetValue(item, PLSTR("URL")), url);
            PLRelease(item);
        }
    }

    // What makes no URL, or no such dictionary, makes nothing.
    const std::string zero("/a\0b", 4);
    EXPECT_EQ(PLDictionaryCreateWithFileURL(kPLAllocatorDefault, keys, values, 2, 0,
                                            (const UInt8 *)"relative", 8, false),
              nullptr);
    EXPECT_EQ(PLDictionaryCreateWithFileURL(kPLAllocatorDefault, keys, values, 2, 0,
                                            (const UInt8 *)zero.data(), 4, false),
              nullptr);
    // The place for the URL is counted from 0, so 2 lies outside a dictionary of two entries.
    EXPECT_EQ(PLDictionaryCreateWithFileURL(kPLAllocatorDefault, keys, values, 2, 2,
                                            (const UInt8 *)"/a", 2, false),
              nullptr);
    // Only the URL's own place may be null. The second null belongs to "Hidden", and nothing fills
    // it.
    const void *nullValue[] = {nullptr, nullptr};
    EXPECT_EQ(PLDictionaryCreateWithFileURL(kPLAllocatorDefault, keys, nullValue, 2, 0,
                                            (const UInt8 *)"/a", 2, false),
              nullptr);
}
