// Basic value types shared by every platform service.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int32_t OSStatus;  // 0 is success
typedef int16_t OSErr;     // 16-bit status of some calls; widened with its sign
typedef uint8_t Boolean;   // 0 false, anything else true
typedef uint8_t UInt8;
typedef long Size;         // byte counts of buffers and descriptor data

// A four-character code: the first character in the most significant byte, so
// the multi-character literal 'logi' is 0x6C6F6769.
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;
typedef FourCharCode DescType;
typedef FourCharCode OVKeyword;
typedef FourCharCode OVEventClass;
typedef FourCharCode OVEventID;
typedef uint32_t OptionBits;

// Two words naming a running process. Both zero means no process and starts a
// walk of the process table.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN;
    uint32_t lowLongOfPSN;
};

// An opaque reference to an existing file-system object, copied by value.
struct FSRef {
    UInt8 hidden[80];
};

enum { kProcessSerialNumberSize = 8, kFSRefSize = 80 };
