// The login-item requests: copy the list, add an item at the end, remove one.
// Each is one event to the Tolvane agent (see QuarvelMessaging.cpp).

#include <stdint.h>
#include <string.h>

#include <atomic>

#include "QuarvelPrivate.h"
#include "platform/Aside.h"
#include "platform/Memory.h"

const PLStringRef kQVItemURLKey = PLSTR("URL");
const PLStringRef kQVItemHiddenKey = PLSTR("Hidden");

enum {
    kPathBufferSize = 1024,  // a path of up to 1023 bytes and its zero byte
};

// ---- listing -------------------------------------------------------------------------

// Reads field 'ppth' of a login-item record as UTF-8 into pathBuffer when it fits,
// else into a buffer of its own size that *heapPath receives (the caller frees it).
// On 0, *pathPtr points to the path, zero-terminated after its *pathSize bytes.
static OSStatus CopyItemPath(const OVRecord *thisItem, UInt8 *pathBuffer, UInt8 **heapPath,
                             const UInt8 **pathPtr, Size *pathSize) {
    OSStatus err;
    DescType junkType;
    Size thisPathSize;
    Size secondSize;
    UInt8 *largePath;

    largePath = NULL;
    thisPathSize = 0;

    err = OVGetParamPtr(thisItem, 'ppth', typeOVUTF8Text, &junkType, pathBuffer,
                        kPathBufferSize - 1, &thisPathSize);

    if ((err == noErr) && (thisPathSize < 0)) {
        err = kOVErrBadReply;
    }

    // A longer path is read again, whole, into a buffer that holds it.
    if ((err == noErr) && (thisPathSize > kPathBufferSize - 1)) {
        largePath = (UInt8 *)malloc((size_t)thisPathSize + 1);
        if (largePath == NULL) {
            err = kStatusOutOfMemory;
        }
        if (err == noErr) {
            secondSize = 0;
            err = OVGetParamPtr(thisItem, 'ppth', typeOVUTF8Text, &junkType, largePath,
                                thisPathSize, &secondSize);
            if ((err == noErr) && (secondSize != thisPathSize)) {
                err = kOVErrBadReply;
            }
        }
    }

    if (err == noErr) {
        if (largePath != NULL) {
            largePath[thisPathSize] = 0;
            *pathPtr = largePath;
            *heapPath = largePath;
            largePath = NULL;
        } else {
            pathBuffer[thisPathSize] = 0;
            *pathPtr = pathBuffer;
        }
        *pathSize = thisPathSize;
    }

    free(largePath);

    return err;
}

// Whether the path of a login item is looked up as it is: an absolute path
// without a zero byte inside (looking up the part before a zero byte would name
// another object).
static Boolean IsPathLookedUpAlone(const UInt8 *path, Size pathSize) {
    return (path[0] == '/') && (strlen((const char *)path) == (size_t)pathSize);
}

// Reads the path (as CopyItemPath) and the hidden flag of a login-item record; an
// item without a readable hidden flag is not hidden.
static OSStatus CopyItemFields(const OVRecord *thisItem, UInt8 *pathBuffer, UInt8 **heapPath,
                               const UInt8 **pathPtr, Size *pathSize, Boolean *isHiddenPtr) {
    OSStatus err;
    Boolean thisItemHidden;
    DescType junkType;
    Size junkSize;

    thisItemHidden = false;

    err = CopyItemPath(thisItem, pathBuffer, heapPath, pathPtr, pathSize);

    if (err == noErr) {
        if (OVGetParamPtr(thisItem, 'hidn', typeOVBoolean, &junkType, &thisItemHidden,
                          sizeof(thisItemHidden), &junkSize) != noErr) {
            thisItemHidden = false;
        }
        *isHiddenPtr = (thisItemHidden != 0);
    }

    return err;
}

// Makes the login-item dictionary ("URL", "Hidden") of a path (zero-terminated
// after its pathSize bytes) and a hidden flag. An item whose object is gone keeps
// its URL, made from its path. An absolute path's dictionary and URL are made in
// one allocation; whether it names a directory is *knownKind when that is not
// null (the path was looked up already: only an absolute path without a zero byte
// inside is, and knownKind is read for no other), else it is looked up here.
static OSStatus MakeItemDictionary(const UInt8 *path, Size pathSize, Boolean isHidden,
                                   const Boolean *knownKind, FSKindLookup *lookup,
                                   PLDictionaryRef *itemDictPtr) {
    OSStatus err;
    OSStatus lookupErr;
    FSRef thisItemRef;
    PLURLRef thisItemURL;
    Boolean isDirectory;
    PLDictionaryRef thisItemDict;
    const void *keys[2];
    const void *values[2];

    err = noErr;
    thisItemURL = NULL;
    thisItemDict = NULL;
    keys[0] = kQVItemURLKey;
    keys[1] = kQVItemHiddenKey;
    values[0] = NULL;  // the URL
    values[1] = isHidden ? kPLBooleanTrue : kPLBooleanFalse;

    lookupErr = noErr;
    isDirectory = false;
    if (strlen((const char *)path) != (size_t)pathSize) {
        lookupErr = kStatusPathInvalid;
    } else if (path[0] == '/' && knownKind != NULL) {
        isDirectory = *knownKind;
    } else if (path[0] == '/') {
        // An absolute path is the URL's path as it is: one look-up tells
        // whether it names a directory, and no reference is made for it.
        lookupErr = FSPathGetKind(lookup, path, (size_t)pathSize, &isDirectory);
    } else {
        // A relative path is taken from the current directory.
        lookupErr = FSPathMakeRef(path, &thisItemRef, NULL);
        if (lookupErr == noErr) {
            thisItemURL = PLURLCreateFromFSRef(kPLAllocatorDefault, &thisItemRef);
            if (thisItemURL == NULL) {
                err = kStatusPropertyListFailed;
            }
        }
    }
    // The item is listed even when its object is gone: its URL is then made
    // from its path.
    if (lookupErr != noErr) {
        isDirectory = false;
    }
    if ((err == noErr) && (thisItemURL != NULL)) {
        values[0] = thisItemURL;
        thisItemDict = PLDictionaryCreate(kPLAllocatorDefault, keys, values, 2,
                                          &kPLTypeDictionaryKeyCallBacks,
                                          &kPLTypeDictionaryValueCallBacks);
    } else if (err == noErr) {
        thisItemDict = PLDictionaryCreateWithFileURL(kPLAllocatorDefault, keys, values, 2, 0, path,
                                                     (PLIndex)pathSize, isDirectory);
    }
    if ((err == noErr) && (thisItemDict == NULL)) {
        err = kStatusPropertyListFailed;
    }

    PLQRelease(thisItemURL);

    if (err == noErr) {
        *itemDictPtr = thisItemDict;
    }

    return err;
}

// Makes the login-item dictionary of one record of a listing.
static OSStatus CreateItemDictionary(const OVRecord *thisItem, FSKindLookup *lookup,
                                     PLDictionaryRef *itemDictPtr) {
    OSStatus err;
    UInt8 thisPath[kPathBufferSize];
    UInt8 *thisHeapPath;
    const UInt8 *path;
    Size thisPathSize;
    Boolean isHidden;

    thisHeapPath = NULL;
    path = NULL;
    thisPathSize = 0;
    isHidden = false;

    err = CopyItemFields(thisItem, thisPath, &thisHeapPath, &path, &thisPathSize, &isHidden);

    if (err == noErr) {
        err = MakeItemDictionary(path, thisPathSize, isHidden, NULL, lookup, itemDictPtr);
    }

    free(thisHeapPath);

    return err;
}

// Appends an item made to items. An append that fails leaves the array as it
// was: a shorter list must not pass for the whole one.
static OSStatus AppendItemDictionary(PLMutableArrayRef items, PLDictionaryRef thisItemDict) {
    OSStatus err;
    PLIndex countBefore;

    err = noErr;
    countBefore = PLArrayGetCount(items);

    PLArrayAppendValue(items, thisItemDict);
    if (PLArrayGetCount(items) != countBefore + 1) {
        err = kStatusPropertyListFailed;
    }

    return err;
}

// Appends the login item of one record of a listing to items. An append that
// fails leaves the array as it was: a shorter list must not pass for the whole
// one.
static OSStatus AppendLoginItem(PLMutableArrayRef items, const OVDesc *record,
                                FSKindLookup *lookup) {
    OSStatus err;
    OVRecord thisItem;
    PLDictionaryRef thisItemDict;

    thisItem = kOVNull;
    thisItemDict = NULL;

    err = OVCoerceDesc(record, typeOVRecord, &thisItem);

    if (err == noErr) {
        err = CreateItemDictionary(&thisItem, lookup, &thisItemDict);
    }

    if (err == noErr) {
        err = AppendItemDictionary(items, thisItemDict);
    }

    OVDisposeDescQ(&thisItem);
    PLQRelease(thisItemDict);

    return err;
}

OSStatus CreatePLArrayFromOVDescList(const OVDescList *descList, PLArrayRef *itemsPtr) {
    OSStatus err;
    PLMutableArrayRef result;
    int32_t itemCount;
    int32_t itemIndex;
    OVDesc thisItem;
    OVKeyword junkKeyword;
    FSKindLookup lookup;

    QVCheck(itemsPtr != NULL);
    QVCheck(*itemsPtr == NULL);

    err = noErr;
    itemCount = 0;

    result = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
    if (result == NULL) {
        err = kStatusPropertyListFailed;
    }

    if (err == noErr) {
        err = OVCountItems(descList, &itemCount);
    }

    if (err == noErr) {
        // Nothing here changes the file system between making an item's reference
        // and making its URL, so the URL takes what the reference found.
        FSBeginFreshReferences();
        FSKindLookupBegin(&lookup);

        for (itemIndex = 1; (err == noErr) && (itemIndex <= itemCount); itemIndex++) {
            thisItem = kOVNull;
            err = OVGetNthDesc(descList, itemIndex, typeOVWildCard, &junkKeyword, &thisItem);
            if (err == noErr) {
                err = AppendLoginItem(result, &thisItem, &lookup);
            }
            OVDisposeDescQ(&thisItem);
        }

        FSKindLookupEnd(&lookup);
        FSEndFreshReferences();
    }

    if (err != noErr) {
        PLQRelease(result);
        result = NULL;
    }

    *itemsPtr = result;
    QVCheck((err == noErr) == (*itemsPtr != NULL));

    return err;
}

// A long listing's records are taken in batches: first the paths and flags of up
// to kBatchRecords records, then the absolute paths are looked up on helper threads
// (the look-ups, one system call each that walks a path, are most of a listing's
// time) while the calling thread makes the items in order as their look-ups are
// done. A batch of fewer than kThreadedLookUps paths is looked up on the calling
// thread: starting threads costs more than they save there. Measured on a listing
// of symbolic links to one program on 15 processors, eight threads were faster than
// four, and four than one.
enum {
    kBatchRecords = 4096,
    kThreadedLookUps = 512,
    kLookUpRun = 32,  // items a share takes at a time: the items of a directory come in runs
};

typedef struct PendingItem {
    size_t pathOffset;  // in the batch's path bytes, where it is zero-terminated
    Size pathSize;
    Boolean isHidden;
    Boolean isDirectory;  // once looked up
} PendingItem;

typedef struct ListingBatch {
    PendingItem *pending;  // room for kBatchRecords, made with the first
    int32_t pendingCount;
    UInt8 *pathBytes;
    size_t pathBytesSize;
    size_t pathBytesCapacity;
} ListingBatch;

// The login items of a listing, made while its reply arrives: each record (or
// each batch of a long listing's records) is turned into its item as soon as it
// is in and then let go, so neither the reply's bytes nor its records are ever
// held whole beside the list.
typedef struct ListingReceipt {
    PLMutableArrayRef items;
    FSKindLookup lookup;
    Boolean isLookingUp;
    Boolean isBatched;
    ListingBatch batch;
} ListingReceipt;

// Takes the path and the hidden flag of one record into the batch.
static OSStatus AddToBatch(ListingBatch *batch, const OVDesc *record) {
    OSStatus err;
    OVRecord thisItem;
    UInt8 thisPath[kPathBufferSize];
    UInt8 *thisHeapPath;
    const UInt8 *path;
    Size thisPathSize;
    Boolean isHidden;
    PendingItem *pending;

    thisItem = kOVNull;
    thisHeapPath = NULL;
    path = NULL;
    thisPathSize = 0;
    isHidden = false;

    QVCheck(batch->pendingCount < kBatchRecords);

    err = OVCoerceDesc(record, typeOVRecord, &thisItem);

    if (err == noErr) {
        err = CopyItemFields(&thisItem, thisPath, &thisHeapPath, &path, &thisPathSize, &isHidden);
    }

    if ((err == noErr) && (batch->pending == NULL)) {
        batch->pending = (PendingItem *)malloc(kBatchRecords * sizeof(PendingItem));
        if (batch->pending == NULL) {
            err = kStatusOutOfMemory;
        }
    }

    if ((err == noErr) &&
        (batch->pathBytesCapacity - batch->pathBytesSize < (size_t)thisPathSize + 1)) {
        err = GrowBytes(&batch->pathBytes, &batch->pathBytesCapacity,
                        batch->pathBytesSize + (size_t)thisPathSize + 1, SIZE_MAX);
    }

    if (err == noErr) {
        pending = &batch->pending[batch->pendingCount];
        pending->pathOffset = batch->pathBytesSize;
        pending->pathSize = thisPathSize;
        pending->isHidden = isHidden;
        pending->isDirectory = false;
        memcpy(batch->pathBytes + batch->pathBytesSize, path, (size_t)thisPathSize + 1);
        batch->pathBytesSize += (size_t)thisPathSize + 1;
        batch->pendingCount++;
    }

    free(thisHeapPath);
    OVDisposeDescQ(&thisItem);

    return err;
}

// Looks the absolute paths of the batch's items first to last - 1 up, relative to
// their directories. A path that names nothing is not a directory.
static void LookUpPendingItems(ListingBatch *batch, FSKindLookup *lookup, int32_t first,
                               int32_t last) {
    int32_t index;
    PendingItem *pending;
    const UInt8 *path;
    Boolean isDirectory;

    for (index = first; index < last; index++) {
        pending = &batch->pending[index];
        path = batch->pathBytes + pending->pathOffset;
        if (IsPathLookedUpAlone(path, pending->pathSize)) {
            isDirectory = false;
            if (FSPathGetKind(lookup, path, (size_t)pending->pathSize, &isDirectory) != noErr) {
                isDirectory = false;
            }
            pending->isDirectory = isDirectory;
        }
    }
}

// Makes the items of pending items first to last - 1, looked up, and appends them
// to the receipt's in order.
static OSStatus MakePendingItems(ListingReceipt *receipt, int32_t first, int32_t last) {
    OSStatus err;
    ListingBatch *batch;
    int32_t index;
    PendingItem *pending;
    const UInt8 *path;
    PLDictionaryRef thisItemDict;

    err = noErr;
    batch = &receipt->batch;

    for (index = first; (err == noErr) && (index < last); index++) {
        pending = &batch->pending[index];
        path = batch->pathBytes + pending->pathOffset;
        thisItemDict = NULL;
        err = MakeItemDictionary(path, pending->pathSize, pending->isHidden, &pending->isDirectory,
                                 &receipt->lookup, &thisItemDict);
        if (err == noErr) {
            err = AppendItemDictionary(receipt->items, thisItemDict);
        }
        PLQRelease(thisItemDict);
    }

    return err;
}

// How many shares a batch's look-ups take: one for each processor this process
// may run on, up to kMostWideShares (the look-ups wait on the kernel's path walks,
// so eight threads still gain over four).
static size_t CountLookUpShares(void) {
    return WideShares(kMostWideShares);
}

// Looks the batch's paths up and appends its items to the receipt's in order; the
// batch is then empty. With enough paths and processors, helper threads look them
// up while the calling thread makes the items of the runs already looked up, in
// order, and looks up a run itself whenever the next one to make is not done.
static OSStatus FlushBatch(ListingReceipt *receipt) {
    OSStatus err;
    ListingBatch *batch;
    std::atomic<bool> isDone[kBatchRecords / kLookUpRun];
    size_t shares;

    err = noErr;
    batch = &receipt->batch;
    shares = (batch->pendingCount >= kThreadedLookUps) ? CountLookUpShares() : 1;
    OrderedRuns runs((size_t)batch->pendingCount, kLookUpRun, isDone);

    RunShares(shares, [receipt, batch, &runs, &err](size_t share) {
        if (share != 0) {
            FSKindLookup lookup;
            FSKindLookupBegin(&lookup);
            auto lookUp = [batch, &lookup](size_t first, size_t last) {
                LookUpPendingItems(batch, &lookup, (int32_t)first, (int32_t)last);
            };
            while (runs.WorkNext(lookUp)) {
            }
            FSKindLookupEnd(&lookup);
            return;
        }
        // A run not done is being looked up by a helper: it is done soon.
        auto lookUp = [batch, receipt](size_t first, size_t last) {
            LookUpPendingItems(batch, &receipt->lookup, (int32_t)first, (int32_t)last);
        };
        auto make = [receipt, &err](size_t first, size_t last) {
            err = MakePendingItems(receipt, (int32_t)first, (int32_t)last);
            return err == noErr;
        };
        runs.TakeInOrder(lookUp, make);
    });

    batch->pendingCount = 0;
    batch->pathBytesSize = 0;

    return err;
}

static OSStatus ReceiveLoginItem(const OVDesc *item, int32_t index, int32_t count, void *refcon) {
    OSStatus err;
    ListingReceipt *receipt;

    receipt = (ListingReceipt *)refcon;
    err = noErr;

    // A reply that comes again (the agent was busy the first time) starts afresh.
    if (index == 1) {
        PLQRelease(receipt->items);
        receipt->items = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
        if (receipt->items == NULL) {
            err = kStatusPropertyListFailed;
        }
        receipt->isBatched = (count >= kThreadedLookUps);
        receipt->batch.pendingCount = 0;
        receipt->batch.pathBytesSize = 0;
        // Nothing here changes the file system between making an item's
        // reference and making its URL, so the URL takes what the reference found.
        if (!receipt->isLookingUp) {
            FSBeginFreshReferences();
            FSKindLookupBegin(&receipt->lookup);
            receipt->isLookingUp = true;
        }
    }

    if ((err == noErr) && (receipt->items == NULL)) {
        err = kOVErrBadReply;  // items come in order from the first
    }

    if ((err == noErr) && receipt->isBatched) {
        err = AddToBatch(&receipt->batch, item);
        if ((err == noErr) &&
            ((receipt->batch.pendingCount == kBatchRecords) || (index == count))) {
            err = FlushBatch(receipt);
        }
    } else if (err == noErr) {
        err = AppendLoginItem(receipt->items, item, &receipt->lookup);
    }

    return err;
}

OSStatus QVCopyLoginItems(PLArrayRef *itemsPtr) {
    static const DescType kOVAllLocal = kOVAll;
    static const DescType keyOVPropertiesLocal = kOVAllProperties;
    OSStatus err;
    OstrelEvent reply;
    OVDescList results;
    OVDesc propertiesOfEveryLoginItem;
    OVDesc every;
    OVDesc everyLoginItem;
    OVDesc properties;
    ListingReceipt receipt;
    OVListReceiver receiver;

    QVCheck(itemsPtr != NULL);
    QVCheck(*itemsPtr == NULL);

    reply = kOVNull;
    results = kOVNull;
    propertiesOfEveryLoginItem = kOVNull;
    every = kOVNull;
    everyLoginItem = kOVNull;
    properties = kOVNull;
    receipt.items = NULL;
    receipt.isLookingUp = false;
    receipt.isBatched = false;
    memset(&receipt.batch, 0, sizeof(receipt.batch));
    receiver.keyword = keyOVDirectObject;
    receiver.receive = ReceiveLoginItem;
    receiver.refcon = &receipt;

    err = OVCreateDesc(typeOVAbsoluteOrdinal, &kOVAllLocal, sizeof(kOVAllLocal), &every);

    if (err == noErr) {
        OVDesc container = kOVNull;
        err = CreateObjSpecifier('logi', &container, kOVFormIndex, &every, false, &everyLoginItem);
    }

    if (err == noErr) {
        err = OVCreateDesc(typeOVType, &keyOVPropertiesLocal, sizeof(keyOVPropertiesLocal),
                           &properties);
    }

    if (err == noErr) {
        err = CreateObjSpecifier(kOVClassProperty, &everyLoginItem, kOVFormPropertyID, &properties,
                                 false, &propertiesOfEveryLoginItem);
    }

    OVDisposeDescQ(&every);
    OVDisposeDescQ(&everyLoginItem);
    OVDisposeDescQ(&properties);

    // The reply's list of records comes to ReceiveLoginItem one record at a time.
    if (err == noErr) {
        err = SendEventToTolvaneReceivingList(kOVCoreSuite, kOVGetData, &reply, &receiver,
                                              keyOVDirectObject, &propertiesOfEveryLoginItem, 0);
    }

    // Whatever a batch still holds belongs to the list.
    if ((err == noErr) && receipt.isBatched && (receipt.batch.pendingCount > 0)) {
        err = FlushBatch(&receipt);
    }

    if (receipt.isLookingUp) {
        FSKindLookupEnd(&receipt.lookup);
        FSEndFreshReferences();
    }
    free(receipt.batch.pending);
    free(receipt.batch.pathBytes);

    // The reply holds its list, then empty, or no list at all.
    if (err == noErr) {
        err = OVGetParamDesc(&reply, keyOVDirectObject, typeOVList, &results);
    }

    if ((err == noErr) && (receipt.items == NULL)) {
        err = CreatePLArrayFromOVDescList(&results, itemsPtr);
    } else if (err == noErr) {
        *itemsPtr = receipt.items;
        receipt.items = NULL;
    }

    PLQRelease(receipt.items);
    OVDisposeDescQ(&reply);
    OVDisposeDescQ(&results);
    OVDisposeDescQ(&propertiesOfEveryLoginItem);

    QVCheck((err == noErr) == (*itemsPtr != NULL));

    return err;
}

// ---- changes -------------------------------------------------------------------------

OSStatus QVAddRefAtEnd(const FSRef *item, Boolean hideIt) {
    static const DescType cLoginItemLocal = 'logi';
    static const DescType kOVEndLocal = kOVEnd;
    OSStatus err;
    OVDesc newLoginItem;
    OVRecord properties;
    OVDesc endLoc;
    OVDesc pathDesc;
    OVRecord end;
    UInt8 path[kPathBufferSize];

    QVCheck(item != NULL);

    newLoginItem = kOVNull;
    endLoc = kOVNull;
    properties = kOVNull;

    err = OVCreateDesc(typeOVType, &cLoginItemLocal, sizeof(cLoginItemLocal), &newLoginItem);

    if (err == noErr) {
        pathDesc = kOVNull;

        err = OVCreateList(NULL, 0, true, &properties);

        if (err == noErr) {
            err = FSRefMakePath(item, path, sizeof(path));
        }

        if (err == noErr) {
            err = OVCoercePtr(typeOVUTF8Text, path, (Size)strlen((const char *)path),
                              typeOVUnicodeText, &pathDesc);
        }

        if (err == noErr) {
            err = OVPutParamDesc(&properties, 'ppth', &pathDesc);
        }

        if (err == noErr) {
            err = OVPutParamPtr(&properties, 'hidn', typeOVBoolean, &hideIt, 1);
        }

        OVDisposeDescQ(&pathDesc);
    }

    if (err == noErr) {
        end = kOVNull;

        err = OVCreateList(NULL, 0, true, &end);

        if (err == noErr) {
            err = OVPutParamPtr(&end, keyOVObject, typeNull, NULL, 0);
        }

        if (err == noErr) {
            err = OVPutParamPtr(&end, keyOVPosition, typeOVEnumerated, &kOVEndLocal,
                                sizeof(kOVEndLocal));
        }

        if (err == noErr) {
            err = OVCoerceDesc(&end, typeOVInsertionLocation, &endLoc);
        }

        OVDisposeDescQ(&end);
    }

    if (err == noErr) {
        err = SendEventToTolvaneWithParameters(kOVCoreSuite, kOVCreateElement, NULL,
                                               keyOVObjectClass, &newLoginItem, keyOVPropData,
                                               &properties, keyOVInsertHere, &endLoc, 0);
    }

    OVDisposeDescQ(&newLoginItem);
    OVDisposeDescQ(&endLoc);
    OVDisposeDescQ(&properties);

    return err;
}

OSStatus QVAddURLAtEnd(PLURLRef item, Boolean hideIt) {
    OSStatus err;
    Boolean success;
    FSRef ref;

    QVCheck(item != NULL);

    err = noErr;

    // Nothing changes on disk between making the reference and reading its path
    // back, so the path takes what making it found.
    FSBeginFreshReferences();

    success = PLURLGetFSRef(item, &ref);
    if (!success) {
        err = kStatusFileNotFound;
    }

    if (err == noErr) {
        err = QVAddRefAtEnd(&ref, hideIt);
    }

    FSEndFreshReferences();

    return err;
}

OSStatus QVRemove(PLIndex itemIndex) {
    OSStatus err;
    OVDesc indexDesc;
    OVDesc loginItemAtIndex;
    OVDesc container;
    int32_t itemIndexPlusOne;

    QVCheck(itemIndex >= 0);

    indexDesc = kOVNull;
    loginItemAtIndex = kOVNull;
    container = kOVNull;
    err = noErr;
    itemIndexPlusOne = 0;

    // The largest index has no successor in 32 bits: refused before anything is built.
    if (itemIndex == INT32_MAX) {
        err = kStatusParamError;
    } else {
        itemIndexPlusOne = itemIndex + 1;
    }

    if (err == noErr) {
        err = OVCreateDesc(typeOVSInt32, &itemIndexPlusOne, sizeof(itemIndexPlusOne), &indexDesc);
    }

    if (err == noErr) {
        err = CreateObjSpecifier('logi', &container, kOVFormIndex, &indexDesc, false,
                                 &loginItemAtIndex);
    }

    if (err == noErr) {
        err = SendEventToTolvaneWithParameters(kOVCoreSuite, kOVDelete, NULL, keyOVDirectObject,
                                               &loginItemAtIndex, 0);
    }

    OVDisposeDescQ(&indexDesc);
    OVDisposeDescQ(&loginItemAtIndex);

    return err;
}
