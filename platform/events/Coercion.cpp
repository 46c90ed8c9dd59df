// Coercion: giving a descriptor as another type.
//
// Flat values convert through one table of (from, to, conversion). Records change
// their type code only, sharing their storage. Every other pair fails with
// kOVErrCoercionFail.
#include <string.h>

#include "platform/events/EventsInternal.h"

typedef OSStatus (*FlatConversion)(const UInt8 *data, Size size, DescType toType, OVDesc *result);

static OSStatus MakeFlat(DescType type, const void *data, Size size, OVDesc *result) {
    OVDescStorage *storage = nullptr;
    OSStatus err = OVStorageCreateBytes(data, size, &storage);
    if (err == noErr) {
        result->descriptorType = type;
        result->dataHandle = storage;
    }
    return err;
}

// ---- text --------------------------------------------------------------------------

// Decodes the UTF-8 sequence at data[*position], strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF. Answers false for invalid input.
static bool NextCodePoint(const UInt8 *data, Size size, Size *position, uint32_t *codePoint) {
    Size at = *position;
    uint32_t lead = data[at];
    uint32_t value = 0;
    int length = 0;
    uint32_t minimum = 0;
    bool ok = true;

    if (lead < 0x80) {
        value = lead, length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        value = lead & 0x1F, length = 2, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        value = lead & 0x0F, length = 3, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        value = lead & 0x07, length = 4, minimum = 0x10000;
    } else {
        ok = false;
    }
    if (ok && size - at < length) {
        ok = false;
    }
    for (int index = 1; ok && index < length; index++) {
        uint32_t next = data[at + index];
        if ((next & 0xC0) != 0x80) {
            ok = false;
        } else {
            value = (value << 6) | (next & 0x3F);
        }
    }
    if (ok && length > 1 &&
        (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
        ok = false;
    }
    if (ok) {
        *position = at + length;
        *codePoint = value;
    }
    return ok;
}

static OSStatus Utf8ToUnicode(const UInt8 *data, Size size, DescType toType, OVDesc *result) {
    OSStatus err = noErr;
    Size unitCount = 0;
    OVDesc text = kOVNull;

    // First pass: validate and count the UTF-16 units; second: write them.
    for (Size position = 0; err == noErr && position < size;) {
        uint32_t codePoint = 0;
        if (!NextCodePoint(data, size, &position, &codePoint)) {
            err = kOVErrCoercionFail;
        } else {
            unitCount += codePoint >= 0x10000 ? 2 : 1;
        }
    }
    if (err == noErr) {
        err = MakeFlat(toType, nullptr, unitCount * 2, &text);
    }
    if (err == noErr) {
        UInt8 *out = OVStorageBytes(text.dataHandle);
        for (Size position = 0; position < size;) {
            uint32_t codePoint = 0;
            uint16_t units[2];
            int count = 1;
            NextCodePoint(data, size, &position, &codePoint);
            if (codePoint >= 0x10000) {
                codePoint -= 0x10000;
                units[0] = (uint16_t)(0xD800 + (codePoint >> 10));
                units[1] = (uint16_t)(0xDC00 + (codePoint & 0x3FF));
                count = 2;
            } else {
                units[0] = (uint16_t)codePoint;
            }
            memcpy(out, units, (size_t)count * 2);
            out += count * 2;
        }
        *result = text;
    }
    return err;
}

// Reads the code point at unit *position of host-order UTF-16; a surrogate must
// be part of a pair.
static bool NextUnicodeCodePoint(const UInt8 *data, Size unitCount, Size *position,
                                 uint32_t *codePoint) {
    uint16_t first = 0, second = 0;
    uint32_t value = 0;
    Size used = 1;
    bool ok = true;

    memcpy(&first, data + *position * 2, 2);
    value = first;
    if (first >= 0xDC00 && first <= 0xDFFF) {
        ok = false;
    } else if (first >= 0xD800 && first <= 0xDBFF) {
        if (*position + 1 >= unitCount) {
            ok = false;
        } else {
            memcpy(&second, data + (*position + 1) * 2, 2);
            if (second < 0xDC00 || second > 0xDFFF) {
                ok = false;
            } else {
                value = 0x10000 + (((uint32_t)first - 0xD800) << 10) + (second - 0xDC00);
                used = 2;
            }
        }
    }
    if (ok) {
        *position += used;
        *codePoint = value;
    }
    return ok;
}

static int Utf8Length(uint32_t codePoint) {
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

static OSStatus UnicodeToUtf8(const UInt8 *data, Size size, DescType toType, OVDesc *result) {
    OSStatus err = noErr;
    Size unitCount = size / 2;
    Size byteCount = 0;
    OVDesc text = kOVNull;

    if (size % 2 != 0) {
        err = kOVErrCoercionFail;
    }
    for (Size position = 0; err == noErr && position < unitCount;) {
        uint32_t codePoint = 0;
        if (!NextUnicodeCodePoint(data, unitCount, &position, &codePoint)) {
            err = kOVErrCoercionFail;
        } else {
            byteCount += Utf8Length(codePoint);
        }
    }
    if (err == noErr) {
        err = MakeFlat(toType, nullptr, byteCount, &text);
    }
    if (err == noErr) {
        UInt8 *out = OVStorageBytes(text.dataHandle);
        for (Size position = 0; position < unitCount;) {
            uint32_t codePoint = 0;
            NextUnicodeCodePoint(data, unitCount, &position, &codePoint);
            switch (Utf8Length(codePoint)) {
                case 1:
                    *out++ = (UInt8)codePoint;
                    break;
                case 2:
                    *out++ = (UInt8)(0xC0 | (codePoint >> 6));
                    *out++ = (UInt8)(0x80 | (codePoint & 0x3F));
                    break;
                case 3:
                    *out++ = (UInt8)(0xE0 | (codePoint >> 12));
                    *out++ = (UInt8)(0x80 | ((codePoint >> 6) & 0x3F));
                    *out++ = (UInt8)(0x80 | (codePoint & 0x3F));
                    break;
                default:
                    *out++ = (UInt8)(0xF0 | (codePoint >> 18));
                    *out++ = (UInt8)(0x80 | ((codePoint >> 12) & 0x3F));
                    *out++ = (UInt8)(0x80 | ((codePoint >> 6) & 0x3F));
                    *out++ = (UInt8)(0x80 | (codePoint & 0x3F));
                    break;
            }
        }
        *result = text;
    }
    return err;
}

// ---- numbers and codes ------------------------------------------------------------------
// The table's fixed sizes were checked before any conversion runs.

static OSStatus LongToShort(const UInt8 *data, Size, DescType toType, OVDesc *result) {
    OSStatus err = noErr;
    int32_t value = 0;
    memcpy(&value, data, 4);
    if (value < INT16_MIN || value > INT16_MAX) {
        err = kOVErrCoercionFail;
    }
    if (err == noErr) {
        int16_t narrow = (int16_t)value;
        err = MakeFlat(toType, &narrow, 2, result);
    }
    return err;
}

static OSStatus ShortToLong(const UInt8 *data, Size, DescType toType, OVDesc *result) {
    int16_t value = 0;
    memcpy(&value, data, 2);
    int32_t wide = value;
    return MakeFlat(toType, &wide, 4, result);
}

static OSStatus IntegerToBoolean(const UInt8 *data, Size size, DescType toType, OVDesc *result) {
    UInt8 truth = 0;
    for (Size index = 0; index < size; index++) {
        truth |= data[index];
    }
    truth = truth != 0 ? 1 : 0;
    return MakeFlat(toType, &truth, 1, result);
}

static OSStatus BooleanToInteger(const UInt8 *data, Size, DescType toType, OVDesc *result) {
    OSStatus err = noErr;
    if (toType == typeOVSInt32) {
        int32_t value = data[0] != 0 ? 1 : 0;
        err = MakeFlat(toType, &value, 4, result);
    } else {
        int16_t value = data[0] != 0 ? 1 : 0;
        err = MakeFlat(toType, &value, 2, result);
    }
    return err;
}

static OSStatus Retype(const UInt8 *data, Size size, DescType toType, OVDesc *result) {
    return MakeFlat(toType, data, size, result);
}

struct Coercion {
    DescType from;
    DescType to;
    FlatConversion convert;
};

static const Coercion kCoercions[] = {
    {typeOVUTF8Text, typeOVUnicodeText, Utf8ToUnicode},
    {typeOVUnicodeText, typeOVUTF8Text, UnicodeToUtf8},
    {typeOVSInt32, typeOVSInt16, LongToShort},
    {typeOVSInt16, typeOVSInt32, ShortToLong},
    {typeOVSInt32, typeOVBoolean, IntegerToBoolean},
    {typeOVSInt16, typeOVBoolean, IntegerToBoolean},
    {typeOVBoolean, typeOVSInt32, BooleanToInteger},
    {typeOVBoolean, typeOVSInt16, BooleanToInteger},
    {typeOVEnumerated, typeOVType, Retype},
    {typeOVEnumerated, typeOVAbsoluteOrdinal, Retype},
    {typeOVType, typeOVEnumerated, Retype},
    {typeOVType, typeOVAbsoluteOrdinal, Retype},
    {typeOVAbsoluteOrdinal, typeOVEnumerated, Retype},
    {typeOVAbsoluteOrdinal, typeOVType, Retype},
};

static OSStatus CoerceFlat(DescType typeCode, const UInt8 *data, Size size, DescType toType,
                           OVDesc *result) {
    OSStatus err = kOVErrCoercionFail;
    for (const Coercion &coercion : kCoercions) {
        if (coercion.from == typeCode && coercion.to == toType) {
            err = coercion.convert(data, size, toType, result);
            break;
        }
    }
    return err;
}

// ---- the calls -----------------------------------------------------------------------

OSStatus OVCoercePtr(DescType typeCode, const void *dataPtr, Size dataSize, DescType toType,
                     OVDesc *result) {
    OSStatus err = noErr;
    OVDesc coerced = kOVNull;

    if (result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVCheckFlatValue(typeCode, dataPtr, dataSize);
    }
    if (err == noErr) {
        if (toType == typeCode || toType == typeOVWildCard) {
            err = OVCreateDesc(typeCode, dataPtr, dataSize, &coerced);
        } else {
            err = CoerceFlat(typeCode, (const UInt8 *)dataPtr, dataSize, toType, &coerced);
        }
    }
    if (err == noErr) {
        *result = coerced;
    }
    return err;
}

OSStatus OVCoerceDesc(const OVDesc *desc, DescType toType, OVDesc *result) {
    OSStatus err = noErr;
    OVDesc coerced = kOVNull;
    OVStorageKind kind = kOVKindBytes;

    if (desc == nullptr || result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        kind = OVDescKind(desc);
        if (toType == desc->descriptorType || toType == typeOVWildCard) {
            OVShareDesc(desc, &coerced);
        } else if (kind == kOVKindBytes) {
            const OVDescStorage *storage = desc->dataHandle;
            err = CoerceFlat(desc->descriptorType,
                             storage != nullptr ? OVStorageBytes(storage) : nullptr,
                             storage != nullptr ? storage->byteCount : 0, toType, &coerced);
        } else if (kind == kOVKindRecord && toType == typeOVRecord) {
            OVShareDesc(desc, &coerced);
            coerced.descriptorType = typeOVRecord;
        } else if (kind == kOVKindRecord && toType == typeOVInsertionLocation &&
                   desc->descriptorType != typeOVObjectSpecifier &&
                   OVFindField(desc->dataHandle, keyOVObject) != nullptr &&
                   OVFindField(desc->dataHandle, keyOVPosition) != nullptr) {
            OVShareDesc(desc, &coerced);
            coerced.descriptorType = typeOVInsertionLocation;
        } else {
            err = kOVErrCoercionFail;
        }
    }
    if (err == noErr) {
        *result = coerced;
    }
    return err;
}
