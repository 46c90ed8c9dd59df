// The byte hash shared by the property lists (string and URL hashes) and the file
// references' path table. Private to the platform.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Eight bytes at a time, then a final mix so that the low bits, which pick a
// table slot, depend on every byte.
inline uint64_t HashBytes64(const void *bytes, size_t count) {
    const unsigned char *cursor = (const unsigned char *)bytes;
    uint64_t hash = 0xcbf29ce484222325ull ^ (uint64_t)count;
    size_t position = 0;
    for (; position + 8 <= count; position += 8) {
        uint64_t word = 0;
        memcpy(&word, cursor + position, 8);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 29;
    }
    if (position < count) {
        uint64_t word = 0;
        memcpy(&word, cursor + position, count - position);
        hash = (hash ^ word) * 0x9e3779b97f4a7c15ull;
    }
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}
