// Reference-counted property-list objects.
//
// Every object starts with the same header: its type, its flags and an atomic
// reference count. Constant objects (interned strings, the two booleans) carry a
// flag that makes retain and release do nothing. A URL is one allocation that
// holds its path bytes and its text; the text is a string object embedded in
// the URL whose retain and release act on the URL, so that a caller may keep the
// string of a URL as long as it likes.
#include "PropertyList.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <new>

#include "Files.h"
#include "Hash.h"
#include "Status.h"

namespace {

enum : PLTypeID {
    kTypeString = 1,
    kTypeBoolean = 2,
    kTypeURL = 3,
    kTypeArray = 4,
    kTypeDictionary = 5,
};

enum : uint32_t {
    kObjectConstant = 1,  // never freed; retain and release do nothing
    kObjectEmbedded = 2,  // a URL's text; retain and release act on the URL
};

// Reported for constant objects, whose stored count is not kept.
constexpr PLIndex kConstantRetainCount = INT32_MAX;

}  // namespace

struct PLObjectHeader {
    PLTypeID typeID;
    uint32_t flags;
    std::atomic<int32_t> retainCount;
};

struct PLStringOpaque {
    PLObjectHeader header;
    PLIndex length;
    uint32_t hash;
    const char *bytes;  // zero-terminated; inside the same allocation
    const struct PLURLOpaque *owner;
};

struct PLBooleanOpaque {
    PLObjectHeader header;
    Boolean value;
};

struct PLURLOpaque {
    PLObjectHeader header;
    Boolean isDirectory;
    PLIndex pathLength;
    const UInt8 *path;  // zero-terminated; inside the same allocation
    PLStringOpaque text;
};

struct PLArrayOpaque {
    PLObjectHeader header;
    PLArrayCallBacks callBacks;
    PLIndex count;
    PLIndex limit;  // 0: no limit
    PLIndex capacity;
    PLTypeRef *values;
};

namespace {

struct DictionaryEntry {
    PLTypeRef key;
    PLTypeRef value;
    uintptr_t hash;
};

}  // namespace

struct PLDictionaryOpaque {
    PLObjectHeader header;
    PLDictionaryKeyCallBacks keyCallBacks;
    PLDictionaryValueCallBacks valueCallBacks;
    PLIndex count;
    uint32_t slotCount;        // a power of two, or 0 when empty
    DictionaryEntry *entries;  // inside the same allocation
    uint32_t *slots;           // entry index + 1; 0 is an empty slot
};

namespace {

constinit PLBooleanOpaque gBooleanTrue = {{kTypeBoolean, kObjectConstant, {1}}, 1};
constinit PLBooleanOpaque gBooleanFalse = {{kTypeBoolean, kObjectConstant, {1}}, 0};

const PLObjectHeader *HeaderOf(PLTypeRef object) {
    return (const PLObjectHeader *)object;
}

PLObjectHeader *MutableHeaderOf(PLTypeRef object) {
    return (PLObjectHeader *)const_cast<void *>(object);
}

bool IsOfType(PLTypeRef object, PLTypeID typeID) {
    return object != nullptr && HeaderOf(object)->typeID == typeID;
}

uint32_t HashBytes(const void *bytes, size_t count) {
    return (uint32_t)HashBytes64(bytes, count);
}

void InitialiseHeader(PLObjectHeader *header, PLTypeID typeID, uint32_t flags) {
    header->typeID = typeID;
    header->flags = flags;
    header->retainCount.store(1, std::memory_order_relaxed);
}

// A string object of count bytes, its text copied from bytes when not null.
PLStringOpaque *AllocateString(const char *bytes, size_t count, uint32_t flags) {
    PLStringOpaque *string = nullptr;

    if (count <= (size_t)INT32_MAX) {
        string = (PLStringOpaque *)malloc(sizeof(PLStringOpaque) + count + 1);
    }
    if (string != nullptr) {
        char *text = (char *)(string + 1);
        InitialiseHeader(&string->header, kTypeString, flags);
        if (bytes != nullptr) {
            memcpy(text, bytes, count);
        }
        text[count] = 0;
        string->length = (PLIndex)count;
        string->hash = bytes != nullptr ? HashBytes(text, count) : 0;
        string->bytes = text;
        string->owner = nullptr;
    }
    return string;
}

void DestroyObject(PLTypeRef object);

// ---- constant strings ------------------------------------------------------------

struct ConstantTable {
    std::mutex mutex;
    PLStringOpaque **slots = nullptr;
    uint32_t slotCount = 0;  // a power of two
    uint32_t count = 0;
};

// Never destroyed, so that constants stay usable from static destructors too.
ConstantTable *GetConstantTable() {
    static ConstantTable *table = new (std::nothrow) ConstantTable;
    return table;
}

bool GrowConstantTable(ConstantTable *table) {
    uint32_t newCount = table->slotCount == 0 ? 256 : table->slotCount * 2;
    PLStringOpaque **newSlots = nullptr;
    bool grown = false;

    if (newCount != 0) {
        newSlots = (PLStringOpaque **)calloc(newCount, sizeof(PLStringOpaque *));
    }
    if (newSlots != nullptr) {
        for (uint32_t index = 0; index < table->slotCount; index++) {
            PLStringOpaque *string = table->slots[index];
            if (string != nullptr) {
                uint32_t slot = string->hash & (newCount - 1);
                while (newSlots[slot] != nullptr) {
                    slot = (slot + 1) & (newCount - 1);
                }
                newSlots[slot] = string;
            }
        }
        free(table->slots);
        table->slots = newSlots;
        table->slotCount = newCount;
        grown = true;
    }
    return grown;
}

// ---- URLs ------------------------------------------------------------------------

// Bytes that stand for themselves in a file URL's path; every other byte is
// written as %XX.
struct SafeURLBytes {
    bool isSafe[256] = {};
    constexpr SafeURLBytes() {
        for (int byte = 0; byte < 256; byte++) {
            isSafe[byte] = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9');
        }
        for (const char *cursor = "/-._~!$&'()*+,;=:@"; *cursor != 0; cursor++) {
            isSafe[(unsigned char)*cursor] = true;
        }
    }
};
constexpr SafeURLBytes kSafeURLBytes;

bool IsSafeURLByte(unsigned char byte) {
    return kSafeURLBytes.isSafe[byte];
}

const char kHexDigits[] = "0123456789ABCDEF";
const char kFileScheme[] = "file://";
constexpr size_t kFileSchemeLength = sizeof(kFileScheme) - 1;

// A URL for an absolute path of length bytes holding no zero byte; null otherwise.
PLURLRef CreateURLFromPath(const UInt8 *path, size_t length, bool isDirectory) {
    PLURLOpaque *url = nullptr;
    bool isValid = path != nullptr && length > 0 && length <= (size_t)INT32_MAX && path[0] == '/';
    size_t textLength = kFileSchemeLength;
    size_t escapedCount = 0;
    bool addsSlash = false;

    // A zero byte is not safe, so it is counted and then looked for.
    for (size_t position = 0; isValid && position < length; position++) {
        escapedCount += IsSafeURLByte(path[position]) ? 0 : 1;
    }
    if (isValid && escapedCount != 0) {
        isValid = memchr(path, 0, length) == nullptr;
    }
    if (isValid) {
        textLength += length + 2 * escapedCount;
    }
    if (isValid) {
        isDirectory = isDirectory || path[length - 1] == '/';
        addsSlash = isDirectory && path[length - 1] != '/';
        textLength += addsSlash ? 1 : 0;
        isValid = textLength <= (size_t)INT32_MAX;
    }
    if (isValid) {
        url = (PLURLOpaque *)malloc(sizeof(PLURLOpaque) + length + 1 + textLength + 1);
    }
    if (url != nullptr) {
        UInt8 *pathCopy = (UInt8 *)(url + 1);
        char *text = (char *)pathCopy + length + 1;
        char *cursor = text;

        InitialiseHeader(&url->header, kTypeURL, 0);
        url->isDirectory = isDirectory ? 1 : 0;
        url->pathLength = (PLIndex)length;
        memcpy(pathCopy, path, length);
        pathCopy[length] = 0;
        url->path = pathCopy;

        memcpy(cursor, kFileScheme, kFileSchemeLength);
        cursor += kFileSchemeLength;
        if (escapedCount == 0) {
            memcpy(cursor, path, length);
            cursor += length;
        }
        for (size_t position = 0; escapedCount != 0 && position < length; position++) {
            unsigned char byte = path[position];
            if (IsSafeURLByte(byte)) {
                *cursor++ = (char)byte;
            } else {
                *cursor++ = '%';
                *cursor++ = kHexDigits[byte >> 4];
                *cursor++ = kHexDigits[byte & 15];
            }
        }
        if (addsSlash) {
            *cursor++ = '/';
        }
        *cursor = 0;

        InitialiseHeader(&url->text.header, kTypeString, kObjectEmbedded);
        url->text.length = (PLIndex)textLength;
        url->text.hash = HashBytes(text, textLength);
        url->text.bytes = text;
        url->text.owner = url;
    }
    return url;
}

int HexValue(char digit) {
    int value = -1;
    if (digit >= '0' && digit <= '9') {
        value = digit - '0';
    } else if (digit >= 'a' && digit <= 'f') {
        value = digit - 'a' + 10;
    } else if (digit >= 'A' && digit <= 'F') {
        value = digit - 'A' + 10;
    }
    return value;
}

// ---- formatting ------------------------------------------------------------------

// One conversion of a format: "%" flags width precision length conversion.
struct Conversion {
    char flags[8];  // each flag at most once, zero-terminated
    bool widthFromArgument;
    long width;  // -1: none
    bool precisionFromArgument;
    long precision;  // -1: none
    char length[3];  // "", "hh", "h", "l", "ll", "j", "z", "t", "L"
    char conversion;
    size_t end;  // index after the conversion character
};

// Reads a decimal number of at most INT_MAX; false on overflow.
bool ReadNumber(const char *format, size_t count, size_t *position, long *number) {
    long value = 0;
    bool fits = true;
    while (*position < count && format[*position] >= '0' && format[*position] <= '9') {
        value = value * 10 + (format[*position] - '0');
        if (value > INT_MAX) {
            fits = false;
            value = INT_MAX;
        }
        (*position)++;
    }
    *number = value;
    return fits;
}

// Parses the conversion that starts at format[start] == '%'. False for a
// conversion that is refused: %n, positional arguments, unknown characters,
// numbers that do not fit.
bool ParseConversion(const char *format, size_t count, size_t start, Conversion *conversion) {
    Conversion parsed = {};
    size_t position = start + 1;
    size_t flagCount = 0;
    bool isValid = true;

    parsed.width = -1;
    parsed.precision = -1;
    while (position < count && strchr("-+ #0", format[position]) != nullptr &&
           format[position] != 0) {
        if (strchr(parsed.flags, format[position]) == nullptr) {
            parsed.flags[flagCount++] = format[position];
        }
        position++;
    }
    if (position < count && format[position] == '*') {
        parsed.widthFromArgument = true;
        position++;
    } else if (position < count && format[position] >= '1' && format[position] <= '9') {
        isValid = ReadNumber(format, count, &position, &parsed.width);
        if (isValid && position < count && format[position] == '$') {
            isValid = false;
        }
    }
    if (isValid && position < count && format[position] == '.') {
        position++;
        if (position < count && format[position] == '*') {
            parsed.precisionFromArgument = true;
            position++;
        } else {
            isValid = ReadNumber(format, count, &position, &parsed.precision);
        }
    }
    if (isValid && position < count) {
        char first = format[position];
        char second = position + 1 < count ? format[position + 1] : 0;
        if ((first == 'h' || first == 'l') && second == first) {
            parsed.length[0] = first;
            parsed.length[1] = first;
            position += 2;
        } else if (strchr("hljztL", first) != nullptr && first != 0) {
            parsed.length[0] = first;
            position++;
        }
    }
    if (isValid && position < count) {
        parsed.conversion = format[position];
        position++;
        isValid =
            strchr("diuoxXcspfFeEgGaA%", parsed.conversion) != nullptr && parsed.conversion != 0;
    } else {
        isValid = false;
    }
    if (isValid && parsed.conversion == '%') {
        isValid = position == start + 2;  // "%%" only
    }
    if (isValid) {
        parsed.end = position;
        *conversion = parsed;
    }
    return isValid;
}

// A growing text buffer.
struct TextBuffer {
    char *bytes = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;
};

bool ReserveText(TextBuffer *buffer, size_t more) {
    if (!buffer->failed && (more > (size_t)INT32_MAX - buffer->count)) {
        buffer->failed = true;
    }
    if (!buffer->failed && buffer->count + more + 1 > buffer->capacity) {
        size_t newCapacity = buffer->capacity == 0 ? 64 : buffer->capacity;
        while (newCapacity < buffer->count + more + 1) {
            newCapacity *= 2;
        }
        char *grown = (char *)realloc(buffer->bytes, newCapacity);
        if (grown == nullptr) {
            buffer->failed = true;
        } else {
            buffer->bytes = grown;
            buffer->capacity = newCapacity;
        }
    }
    return !buffer->failed;
}

void AppendText(TextBuffer *buffer, const char *bytes, size_t count) {
    if (ReserveText(buffer, count)) {
        memcpy(buffer->bytes + buffer->count, bytes, count);
        buffer->count += count;
    }
}

// Formats one value with a conversion of our own making: measure, then write.
template <typename Value>
void AppendFormatted(TextBuffer *buffer, const char *conversionText, Value value) {
    int needed = snprintf(nullptr, 0, conversionText, value);
    if (needed < 0) {
        buffer->failed = true;
    }
    if (!buffer->failed && ReserveText(buffer, (size_t)needed)) {
        snprintf(buffer->bytes + buffer->count, (size_t)needed + 1, conversionText, value);
        buffer->count += (size_t)needed;
    }
}

bool TakeInteger(const PLFormatArgument *arguments, PLIndex count, PLIndex *next,
                 long long *value) {
    bool taken = false;
    if (*next < count) {
        const PLFormatArgument *argument = &arguments[*next];
        if (argument->kind == PLFormatArgument::kSigned) {
            *value = argument->signedValue;
            taken = true;
        } else if (argument->kind == PLFormatArgument::kUnsigned) {
            *value = (long long)argument->unsignedValue;
            taken = true;
        }
        (*next)++;
    }
    return taken;
}

long long NarrowSigned(long long value, const char *length) {
    long long narrowed = (int)value;
    if (strcmp(length, "hh") == 0) {
        narrowed = (signed char)value;
    } else if (strcmp(length, "h") == 0) {
        narrowed = (short)value;
    } else if (strcmp(length, "l") == 0 || strcmp(length, "z") == 0 || strcmp(length, "t") == 0) {
        narrowed = (long)value;
    } else if (strcmp(length, "ll") == 0 || strcmp(length, "j") == 0) {
        narrowed = value;
    }
    return narrowed;
}

unsigned long long NarrowUnsigned(unsigned long long value, const char *length) {
    unsigned long long narrowed = (unsigned int)value;
    if (strcmp(length, "hh") == 0) {
        narrowed = (unsigned char)value;
    } else if (strcmp(length, "h") == 0) {
        narrowed = (unsigned short)value;
    } else if (strcmp(length, "l") == 0 || strcmp(length, "z") == 0 || strcmp(length, "t") == 0) {
        narrowed = (unsigned long)value;
    } else if (strcmp(length, "ll") == 0 || strcmp(length, "j") == 0) {
        narrowed = value;
    }
    return narrowed;
}

// Formats one parsed conversion with the typed arguments; false when the
// arguments do not fit it.
bool AppendConversion(TextBuffer *buffer, Conversion *conversion, const PLFormatArgument *arguments,
                      PLIndex count, PLIndex *next) {
    bool fits = true;
    char conversionText[48] = {};
    size_t used = 0;
    long long number = 0;
    const PLFormatArgument *argument = nullptr;

    if (conversion->widthFromArgument) {
        fits = TakeInteger(arguments, count, next, &number) && number >= INT_MIN + 1 &&
               number <= INT_MAX;
        if (fits && number < 0) {
            // A negative width is a '-' flag and the positive width.
            if (strchr(conversion->flags, '-') == nullptr) {
                conversion->flags[strlen(conversion->flags)] = '-';
            }
            number = -number;
        }
        conversion->width = (long)number;
    }
    if (fits && conversion->precisionFromArgument) {
        fits =
            TakeInteger(arguments, count, next, &number) && number >= INT_MIN && number <= INT_MAX;
        conversion->precision = number < 0 ? -1 : (long)number;
    }
    if (fits && conversion->conversion != '%') {
        fits = *next < count;
        if (fits) {
            argument = &arguments[*next];
            (*next)++;
        }
    }
    if (fits) {
        conversionText[used++] = '%';
        for (size_t index = 0; conversion->flags[index] != 0; index++) {
            conversionText[used++] = conversion->flags[index];
        }
        if (conversion->width >= 0) {
            used += (size_t)snprintf(conversionText + used, sizeof(conversionText) - used, "%ld",
                                     conversion->width);
        }
        if (conversion->precision >= 0) {
            used += (size_t)snprintf(conversionText + used, sizeof(conversionText) - used, ".%ld",
                                     conversion->precision);
        }
    }
    if (fits) {
        char kind = conversion->conversion;
        const char *length = conversion->length;

        if (kind == '%') {
            AppendText(buffer, "%", 1);
        } else if (kind == 'd' || kind == 'i' || kind == 'u' || kind == 'o' || kind == 'x' ||
                   kind == 'X') {
            fits = (argument->kind == PLFormatArgument::kSigned ||
                    argument->kind == PLFormatArgument::kUnsigned) &&
                   strcmp(length, "L") != 0;
            if (fits) {
                conversionText[used++] = 'l';
                conversionText[used++] = 'l';
                conversionText[used++] = kind;
                unsigned long long raw = argument->kind == PLFormatArgument::kSigned
                                             ? (unsigned long long)argument->signedValue
                                             : argument->unsignedValue;
                if (kind == 'd' || kind == 'i') {
                    AppendFormatted(buffer, conversionText, NarrowSigned((long long)raw, length));
                } else {
                    AppendFormatted(buffer, conversionText, NarrowUnsigned(raw, length));
                }
            }
        } else if (kind == 'c') {
            fits = (argument->kind == PLFormatArgument::kSigned ||
                    argument->kind == PLFormatArgument::kUnsigned) &&
                   length[0] == 0;
            if (fits) {
                conversionText[used++] = 'c';
                AppendFormatted(buffer, conversionText, (int)(unsigned char)argument->signedValue);
            }
        } else if (kind == 's') {
            fits = argument->kind == PLFormatArgument::kText && length[0] == 0;
            if (fits) {
                conversionText[used++] = 's';
                AppendFormatted(buffer, conversionText,
                                argument->text != nullptr ? argument->text : "(null)");
            }
        } else if (kind == 'p') {
            fits = (argument->kind == PLFormatArgument::kPointer ||
                    argument->kind == PLFormatArgument::kText) &&
                   length[0] == 0;
            if (fits) {
                conversionText[used++] = 'p';
                AppendFormatted(buffer, conversionText, argument->pointer);
            }
        } else {
            fits = argument->kind == PLFormatArgument::kFloating &&
                   (length[0] == 0 || strcmp(length, "l") == 0);
            if (fits) {
                conversionText[used++] = kind;
                AppendFormatted(buffer, conversionText, argument->floatingValue);
            }
        }
    }
    return fits;
}

// True when every conversion of the format is one we take.
bool IsAcceptedFormat(const char *format, size_t count) {
    bool isAccepted = true;
    size_t position = 0;
    while (isAccepted && position < count) {
        if (format[position] == '%') {
            Conversion conversion = {};
            isAccepted = ParseConversion(format, count, position, &conversion);
            position = isAccepted ? conversion.end : position;
        } else {
            position++;
        }
    }
    return isAccepted;
}

}  // namespace

// ---- every object ------------------------------------------------------------------

PLTypeRef PLRetain(PLTypeRef object) {
    if (object != nullptr) {
        const PLObjectHeader *header = HeaderOf(object);
        if (header->flags & kObjectEmbedded) {
            PLRetain(((const PLStringOpaque *)object)->owner);
        } else if (!(header->flags & kObjectConstant)) {
            MutableHeaderOf(object)->retainCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return object;
}

void PLRelease(PLTypeRef object) {
    if (object != nullptr) {
        const PLObjectHeader *header = HeaderOf(object);
        if (header->flags & kObjectEmbedded) {
            PLRelease(((const PLStringOpaque *)object)->owner);
        } else if (!(header->flags & kObjectConstant)) {
            if (MutableHeaderOf(object)->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                DestroyObject(object);
            }
        }
    }
}

PLIndex PLGetRetainCount(PLTypeRef object) {
    PLIndex count = 0;
    if (object != nullptr) {
        const PLObjectHeader *header = HeaderOf(object);
        if (header->flags & kObjectEmbedded) {
            count = PLGetRetainCount(((const PLStringOpaque *)object)->owner);
        } else if (header->flags & kObjectConstant) {
            count = kConstantRetainCount;
        } else {
            count = header->retainCount.load(std::memory_order_relaxed);
        }
    }
    return count;
}

PLTypeID PLGetTypeID(PLTypeRef object) {
    return object != nullptr ? HeaderOf(object)->typeID : 0;
}

Boolean PLEqual(PLTypeRef a, PLTypeRef b) {
    bool equal = a == b;
    if (!equal && a != nullptr && b != nullptr && PLGetTypeID(a) == PLGetTypeID(b)) {
        PLTypeID typeID = PLGetTypeID(a);
        if (typeID == kTypeString || typeID == kTypeURL) {
            const PLStringOpaque *first =
                typeID == kTypeString ? (const PLStringOpaque *)a : &((const PLURLOpaque *)a)->text;
            const PLStringOpaque *second =
                typeID == kTypeString ? (const PLStringOpaque *)b : &((const PLURLOpaque *)b)->text;
            equal = first->length == second->length && first->hash == second->hash &&
                    memcmp(first->bytes, second->bytes, (size_t)first->length) == 0;
        } else if (typeID == kTypeBoolean) {
            equal = ((const PLBooleanOpaque *)a)->value == ((const PLBooleanOpaque *)b)->value;
        }
    }
    return equal ? 1 : 0;
}

namespace {

uintptr_t HashObject(PLTypeRef object) {
    uintptr_t hash = (uintptr_t)object >> 4;
    if (IsOfType(object, kTypeString)) {
        hash = ((const PLStringOpaque *)object)->hash;
    } else if (IsOfType(object, kTypeURL)) {
        hash = ((const PLURLOpaque *)object)->text.hash;
    } else if (IsOfType(object, kTypeBoolean)) {
        hash = ((const PLBooleanOpaque *)object)->value;
    }
    return hash;
}

PLTypeRef RetainCallBack(PLAllocatorRef, PLTypeRef value) {
    return PLRetain(value);
}
void ReleaseCallBack(PLAllocatorRef, PLTypeRef value) {
    PLRelease(value);
}

void DestroyArray(PLArrayOpaque *array) {
    if (array->callBacks.release != nullptr) {
        for (PLIndex index = 0; index < array->count; index++) {
            array->callBacks.release(kPLAllocatorDefault, array->values[index]);
        }
    }
    free(array->values);
    free(array);
}

void DestroyDictionary(PLDictionaryOpaque *dictionary) {
    for (PLIndex index = 0; index < dictionary->count; index++) {
        if (dictionary->keyCallBacks.release != nullptr) {
            dictionary->keyCallBacks.release(kPLAllocatorDefault, dictionary->entries[index].key);
        }
        if (dictionary->valueCallBacks.release != nullptr) {
            dictionary->valueCallBacks.release(kPLAllocatorDefault,
                                               dictionary->entries[index].value);
        }
    }
    free(dictionary);
}

void DestroyObject(PLTypeRef object) {
    switch (PLGetTypeID(object)) {
        case kTypeArray:
            DestroyArray((PLArrayOpaque *)const_cast<void *>(object));
            break;
        case kTypeDictionary:
            DestroyDictionary((PLDictionaryOpaque *)const_cast<void *>(object));
            break;
        default:
            free(const_cast<void *>(object));
            break;
    }
}

}  // namespace

// ---- the standard callbacks ----------------------------------------------------------

const PLArrayCallBacks kPLTypeArrayCallBacks = {0, RetainCallBack, ReleaseCallBack, PLEqual};
// Equality and hash belong together here: with them, a key is found by content, so a string
// created for the lookup matches a different string object with the same text.
const PLDictionaryKeyCallBacks kPLTypeDictionaryKeyCallBacks = {0, RetainCallBack, ReleaseCallBack,
                                                                PLEqual, HashObject};
const PLDictionaryValueCallBacks kPLTypeDictionaryValueCallBacks = {0, RetainCallBack,
                                                                    ReleaseCallBack, PLEqual};

// ---- strings -------------------------------------------------------------------------

PLTypeID PLStringGetTypeID(void) {
    return kTypeString;
}

PLStringRef PLStringMakeConstant(const char *literal) {
    PLStringOpaque *found = nullptr;
    ConstantTable *table = GetConstantTable();

    if (literal != nullptr && table != nullptr) {
        size_t length = strlen(literal);
        uint32_t hash = HashBytes(literal, length);
        std::lock_guard<std::mutex> guard(table->mutex);

        if (table->slotCount != 0) {
            uint32_t slot = hash & (table->slotCount - 1);
            while (table->slots[slot] != nullptr && found == nullptr) {
                PLStringOpaque *candidate = table->slots[slot];
                if (candidate->hash == hash && (size_t)candidate->length == length &&
                    memcmp(candidate->bytes, literal, length) == 0) {
                    found = candidate;
                }
                slot = (slot + 1) & (table->slotCount - 1);
            }
        }
        if (found == nullptr && ((uint64_t)table->count + 1) * 2 > table->slotCount) {
            GrowConstantTable(table);
        }
        if (found == nullptr && ((uint64_t)table->count + 1) * 2 <= table->slotCount) {
            found = AllocateString(literal, length, kObjectConstant);
            if (found != nullptr) {
                uint32_t slot = hash & (table->slotCount - 1);
                while (table->slots[slot] != nullptr) {
                    slot = (slot + 1) & (table->slotCount - 1);
                }
                table->slots[slot] = found;
                table->count++;
            }
        }
    }
    return found;
}

PLStringRef PLStringCreateWithBytes(PLAllocatorRef, const UInt8 *bytes, PLIndex count) {
    PLStringRef string = nullptr;
    if (count == 0 || (count > 0 && bytes != nullptr)) {
        string = AllocateString(count == 0 ? "" : (const char *)bytes, (size_t)count, 0);
    }
    return string;
}

PLStringRef PLStringCreateWithFormat(PLAllocatorRef, const void *, PLStringRef format, ...) {
    PLStringOpaque *string = nullptr;
    bool isValid = IsOfType(format, kTypeString);
    int needed = -1;
    va_list arguments;

    // Only the text before a zero byte is a format for the C library.
    if (isValid) {
        isValid = IsAcceptedFormat(format->bytes, strlen(format->bytes));
    }
    if (isValid) {
        va_start(arguments, format);
        needed = vsnprintf(nullptr, 0, format->bytes, arguments);
        va_end(arguments);
        isValid = needed >= 0;
    }
    if (isValid) {
        string = AllocateString(nullptr, (size_t)needed, 0);
    }
    if (string != nullptr) {
        va_start(arguments, format);
        vsnprintf(const_cast<char *>(string->bytes), (size_t)needed + 1, format->bytes, arguments);
        va_end(arguments);
        string->hash = HashBytes(string->bytes, (size_t)needed);
    }
    return string;
}

PLStringRef PLStringCreateWithFormatArguments(PLAllocatorRef, const void *, PLStringRef format,
                                              const PLFormatArgument *arguments, PLIndex count) {
    PLStringRef string = nullptr;
    TextBuffer buffer;
    bool isValid =
        IsOfType(format, kTypeString) && count >= 0 && (count == 0 || arguments != nullptr);
    PLIndex next = 0;
    size_t position = 0;

    while (isValid && !buffer.failed && position < (size_t)format->length) {
        const char *text = format->bytes;
        size_t length = (size_t)format->length;
        if (text[position] == '%') {
            Conversion conversion = {};
            isValid = ParseConversion(text, length, position, &conversion) &&
                      AppendConversion(&buffer, &conversion, arguments, count, &next);
            position = conversion.end;
        } else {
            const char *percent = (const char *)memchr(text + position, '%', length - position);
            size_t literal =
                percent != nullptr ? (size_t)(percent - (text + position)) : length - position;
            AppendText(&buffer, text + position, literal);
            position += literal;
        }
    }
    if (isValid && !buffer.failed) {
        string = AllocateString(buffer.count == 0 ? "" : buffer.bytes, buffer.count, 0);
    }
    free(buffer.bytes);
    return string;
}

PLIndex PLStringGetLength(PLStringRef string) {
    return IsOfType(string, kTypeString) ? string->length : 0;
}

const char *PLStringGetCStringPtr(PLStringRef string) {
    return IsOfType(string, kTypeString) ? string->bytes : nullptr;
}

// ---- booleans ------------------------------------------------------------------------

constinit const PLBooleanRef kPLBooleanTrue = &gBooleanTrue;
constinit const PLBooleanRef kPLBooleanFalse = &gBooleanFalse;

PLTypeID PLBooleanGetTypeID(void) {
    return kTypeBoolean;
}

Boolean PLBooleanGetValue(PLBooleanRef boolean) {
    return IsOfType(boolean, kTypeBoolean) && boolean->value != 0 ? 1 : 0;
}

// ---- arrays --------------------------------------------------------------------------

PLTypeID PLArrayGetTypeID(void) {
    return kTypeArray;
}

PLMutableArrayRef PLArrayCreateMutable(PLAllocatorRef, PLIndex capacity,
                                       const PLArrayCallBacks *callBacks) {
    PLArrayOpaque *array = nullptr;
    if (capacity >= 0) {
        array = (PLArrayOpaque *)malloc(sizeof(PLArrayOpaque));
    }
    if (array != nullptr) {
        InitialiseHeader(&array->header, kTypeArray, 0);
        array->callBacks = callBacks != nullptr ? *callBacks : PLArrayCallBacks{};
        array->count = 0;
        array->limit = capacity;
        array->capacity = 0;
        array->values = nullptr;
    }
    return array;
}

void PLArrayAppendValue(PLMutableArrayRef array, PLTypeRef value) {
    bool fits = IsOfType(array, kTypeArray);

    if (fits) {
        fits = (array->limit == 0 || array->count < array->limit) && array->count < INT32_MAX;
    }
    if (fits && array->count == array->capacity) {
        PLIndex newCapacity = array->capacity == 0              ? 8
                              : array->capacity > INT32_MAX / 2 ? INT32_MAX
                                                                : array->capacity * 2;
        PLTypeRef *grown =
            (PLTypeRef *)realloc(array->values, (size_t)newCapacity * sizeof(PLTypeRef));
        fits = grown != nullptr;
        if (fits) {
            array->values = grown;
            array->capacity = newCapacity;
        }
    }
    if (fits) {
        if (array->callBacks.retain != nullptr) {
            value = array->callBacks.retain(kPLAllocatorDefault, value);
        }
        array->values[array->count] = value;
        array->count++;
    }
}

PLIndex PLArrayGetCount(PLArrayRef array) {
    return IsOfType(array, kTypeArray) ? array->count : 0;
}

PLTypeRef PLArrayGetValueAtIndex(PLArrayRef array, PLIndex index) {
    PLTypeRef value = nullptr;
    if (IsOfType(array, kTypeArray) && index >= 0 && index < array->count) {
        value = array->values[index];
    }
    return value;
}

// ---- dictionaries --------------------------------------------------------------------

PLTypeID PLDictionaryGetTypeID(void) {
    return kTypeDictionary;
}

namespace {

uintptr_t HashKey(const PLDictionaryOpaque *dictionary, PLTypeRef key) {
    return dictionary->keyCallBacks.hash != nullptr ? dictionary->keyCallBacks.hash(key)
                                                    : (uintptr_t)key >> 4;
}

bool KeysMatch(const PLDictionaryOpaque *dictionary, PLTypeRef a, PLTypeRef b) {
    return a == b ||
           (dictionary->keyCallBacks.equal != nullptr && dictionary->keyCallBacks.equal(a, b));
}

// The slot that holds key, or the empty slot where it belongs.
uint32_t FindSlot(const PLDictionaryOpaque *dictionary, PLTypeRef key, uintptr_t hash) {
    uint32_t mask = dictionary->slotCount - 1;
    uint32_t slot = (uint32_t)hash & mask;
    bool isDone = false;
    while (!isDone) {
        uint32_t held = dictionary->slots[slot];
        if (held == 0) {
            isDone = true;
        } else {
            const DictionaryEntry *entry = &dictionary->entries[held - 1];
            isDone = entry->hash == hash && KeysMatch(dictionary, entry->key, key);
        }
        if (!isDone) {
            slot = (slot + 1) & mask;
        }
    }
    return slot;
}

}  // namespace

PLDictionaryRef PLDictionaryCreate(PLAllocatorRef, const void **keys, const void **values,
                                   PLIndex count, const PLDictionaryKeyCallBacks *keyCallBacks,
                                   const PLDictionaryValueCallBacks *valueCallBacks) {
    PLDictionaryOpaque *dictionary = nullptr;
    bool isValid = count >= 0 && (count == 0 || (keys != nullptr && values != nullptr));
    uint64_t slotCount = 0;

    for (PLIndex index = 0; isValid && index < count; index++) {
        isValid = keys[index] != nullptr && values[index] != nullptr;
    }
    if (isValid && count > 0) {
        slotCount = 4;
        while (slotCount < (uint64_t)count * 2) {
            slotCount *= 2;
        }
        isValid = slotCount <= ((uint64_t)1 << 31);
    }
    if (isValid) {
        dictionary = (PLDictionaryOpaque *)malloc(sizeof(PLDictionaryOpaque) +
                                                  (size_t)count * sizeof(DictionaryEntry) +
                                                  (size_t)slotCount * sizeof(uint32_t));
    }
    if (dictionary != nullptr) {
        InitialiseHeader(&dictionary->header, kTypeDictionary, 0);
        dictionary->keyCallBacks =
            keyCallBacks != nullptr ? *keyCallBacks : PLDictionaryKeyCallBacks{};
        dictionary->valueCallBacks =
            valueCallBacks != nullptr ? *valueCallBacks : PLDictionaryValueCallBacks{};
        dictionary->count = 0;
        dictionary->slotCount = (uint32_t)slotCount;
        dictionary->entries = (DictionaryEntry *)(dictionary + 1);
        dictionary->slots = (uint32_t *)(dictionary->entries + count);
        memset(dictionary->slots, 0, (size_t)slotCount * sizeof(uint32_t));

        // A key given twice keeps the later value.
        for (PLIndex index = 0; index < count; index++) {
            uintptr_t hash = HashKey(dictionary, keys[index]);
            uint32_t slot = FindSlot(dictionary, keys[index], hash);
            PLTypeRef value = values[index];
            if (dictionary->valueCallBacks.retain != nullptr) {
                value = dictionary->valueCallBacks.retain(kPLAllocatorDefault, value);
            }
            if (dictionary->slots[slot] != 0) {
                DictionaryEntry *entry = &dictionary->entries[dictionary->slots[slot] - 1];
                if (dictionary->valueCallBacks.release != nullptr) {
                    dictionary->valueCallBacks.release(kPLAllocatorDefault, entry->value);
                }
                entry->value = value;
            } else {
                PLTypeRef key = keys[index];
                if (dictionary->keyCallBacks.retain != nullptr) {
                    key = dictionary->keyCallBacks.retain(kPLAllocatorDefault, key);
                }
                dictionary->entries[dictionary->count] = DictionaryEntry{key, value, hash};
                dictionary->count++;
                dictionary->slots[slot] = (uint32_t)dictionary->count;
            }
        }
    }
    return dictionary;
}

PLIndex PLDictionaryGetCount(PLDictionaryRef dictionary) {
    return IsOfType(dictionary, kTypeDictionary) ? dictionary->count : 0;
}

PLTypeRef PLDictionaryGetValue(PLDictionaryRef dictionary, PLTypeRef key) {
    PLTypeRef value = nullptr;
    if (IsOfType(dictionary, kTypeDictionary) && key != nullptr && dictionary->slotCount != 0) {
        uint32_t slot = FindSlot(dictionary, key, HashKey(dictionary, key));
        if (dictionary->slots[slot] != 0) {
            value = dictionary->entries[dictionary->slots[slot] - 1].value;
        }
    }
    return value;
}

// ---- URLs ----------------------------------------------------------------------------

PLTypeID PLURLGetTypeID(void) {
    return kTypeURL;
}

PLURLRef PLURLCreateFromFSRef(PLAllocatorRef, const FSRef *ref) {
    PLURLRef url = nullptr;
    UInt8 shortPath[1024];
    UInt8 *longPath = nullptr;
    UInt8 *path = shortPath;
    Boolean isDirectory = 0;
    OSStatus err = ref != nullptr ? noErr : kStatusParamError;

    if (err == noErr) {
        err = FSRefMakePathAndKind(ref, shortPath, sizeof(shortPath), &isDirectory);
    }
    if (err == kStatusBufferTooSmall) {
        // Stored paths are shorter than PATH_MAX.
        longPath = (UInt8 *)malloc(PATH_MAX);
        err = longPath != nullptr ? FSRefMakePathAndKind(ref, longPath, PATH_MAX, &isDirectory)
                                  : kStatusOutOfMemory;
        path = longPath;
    }
    if (err == noErr) {
        url = CreateURLFromPath(path, strlen((const char *)path), isDirectory != 0);
    }
    free(longPath);
    return url;
}

PLURLRef PLURLCreateFromFileSystemRepresentation(PLAllocatorRef, const UInt8 *buffer,
                                                 PLIndex bufLen, Boolean isDirectory) {
    PLURLRef url = nullptr;
    if (buffer != nullptr && bufLen > 0) {
        url = CreateURLFromPath(buffer, (size_t)bufLen, isDirectory != 0);
    }
    return url;
}

PLURLRef PLURLCreateWithString(PLAllocatorRef, PLStringRef text) {
    PLURLRef url = nullptr;
    bool isValid = IsOfType(text, kTypeString) && (size_t)text->length > kFileSchemeLength &&
                   strncasecmp(text->bytes, kFileScheme, kFileSchemeLength) == 0;
    const char *cursor = nullptr;
    const char *end = nullptr;
    UInt8 *path = nullptr;
    size_t length = 0;

    if (isValid) {
        cursor = text->bytes + kFileSchemeLength;
        end = text->bytes + text->length;
        const char *slash = (const char *)memchr(cursor, '/', (size_t)(end - cursor));
        size_t hostLength = slash != nullptr ? (size_t)(slash - cursor) : 0;
        isValid =
            slash != nullptr &&
            (hostLength == 0 || (hostLength == 9 && strncasecmp(cursor, "localhost", 9) == 0));
        cursor = slash;
    }
    if (isValid) {
        path = (UInt8 *)malloc((size_t)(end - cursor));
        isValid = path != nullptr;
    }
    while (isValid && cursor < end) {
        unsigned char byte = (unsigned char)*cursor;
        if (byte == '%') {
            int high = end - cursor > 2 ? HexValue(cursor[1]) : -1;
            int low = end - cursor > 2 ? HexValue(cursor[2]) : -1;
            isValid = high >= 0 && low >= 0 && (high != 0 || low != 0);
            path[length++] = (UInt8)(high * 16 + low);
            cursor += 3;
        } else {
            isValid = byte > ' ' && byte != 0x7F && byte != '?' && byte != '#';
            path[length++] = byte;
            cursor++;
        }
    }
    if (isValid) {
        url = CreateURLFromPath(path, length, false);
    }
    free(path);
    return url;
}

Boolean PLURLGetFSRef(PLURLRef url, FSRef *ref) {
    bool found = IsOfType(url, kTypeURL) && ref != nullptr;
    FSRef made = {};
    if (found) {
        found = FSPathMakeRef(url->path, &made, nullptr) == noErr;
    }
    if (found) {
        *ref = made;
    }
    return found ? 1 : 0;
}

PLStringRef PLURLGetString(PLURLRef url) {
    return IsOfType(url, kTypeURL) ? &url->text : nullptr;
}

const UInt8 *PLURLGetFileSystemBytes(PLURLRef url, PLIndex *count) {
    const UInt8 *bytes = nullptr;
    if (IsOfType(url, kTypeURL)) {
        bytes = url->path;
        if (count != nullptr) {
            *count = url->pathLength;
        }
    }
    return bytes;
}

Boolean PLURLHasDirectoryPath(PLURLRef url) {
    return IsOfType(url, kTypeURL) && url->isDirectory != 0 ? 1 : 0;
}
