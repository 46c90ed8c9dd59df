#include "FaultInjection.h"

#include <map>
#include <mutex>

FaultPlan gFaultPlan;

namespace {

// Keyed by the platform function's own name, without the Faulty prefix; a function not called
// since the last ArmFault has no entry.
std::map<std::string, int> gCalls;
// The plan and the counts, guarded for calls made on any thread.
std::mutex gPlanLock;

// Counts the call and answers whether it is the one that fails.
bool Fails(const char *function) {
    std::lock_guard<std::mutex> hold(gPlanLock);
    gCalls[function]++;
    if (gFaultPlan.countdown <= 0 ||
        (!gFaultPlan.function.empty() && gFaultPlan.function != function)) {
        return false;
    }
    gFaultPlan.countdown--;
    if (gFaultPlan.countdown == 0) {
        gFaultPlan.hit = function;
        if (gFaultPlan.repeat > 1) {
            gFaultPlan.repeat--;
            gFaultPlan.countdown = 1;  // the next matching call fails as well
        }
        return true;
    }
    return false;
}

}  // namespace

void ArmFault(const std::string &function, int countdown, OSStatus status, int repeat) {
    std::lock_guard<std::mutex> hold(gPlanLock);
    gFaultPlan = FaultPlan{function, countdown, status, repeat, ""};
    gCalls.clear();
}

// Looks up with find because operator[] would add an entry for a function that was never called.
int FaultCalls(const std::string &function) {
    std::lock_guard<std::mutex> hold(gPlanLock);
    auto found = gCalls.find(function);
    return found == gCalls.end() ? 0 : found->second;
}

// The name is stringized as written, which is the spelling that tests pass to ArmFault. On a
// failure the real function is not run, so output parameters keep what the caller put there.
#define FORWARD(name, ...) (Fails(#name) ? gFaultPlan.status : name(__VA_ARGS__))
// For calls that return an object: null is the failure, and the plan's status does not reach the
// library.
#define FORWARD_OBJECT(name, ...) (Fails(#name) ? nullptr : name(__VA_ARGS__))

OSStatus FaultyOVCreateDesc(DescType a, const void *b, Size c, OVDesc *d) {
    return FORWARD(OVCreateDesc, a, b, c, d);
}
OSStatus FaultyOVCreateList(const void *a, Size b, Boolean c, OVDescList *d) {
    return FORWARD(OVCreateList, a, b, c, d);
}
OSStatus FaultyOVPutParamDesc(OVRecord *a, OVKeyword b, const OVDesc *c) {
    return FORWARD(OVPutParamDesc, a, b, c);
}
OSStatus FaultyOVPutParamPtr(OVRecord *a, OVKeyword b, DescType c, const void *d, Size e) {
    return FORWARD(OVPutParamPtr, a, b, c, d, e);
}
OSStatus FaultyOVCoercePtr(DescType a, const void *b, Size c, DescType d, OVDesc *e) {
    return FORWARD(OVCoercePtr, a, b, c, d, e);
}
OSStatus FaultyOVCoerceDesc(const OVDesc *a, DescType b, OVDesc *c) {
    return FORWARD(OVCoerceDesc, a, b, c);
}
OSStatus FaultyCreateObjSpecifier(DescType a, OVDesc *b, DescType c, OVDesc *d, Boolean e,
                                  OVDesc *f) {
    return FORWARD(CreateObjSpecifier, a, b, c, d, e, f);
}
OSStatus FaultyOVCreateOstrelEvent(OVEventClass a, OVEventID b, const OVAddressDesc *c, int16_t d,
                                   int32_t e, OstrelEvent *f) {
    return FORWARD(OVCreateOstrelEvent, a, b, c, d, e, f);
}
OSStatus FaultyOVSendMessage(const OstrelEvent *a, OstrelEvent *b, int32_t c, int32_t d) {
    return FORWARD(OVSendMessage, a, b, c, d);
}
OSStatus FaultyOVSendMessageReceivingList(const OstrelEvent *a, OstrelEvent *b, int32_t c,
                                          int32_t d, OVKeyword e, OVWireItemReceiver f, void *g,
                                          OSStatus *h) {
    return FORWARD(OVSendMessageReceivingList, a, b, c, d, e, f, g, h);
}
OSStatus FaultyOVGetParamDesc(const OVRecord *a, OVKeyword b, DescType c, OVDesc *d) {
    return FORWARD(OVGetParamDesc, a, b, c, d);
}
OSStatus FaultyOVGetParamPtr(const OVRecord *a, OVKeyword b, DescType c, DescType *d, void *e,
                             Size f, Size *g) {
    return FORWARD(OVGetParamPtr, a, b, c, d, e, f, g);
}
OSStatus FaultyOVCountItems(const OVDescList *a, int32_t *b) {
    return FORWARD(OVCountItems, a, b);
}
OSStatus FaultyOVGetNthDesc(const OVDescList *a, int32_t b, DescType c, OVKeyword *d, OVDesc *e) {
    return FORWARD(OVGetNthDesc, a, b, c, d, e);
}
OSStatus FaultyFSRefMakePath(const FSRef *a, UInt8 *b, uint32_t c) {
    return FORWARD(FSRefMakePath, a, b, c);
}
OSStatus FaultyFSPathMakeRef(const UInt8 *a, FSRef *b, Boolean *c) {
    return FORWARD(FSPathMakeRef, a, b, c);
}
OSStatus FaultyFSPathGetKind(FSKindLookup *a, const UInt8 *b, size_t c, Boolean *d) {
    return FORWARD(FSPathGetKind, a, b, c, d);
}
OSErr FaultyGetNextProcess(ProcessSerialNumber *a) {
    return (OSErr)FORWARD(GetNextProcess, a);
}
OSErr FaultyGetProcessInformation(const ProcessSerialNumber *a, ProcessInfoRec *b) {
    return (OSErr)FORWARD(GetProcessInformation, a, b);
}
OSStatus FaultyRQFindApplicationForInfo(OSType a, PLStringRef b, PLStringRef c, FSRef *d,
                                        PLURLRef *e) {
    return FORWARD(RQFindApplicationForInfo, a, b, c, d, e);
}
OSStatus FaultyRQOpenApplication(const RQApplicationParameters *a, ProcessSerialNumber *b) {
    return FORWARD(RQOpenApplication, a, b);
}
PLMutableArrayRef FaultyPLArrayCreateMutable(PLAllocatorRef a, PLIndex b,
                                             const PLArrayCallBacks *c) {
    return FORWARD_OBJECT(PLArrayCreateMutable, a, b, c);
}
void FaultyPLArrayAppendValue(PLMutableArrayRef a, PLTypeRef b) {
    if (!Fails("PLArrayAppendValue")) {
        PLArrayAppendValue(a, b);
    }
}
PLDictionaryRef FaultyPLDictionaryCreate(PLAllocatorRef a, const void **b, const void **c,
                                         PLIndex d, const PLDictionaryKeyCallBacks *e,
                                         const PLDictionaryValueCallBacks *f) {
    return FORWARD_OBJECT(PLDictionaryCreate, a, b, c, d, e, f);
}
PLURLRef FaultyPLURLCreateFromFSRef(PLAllocatorRef a, const FSRef *b) {
    return FORWARD_OBJECT(PLURLCreateFromFSRef, a, b);
}
PLDictionaryRef FaultyPLDictionaryCreateWithFileURL(PLAllocatorRef a, const void **b, const void **c,
                                                    PLIndex d, PLIndex e, const UInt8 *f,
                                                    PLIndex g, Boolean h) {
    return FORWARD_OBJECT(PLDictionaryCreateWithFileURL, a, b, c, d, e, f, g, h);
}
PLURLRef FaultyPLURLCreateFromFileSystemRepresentation(PLAllocatorRef a, const UInt8 *b, PLIndex c,
                                                       Boolean d) {
    return FORWARD_OBJECT(PLURLCreateFromFileSystemRepresentation, a, b, c, d);
}
Boolean FaultyPLURLGetFSRef(PLURLRef a, FSRef *b) {
    return Fails("PLURLGetFSRef") ? false : PLURLGetFSRef(a, b);
}
