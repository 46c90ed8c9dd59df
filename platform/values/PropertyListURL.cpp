// File URLs: made from a path (with %XX escapes for every byte that is not safe)
// or parsed from their text, and the path they name.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "platform/files/FilesPrivate.h"
#include "platform/values/PropertyListInternal.h"
#include "platform/Status.h"

namespace {

// ---- paths and their text ----------------------------------------------------------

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
    PLURLLayout layout = {};
    PLURLOpaque *url = nullptr;
    void *memory = nullptr;

    if (PLMeasureURL(path, length, isDirectory, &layout)) {
        memory = malloc(layout.size);
    }
    if (memory != nullptr) {
        url = PLPlaceURL(memory, path, length, &layout);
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

}  // namespace

bool PLMeasureURL(const UInt8 *path, size_t length, bool isDirectory, PLURLLayout *layout) {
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
        // When the text is "file://" and the path as it is, the path is the end of
        // the text: both share the bytes and the zero byte after them.
        bool sharesPath = escapedCount == 0 && !addsSlash;
        size_t bytesSize = sharesPath ? kFileSchemeLength + length + 1 : length + 1 + textLength + 1;
        *layout = PLURLLayout{isDirectory, addsSlash, sharesPath, escapedCount, textLength,
                              sizeof(PLURLOpaque) + bytesSize};
    }
    return isValid;
}

PLURLOpaque *PLPlaceURL(void *memory, const UInt8 *path, size_t length, const PLURLLayout *layout) {
    PLURLOpaque *url = (PLURLOpaque *)memory;
    bool sharesPath = layout->sharesPath;
    char *text = sharesPath ? (char *)(url + 1) : (char *)(url + 1) + length + 1;
    UInt8 *pathCopy = sharesPath ? (UInt8 *)text + kFileSchemeLength : (UInt8 *)(url + 1);
    char *cursor = text;

    PLInitialiseHeader(&url->header, kPLTypeURL, 0);
    url->isDirectory = layout->isDirectory ? 1 : 0;
    url->pathLength = (PLIndex)length;
    url->path = pathCopy;

    memcpy(cursor, kFileScheme, kFileSchemeLength);
    cursor += kFileSchemeLength;
    if (layout->escapedCount == 0) {
        memcpy(cursor, path, length);
        cursor += length;
    }
    for (size_t position = 0; layout->escapedCount != 0 && position < length; position++) {
        unsigned char byte = path[position];
        if (IsSafeURLByte(byte)) {
            *cursor++ = (char)byte;
        } else {
            *cursor++ = '%';
            *cursor++ = kHexDigits[byte >> 4];
            *cursor++ = kHexDigits[byte & 15];
        }
    }
    if (layout->addsSlash) {
        *cursor++ = '/';
    }
    *cursor = 0;
    if (!sharesPath) {
        memcpy(pathCopy, path, length);
        pathCopy[length] = 0;
    }

    PLInitialiseHeader(&url->text.header, kPLTypeString, kPLObjectEmbedded);
    url->text.length = (PLIndex)layout->textLength;
    url->text.hash = PLHashBytes(text, layout->textLength);
    url->text.bytes = text;
    url->text.owner = url;
    return url;
}

// ---- URLs ----------------------------------------------------------------------------

PLTypeID PLURLGetTypeID(void) {
    return kPLTypeURL;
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
    bool isValid = PLIsOfType(text, kPLTypeString) && (size_t)text->length > kFileSchemeLength &&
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
    bool found = PLIsOfType(url, kPLTypeURL) && ref != nullptr;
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
    return PLIsOfType(url, kPLTypeURL) ? &url->text : nullptr;
}

const UInt8 *PLURLGetFileSystemBytes(PLURLRef url, PLIndex *count) {
    const UInt8 *bytes = nullptr;
    if (PLIsOfType(url, kPLTypeURL)) {
        bytes = url->path;
        if (count != nullptr) {
            *count = url->pathLength;
        }
    }
    return bytes;
}

Boolean PLURLHasDirectoryPath(PLURLRef url) {
    return PLIsOfType(url, kPLTypeURL) && url->isDirectory != 0 ? 1 : 0;
}
