// The inter-application event service: descriptors, lists, records, events and
// object specifiers, held in memory as plain values.
//
// A descriptor is a type code and an opaque storage reference. Storage is
// reference counted and copied on write, so copying a descriptor (every put and
// get copies) costs O(1); a container that is changed while shared is cloned
// first. Every descriptor that a call makes is the caller's to dispose with
// OVDisposeDesc; disposing the null descriptor is allowed.
//
// Lists count their items from 1; OVGetNthDesc and OVGetNthPtr are O(1).
#pragma once

#include "platform/PlatformTypes.h"
#include "platform/Status.h"

struct OVDescStorage;  // defined in EventsInternal.h
typedef OVDescStorage *OVDataStorage;

struct OVDesc {
    DescType descriptorType;
    OVDataStorage dataHandle;  // null for the null descriptor
};
typedef OVDesc OVDescList;
typedef OVDesc OVRecord;
typedef OVDesc OVAddressDesc;
typedef OVDesc OstrelEvent;

// ---- type codes --------------------------------------------------------------------
enum : DescType {
    typeNull = 'null',
    typeOVProcessSerialNumber = 'psn ',
    typeOVSInt32 = 'long',
    typeOVSInt16 = 'shor',
    typeOVBoolean = 'bool',
    typeOVEnumerated = 'enum',
    typeOVType = 'type',
    typeOVAbsoluteOrdinal = 'abso',
    typeOVUTF8Text = 'utf8',
    typeOVUnicodeText = 'utxt',  // UTF-16 in the platform's byte order
    typeOVFSRef = 'fsrf',
    typeOVRecord = 'reco',
    typeOVList = 'list',
    typeOVInsertionLocation = 'insl',
    typeOVObjectSpecifier = 'ospc',
    typeOVEvent = 'oevt',
    typeOVWildCard = '****',  // as asked: no coercion
};

// ---- keywords, key forms, classes and constants --------------------------------------
enum : OVKeyword {
    keyOVDirectObject = '----',
    keyOVErrorNumber = 'errn',
    keyOVErrorString = 'errs',
    keyOVObject = 'kobj',        // insertion location: the object
    keyOVPosition = 'kpos',      // insertion location: the position
    keyOVDesiredClass = 'ocls',  // object specifier fields
    keyOVContainer = 'ocon',
    keyOVKeyForm = 'okfm',
    keyOVKeyData = 'okey',
    keyOVObjectClass = 'kocl',  // create element: class of the new element
    keyOVPropData = 'prdt',     // create element: its properties
    keyOVInsertHere = 'insh',   // create element: where
    // Event attributes, readable with OVGetAttributePtr.
    keyOVEventClassAttr = 'oecl',
    keyOVEventIDAttr = 'oeid',
    keyOVAddressAttr = 'oead',
    keyOVReturnIDAttr = 'oert',
    keyOVTransactionIDAttr = 'oetr',
};
enum : DescType {
    kOVFormIndex = 'indx',
    kOVFormPropertyID = 'prop',
    kOVClassProperty = 'prop',
    kOVAll = 'all ',
    kOVEnd = 'end ',
    kOVBeginning = 'bgng',
    kOVAllProperties = 'pALL',
    kOVCoreSuite = 'core',
    kOVGetData = 'getd',
    kOVCreateElement = 'crel',
    kOVDelete = 'delo',
    kOVQuitApplication = 'quit',
};

enum : int16_t { kOVAutoGenerateReturnID = -1 };
enum : int32_t { kOVAnyTransactionID = 0 };

// Send modes. Only kOVWaitReply (3) is offered: send, then wait for the reply.
enum : int32_t { kOVWaitReply = 3 };
enum : int32_t { kOVTimeoutTicks = 300 };  // ticks of 1/60 s

extern const OVDesc kOVNull;

// ---- descriptors ---------------------------------------------------------------------
// A flat value of a type with a fixed size ('long' 4 bytes, 'shor' 2, 'bool' 1, 'enum',
// 'type' and 'abso' 4, 'psn ' 8, 'fsrf' 80, 'null' 0) takes exactly that size, 'utxt'
// whole 16-bit units: kStatusParamError otherwise. Lists, records and events are not
// made from bytes (kOVErrWrongDataType). Type 'null' with no bytes is the null
// descriptor.
OSStatus OVCreateDesc(DescType typeCode, const void *dataPtr, Size dataSize, OVDesc *result);
OSStatus OVDisposeDesc(OVDesc *desc);  // always 0; leaves *desc as the null descriptor
OSStatus OVDuplicateDesc(const OVDesc *desc, OVDesc *result);
Size OVGetDescDataSize(const OVDesc *desc);  // flat bytes of a plain value, else 0
OSStatus OVGetDescData(const OVDesc *desc, void *dataPtr, Size maximumSize);

// ---- coercion ------------------------------------------------------------------------
// Offered: any type to itself; 'utf8' <-> 'utxt'; 'long' <-> 'shor' (range-checked);
// 'long' and 'shor' (nonzero is true)
// to 'bool'; 'bool' to 'long' and 'shor'; a record to 'reco' and to 'insl' (when it
// holds 'kobj' and 'kpos'); 'insl' and 'ospc' to 'reco'; 'enum', 'type' and 'abso'
// among themselves. Anything else fails with kOVErrCoercionFail.
OSStatus OVCoercePtr(DescType typeCode, const void *dataPtr, Size dataSize, DescType toType,
                     OVDesc *result);
OSStatus OVCoerceDesc(const OVDesc *desc, DescType toType, OVDesc *result);

// ---- lists and records -------------------------------------------------------------
// factoringPtr must be null and factoredSize 0. isRecord makes an empty record.
OSStatus OVCreateList(const void *factoringPtr, Size factoredSize, Boolean isRecord,
                      OVDescList *result);
OSStatus OVCountItems(const OVDescList *list, int32_t *count);
// index from 1; index 0 or past the end appends for put, fails for get.
OSStatus OVPutDesc(OVDescList *list, int32_t index, const OVDesc *desc);
OSStatus OVPutPtr(OVDescList *list, int32_t index, DescType typeCode, const void *dataPtr,
                  Size dataSize);
OSStatus OVGetNthDesc(const OVDescList *list, int32_t index, DescType desiredType,
                      OVKeyword *theKeyword, OVDesc *result);
OSStatus OVGetNthPtr(const OVDescList *list, int32_t index, DescType desiredType,
                     OVKeyword *theKeyword, DescType *typeCode, void *dataPtr, Size maximumSize,
                     Size *actualSize);
OSStatus OVDeleteItem(OVDescList *list, int32_t index);

// Records and events: fields by keyword. A put replaces a field of the same keyword
// in place, else appends; fields keep the order of their first put.
OSStatus OVPutParamDesc(OVRecord *record, OVKeyword keyword, const OVDesc *desc);
OSStatus OVPutParamPtr(OVRecord *record, OVKeyword keyword, DescType typeCode, const void *dataPtr,
                       Size dataSize);
// kOVErrDescNotFound when the keyword is absent. At most maximumSize bytes are
// copied; *actualSize is the full size of the coerced value.
OSStatus OVGetParamPtr(const OVRecord *record, OVKeyword keyword, DescType desiredType,
                       DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);
OSStatus OVGetParamDesc(const OVRecord *record, OVKeyword keyword, DescType desiredType,
                        OVDesc *result);
OSStatus OVDeleteParam(OVRecord *record, OVKeyword keyword);

// ---- object specifiers ---------------------------------------------------------------
// A record of type 'ospc' with the fields 'ocls', 'ocon', 'okfm' and 'okey'; a null
// theContainer stands for the null descriptor. The inputs stay the caller's unless
// disposeInputs is true: then they are disposed whether or not the specifier is made.
OSStatus CreateObjSpecifier(DescType desiredClass, OVDesc *theContainer, DescType keyForm,
                            OVDesc *keyData, Boolean disposeInputs, OVDesc *objSpecifier);

// ---- events --------------------------------------------------------------------------
// An event: class, ID, target address, return ID, transaction ID and parameters.
// A return ID of -1 asks the service for a fresh one.
OSStatus OVCreateOstrelEvent(OVEventClass theClass, OVEventID theID, const OVAddressDesc *target,
                             int16_t returnID, int32_t transactionID, OstrelEvent *result);
// Attributes: keyOVEventClassAttr and keyOVEventIDAttr ('type'), keyOVAddressAttr (the target
// as given), keyOVReturnIDAttr ('shor'), keyOVTransactionIDAttr ('long').
OSStatus OVGetAttributePtr(const OstrelEvent *event, OVKeyword keyword, DescType desiredType,
                           DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize);
OSStatus OVGetAttributeDesc(const OstrelEvent *event, OVKeyword keyword, DescType desiredType,
                            OVDesc *result);

// A reply event for an event, with the same return and transaction ID: the serving
// side fills its parameters. Its class and ID are kOVReplyEventClass and
// kOVReplyEventID, and it is addressed to no one (the null descriptor).
enum : DescType {
    kOVReplyEventClass = 'ovrp',
    kOVReplyEventID = 'rply',
};
OSStatus OVCreateReplyEvent(const OstrelEvent *event, OstrelEvent *reply);

// Sends event to the process its address names and waits up to timeoutInTicks for
// the reply. sendMode must be kOVWaitReply. On 0, *reply holds a reply event (never
// the null descriptor); on failure it stays the null descriptor. A server that is
// full turns the request away before reading it: that answer, which the transport
// itself carries, is kOVErrServerBusy, and the request was not begun. A reply whose
// error number happens to be that value is an ordinary reply. Defined with the
// transport (TransportSend.cpp).
OSStatus OVSendMessage(const OstrelEvent *event, OstrelEvent *reply, int32_t sendMode,
                       int32_t timeoutInTicks);

// ---- the wire form -------------------------------------------------------------------
// One encoder and one decoder for any descriptor, events and replies included.
// Decoding treats every byte as hostile: lengths are checked against what remains,
// nesting is limited to kOVWireMaxDepth and the whole to kOVWireMaxSize.
enum : uint32_t {
    kOVWireMaxSize = 64u * 1024u * 1024u,
    kOVWireMaxDepth = 32,
};
// Appends the encoding of desc to a buffer that the call grows with realloc; *buffer
// may be null with *size 0 and *capacity 0. The caller frees *buffer with free.
OSStatus OVWireEncode(const OVDesc *desc, UInt8 **buffer, size_t *size, size_t *capacity);
// Decodes exactly size bytes into a new descriptor.
OSStatus OVWireDecode(const UInt8 *bytes, size_t size, OVDesc *result);
// Given each item of a list that is decoded item by item, in turn; the item is
// disposed of after the call (the receiver retains or copies what it keeps).
typedef OSStatus (*OVWireItemReceiver)(const OVDesc *item, void *refcon);
