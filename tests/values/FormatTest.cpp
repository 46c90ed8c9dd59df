// Formatted strings: the typed entry that C++ callers reach, and the plain
// variadic one.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ValuesTestSupport.h"
#include "platform/values/PropertyListPrivate.h"
#include "platform/Status.h"

namespace {

// The values are taken by value, so an array such as "abc" arrives as a const char pointer while
// an integer keeps its own type up to the typed entry. The format is turned into a constant string
// at run time, and TakeText turns the result into the std::string that the tables compare.
template <typename... Values>
std::string Format(const char *format, Values... values) {
    PLStringRef made = PLStringCreateWithFormat(kPLAllocatorDefault, nullptr,
                                                PLStringMakeConstant(format), values...);
    return TakeText(made);
}

// The plain variadic entry, reached the way C code would reach it.
PLStringRef (*const gVariadicFormat)(PLAllocatorRef, const void *, PLStringRef,
                                     ...) = PLStringCreateWithFormat;

}  // namespace

TEST(Format, Conversions) {
    // Status codes are passed under %ld without a cast, so the call must widen them with their
    // sign: -43 has to come out as -43.
    OSStatus notFound = kStatusFileNotFound;
    OSStatus lowest = INT32_MIN;
    struct Case {
        std::string made;
        std::string expected;
    };
    // Values too wide for their conversion are cut as in C: 300 under %hhd leaves 300 - 256 = 44,
    // and 70000 under %hd leaves 70000 - 65536 = 4464. A star takes its width or precision from
    // the argument before the value, so 4, 7 gives "[   7]". The %p row compares two results with
    // each other because the text for a null pointer differs between C libraries.
    const Case cases[] = {
        {Format("%ld", notFound), "-43"},
        {Format("%ld", lowest), "-2147483648"},
        {Format("%ld", kStatusFileNotFound), "-43"},  // an enumerator
        {Format("%ld", (OSStatus)0), "0"},
        {Format("%ld", (OSStatus)26000), "26000"},
        {Format("%d|%i", -1, INT32_MAX), "-1|2147483647"},
        {Format("%u", -1), "4294967295"},
        {Format("%lu %llu", (unsigned long)UINT64_MAX, (unsigned long long)7),
         "18446744073709551615 7"},
        {Format("%lld", (long long)INT64_MIN), "-9223372036854775808"},
        {Format("%zu", sizeof(FSRef)), "80"},
        {Format("%x %X %#x %o", 255, 255, 255, 8), "ff FF 0xff 10"},
        {Format("%hhd %hd", 300, 70000), "44 4464"},
        {Format("[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42),
         "[   42][42   ][00042][+42][ 42]"},
        {Format("[%*d][%-*d][%.*d]", 4, 7, 3, 7, 3, 7), "[   7][7  ][007]"},
        {Format("[%s][%.2s][%6s][%-6s]", "abc", "abc", "abc", "abc"), "[abc][ab][   abc][abc   ]"},
        {Format("%s", (const char *)nullptr), "(null)"},
        {Format("%c%c", 'o', 'k'), "ok"},
        {Format("100%% of %d", 3), "100% of 3"},
        {Format("%p", (void *)nullptr), Format("%p", (const void *)nullptr)},
        {Format("%.2f", 2.5), "2.50"},
        {Format("no conversions"), "no conversions"},
        {Format(""), ""},
    };
    for (const Case &row : cases) {
        EXPECT_EQ(row.made, row.expected);
    }
}

TEST(Format, RefusedFormatsAnswerNull) {
    // A %n that was carried out would store the count of characters so far, 2 for "ab%n" and 1 for
    // "%d%n", so the final check for 0 shows a write even if the call also answered null.
    int written = 0;
    struct Case {
        const char *label;
        PLStringRef made;
    };
    // The typed entry can compare each argument with its conversion, hence the rows with text for
    // %d or a number for %s. The two variadic rows hold only errors that can be read from the
    // format itself, since a C variadic function can't learn the types it was given.
    const Case cases[] = {
        {"%n", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("ab%n"), &written)},
        {"%hn", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%hn"), &written)},
        {"positional", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%1$d"), 1)},
        {"missing argument",
         PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%d %d"), 1)},
        {"text for %d", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%d"), "x")},
        {"number for %s", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%s"), 43)},
        {"pointer for %s",
         PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%s"), (void *)&written)},
        {"unknown conversion",
         PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%q"), 1)},
        {"trailing %", PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("50%"), 1)},
        {"width too large",
         PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%99999999999d"), 1)},
        {"variadic %n", gVariadicFormat(kPLAllocatorDefault, nullptr, PLSTR("%d%n"), 1, &written)},
        {"variadic unknown", gVariadicFormat(kPLAllocatorDefault, nullptr, PLSTR("%k"), 1)},
    };
    // A row that wrongly made a string still releases it, so one failure does not bring a leak
    // report with it.
    for (const Case &row : cases) {
        EXPECT_EQ(row.made, nullptr) << row.label;
        if (row.made != nullptr) {
            PLRelease(row.made);
        }
    }
    EXPECT_EQ(written, 0);
}

TEST(Format, ResultsOfAnyLength) {
    std::string large(100 * 1024, 'q');
    std::string typed = Format("<%s>", large.c_str());
    EXPECT_EQ(typed.size(), large.size() + 2);
    EXPECT_EQ(typed, "<" + large + ">");
    // The width alone makes the length: 102399 spaces and the digit 5.
    EXPECT_EQ(Format("%102400d", 5).size(), 102400u);

    // The argument is -43L because nothing converts it on this path: %ld reads a long.
    PLStringRef variadic =
        gVariadicFormat(kPLAllocatorDefault, nullptr, PLSTR("%s|%ld"), large.c_str(), -43L);
    ASSERT_NE(variadic, nullptr);
    // The four characters beyond the large text are "|-43", so the length is 102404.
    EXPECT_EQ(PLStringGetLength(variadic), (PLIndex)large.size() + 4);
    EXPECT_EQ(Text(variadic), large + "|-43");
    // The length leaves out the terminator, which must stand right behind the last character.
    EXPECT_EQ(PLStringGetCStringPtr(variadic)[PLStringGetLength(variadic)], 0);
    PLRelease(variadic);

    // The result is an ordinary string: it matches a constant by content.
    PLStringRef made = PLStringCreateWithFormat(kPLAllocatorDefault, nullptr, PLSTR("%s"), "yes");
    EXPECT_TRUE(PLEqual(made, PLSTR("yes")));
    PLRelease(made);
}
