// Fault injection for the library's own calls into the platform.
//
// The fault tests compile the library's sources once more with this header
// included first: each platform call that the library makes is renamed to a
// wrapper that forwards to the real call, or fails as the plan says. Calls that
// the platform makes internally are not affected.
#pragma once

#include <string>

#include "platform/events/Events.h"
#include "platform/files/FilesPrivate.h"
#include "platform/process/Launcher.h"
#include "platform/process/Process.h"
#include "platform/transport/Transport.h"
#include "platform/values/PropertyListPrivate.h"

struct FaultPlan {
    std::string function;  // the call to fail; empty: any faultable call
    int countdown = 0;     // the countdown-th matching call fails; 0: none
    OSStatus status = 0;   // what a failing call answers (creators answer null)
    int repeat = 1;        // how many matching calls in a row fail from there
    std::string hit;       // the call that failed, when one did
};

extern FaultPlan gFaultPlan;

// Starts a plan and clears the call counts.
void ArmFault(const std::string &function, int countdown, OSStatus status, int repeat = 1);
// How often the library called function since the last ArmFault.
int FaultCalls(const std::string &function);

OSStatus FaultyOVCreateDesc(DescType, const void *, Size, OVDesc *);
OSStatus FaultyOVCreateList(const void *, Size, Boolean, OVDescList *);
OSStatus FaultyOVPutParamDesc(OVRecord *, OVKeyword, const OVDesc *);
OSStatus FaultyOVPutParamPtr(OVRecord *, OVKeyword, DescType, const void *, Size);
OSStatus FaultyOVCoercePtr(DescType, const void *, Size, DescType, OVDesc *);
OSStatus FaultyOVCoerceDesc(const OVDesc *, DescType, OVDesc *);
OSStatus FaultyCreateObjSpecifier(DescType, OVDesc *, DescType, OVDesc *, Boolean, OVDesc *);
OSStatus FaultyOVCreateOstrelEvent(OVEventClass, OVEventID, const OVAddressDesc *, int16_t, int32_t,
                                   OstrelEvent *);
OSStatus FaultyOVSendMessage(const OstrelEvent *, OstrelEvent *, int32_t, int32_t);
OSStatus FaultyOVSendMessageReceivingList(const OstrelEvent *, OstrelEvent *, int32_t, int32_t,
                                          OVKeyword, OVWireItemReceiver, void *, OSStatus *);
OSStatus FaultyOVGetParamDesc(const OVRecord *, OVKeyword, DescType, OVDesc *);
OSStatus FaultyOVGetParamPtr(const OVRecord *, OVKeyword, DescType, DescType *, void *, Size,
                             Size *);
OSStatus FaultyOVCountItems(const OVDescList *, int32_t *);
OSStatus FaultyOVGetNthDesc(const OVDescList *, int32_t, DescType, OVKeyword *, OVDesc *);
OSStatus FaultyFSRefMakePath(const FSRef *, UInt8 *, uint32_t);
OSStatus FaultyFSPathMakeRef(const UInt8 *, FSRef *, Boolean *);
OSStatus FaultyFSPathGetKind(FSKindLookup *, const UInt8 *, size_t, Boolean *);
OSErr FaultyGetNextProcess(ProcessSerialNumber *);
OSErr FaultyGetProcessInformation(const ProcessSerialNumber *, ProcessInfoRec *);
OSStatus FaultyRQFindApplicationForInfo(OSType, PLStringRef, PLStringRef, FSRef *, PLURLRef *);
OSStatus FaultyRQOpenApplication(const RQApplicationParameters *, ProcessSerialNumber *);
PLMutableArrayRef FaultyPLArrayCreateMutable(PLAllocatorRef, PLIndex, const PLArrayCallBacks *);
// A failing append leaves the array as it was, as an append that runs out of memory does.
void FaultyPLArrayAppendValue(PLMutableArrayRef, PLTypeRef);
PLDictionaryRef FaultyPLDictionaryCreate(PLAllocatorRef, const void **, const void **, PLIndex,
                                         const PLDictionaryKeyCallBacks *,
                                         const PLDictionaryValueCallBacks *);
PLDictionaryRef FaultyPLDictionaryCreateWithFileURL(PLAllocatorRef, const void **, const void **,
                                                    PLIndex, PLIndex, const UInt8 *, PLIndex,
                                                    Boolean);
PLURLRef FaultyPLURLCreateFromFSRef(PLAllocatorRef, const FSRef *);
PLURLRef FaultyPLURLCreateFromFileSystemRepresentation(PLAllocatorRef, const UInt8 *, PLIndex,
                                                       Boolean);
Boolean FaultyPLURLGetFSRef(PLURLRef, FSRef *);

#if defined(QUARVEL_FAULT_INJECTION)
#define OVCreateDesc FaultyOVCreateDesc
#define OVCreateList FaultyOVCreateList
#define OVPutParamDesc FaultyOVPutParamDesc
#define OVPutParamPtr FaultyOVPutParamPtr
#define OVCoercePtr FaultyOVCoercePtr
#define OVCoerceDesc FaultyOVCoerceDesc
#define CreateObjSpecifier FaultyCreateObjSpecifier
#define OVCreateOstrelEvent FaultyOVCreateOstrelEvent
#define OVSendMessage FaultyOVSendMessage
#define OVSendMessageReceivingList FaultyOVSendMessageReceivingList
#define OVGetParamDesc FaultyOVGetParamDesc
#define OVGetParamPtr FaultyOVGetParamPtr
#define OVCountItems FaultyOVCountItems
#define OVGetNthDesc FaultyOVGetNthDesc
#define FSRefMakePath FaultyFSRefMakePath
#define FSPathMakeRef FaultyFSPathMakeRef
#define FSPathGetKind FaultyFSPathGetKind
#define GetNextProcess FaultyGetNextProcess
#define GetProcessInformation FaultyGetProcessInformation
#define RQFindApplicationForInfo FaultyRQFindApplicationForInfo
#define RQOpenApplication FaultyRQOpenApplication
#define PLArrayCreateMutable FaultyPLArrayCreateMutable
#define PLArrayAppendValue FaultyPLArrayAppendValue
#define PLDictionaryCreate FaultyPLDictionaryCreate
#define PLDictionaryCreateWithFileURL FaultyPLDictionaryCreateWithFileURL
#define PLURLCreateFromFSRef FaultyPLURLCreateFromFSRef
#define PLURLCreateFromFileSystemRepresentation FaultyPLURLCreateFromFileSystemRepresentation
#define PLURLGetFSRef FaultyPLURLGetFSRef
#endif
