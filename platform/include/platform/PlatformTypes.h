// Basic value types shared by every platform service. Part of the installed
// interface: plain C99, also read by C++.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
typedef struct ProcessSerialNumber {
    uint32_t highLongOfPSN;
    uint32_t lowLongOfPSN;
} ProcessSerialNumber;

// An opaque reference to an existing file-system object, copied by value.
typedef struct FSRef {
    UInt8 hidden[80];
} FSRef;

enum { kProcessSerialNumberSize = 8, kFSRefSize = 80 };

#ifdef __cplusplus
}
#endif
