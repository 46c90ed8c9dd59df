// Memory blocks and length-prefixed texts. See Memory.h.
#include "platform/values/Memory.h"

#include <stdlib.h>
#include <string.h>

// A block is a record {size, bytes pointer}; the handle points at the pointer.
struct HandleBlock {
    char *bytes;
    Size size;
};

Handle NewHandle(Size byteCount) {
    HandleBlock *block = nullptr;
    Handle handle = nullptr;

    if (byteCount >= 0) {
        block = (HandleBlock *)calloc(1, sizeof(HandleBlock));
    }
    if (block != nullptr) {
        block->bytes = (char *)calloc(1, byteCount > 0 ? (size_t)byteCount : 1);
        if (block->bytes == nullptr) {
            free(block);
            block = nullptr;
        }
    }
    if (block != nullptr) {
        block->size = byteCount;
        handle = &block->bytes;
    }
    return handle;
}

static HandleBlock *BlockOfHandle(Handle handle) {
    return (HandleBlock *)(void *)handle;  // bytes is the block's first field
}

Size GetHandleSize(Handle handle) {
    return handle != nullptr ? BlockOfHandle(handle)->size : 0;
}

void DisposeHandle(Handle handle) {
    if (handle != nullptr) {
        HandleBlock *block = BlockOfHandle(handle);
        free(block->bytes);
        free(block);
    }
}

void CopyCStringToPascal(const char *source, Str255 destination) {
    size_t length = source != nullptr ? strlen(source) : 0;
    if (length > 255) {
        length = 255;
    }
    destination[0] = (unsigned char)length;
    if (length > 0) {
        memcpy(destination + 1, source, length);
    }
}
