// Copying the login items: one get-data request to the Tolvane agent (see
// QuarvelMessaging.cpp), whose reply's list of records becomes the login-item
// list, each item made on the calling thread as its record arrives. The changes are in
// QuarvelChanges.cpp.

#include <stdint.h>
#include <string.h>

#include "QuarvelPrivate.h"

const PLStringRef kQVItemURLKey = PLSTR("URL");
const PLStringRef kQVItemHiddenKey = PLSTR("Hidden");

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
                        kQVPathBufferSize - 1, &thisPathSize);

    if ((err == noErr) && (thisPathSize < 0)) {
        err = kOVErrBadReply;
    }

    // A longer path is read again, whole, into a buffer that holds it.
    if ((err == noErr) && (thisPathSize > kQVPathBufferSize - 1)) {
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

// Makes the login-item dictionary ("URL", "Hidden") of a path (zero-terminated
// after its pathSize bytes) and a hidden flag. An item whose object is gone keeps
// its URL, made from its path. An absolute path's dictionary and URL are made in
// one allocation, after one look-up that tells whether it names a directory.
static OSStatus MakeItemDictionary(const UInt8 *path, Size pathSize, Boolean isHidden,
                                   FSKindLookup *lookup, PLDictionaryRef *itemDictPtr) {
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
        // Looking up the part before a zero byte would name another object.
        lookupErr = kStatusPathInvalid;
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

// Makes the login-item dictionary of one record of a listing: its path and its
// hidden flag; an item without a readable hidden flag is not hidden.
static OSStatus CreateItemDictionary(const OVRecord *thisItem, FSKindLookup *lookup,
                                     PLDictionaryRef *itemDictPtr) {
    OSStatus err;
    UInt8 thisPath[kQVPathBufferSize];
    UInt8 *thisHeapPath;
    const UInt8 *path;
    Size thisPathSize;
    Boolean thisItemHidden;
    DescType junkType;
    Size junkSize;

    thisHeapPath = NULL;
    path = NULL;
    thisPathSize = 0;
    thisItemHidden = false;

    err = CopyItemPath(thisItem, thisPath, &thisHeapPath, &path, &thisPathSize);

    if (err == noErr) {
        if (OVGetParamPtr(thisItem, 'hidn', typeOVBoolean, &junkType, &thisItemHidden,
                          sizeof(thisItemHidden), &junkSize) != noErr) {
            thisItemHidden = false;
        }
        err = MakeItemDictionary(path, thisPathSize, thisItemHidden != 0, lookup, itemDictPtr);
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

// Makes the login item of one record of a listing and appends it to items.
static OSStatus AppendLoginItem(PLMutableArrayRef items, const OVRecord *thisItem,
                                FSKindLookup *lookup) {
    OSStatus err;
    PLDictionaryRef thisItemDict;

    thisItemDict = NULL;

    err = CreateItemDictionary(thisItem, lookup, &thisItemDict);

    if (err == noErr) {
        err = AppendItemDictionary(items, thisItemDict);
    }

    PLQRelease(thisItemDict);

    return err;
}

OSStatus CreatePLArrayFromOVDescList(const OVDescList *descList, PLArrayRef *itemsPtr) {
    OSStatus err;
    PLMutableArrayRef result;
    int32_t itemCount;
    int32_t itemIndex;
    OVRecord thisItem;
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

            err = OVGetNthDesc(descList, itemIndex, typeOVRecord, &junkKeyword, &thisItem);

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

// What a listing's items are made into as the reply arrives.
struct ListingReceiver {
    PLMutableArrayRef items;
    FSKindLookup lookup;
};

// Makes the login item of one element of the reply's list as it arrives.
static OSStatus ReceiveLoginItem(const OVDesc *element, void *refcon) {
    OSStatus err;
    ListingReceiver *receiver;
    OVRecord thisItem;

    receiver = (ListingReceiver *)refcon;
    thisItem = kOVNull;

    err = OVCoerceDesc(element, typeOVRecord, &thisItem);

    if (err == noErr) {
        err = AppendLoginItem(receiver->items, &thisItem, &receiver->lookup);
    }

    OVDisposeDescQ(&thisItem);

    return err;
}

// The items are made as the reply's list arrives, one at a time, so that the list
// is never held whole beside them.
static OSStatus CopyLoginItems(PLArrayRef *itemsPtr) {
    static const DescType kOVAllLocal = kOVAll;
    static const DescType keyOVPropertiesLocal = kOVAllProperties;
    OSStatus err;
    OSStatus itemsErr;
    OstrelEvent reply;
    OVDescList results;
    OVDesc propertiesOfEveryLoginItem;
    OVDesc every;
    OVDesc everyLoginItem;
    OVDesc properties;
    OVDesc container;
    ListingReceiver receiver;

    QVCheck(itemsPtr != NULL);
    QVCheck(*itemsPtr == NULL);

    reply = kOVNull;
    results = kOVNull;
    propertiesOfEveryLoginItem = kOVNull;
    every = kOVNull;
    everyLoginItem = kOVNull;
    properties = kOVNull;
    container = kOVNull;
    itemsErr = noErr;
    receiver.items = NULL;

    err = OVCreateDesc(typeOVAbsoluteOrdinal, &kOVAllLocal, sizeof(kOVAllLocal), &every);

    if (err == noErr) {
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

    if (err == noErr) {
        receiver.items = PLArrayCreateMutable(kPLAllocatorDefault, 0, &kPLTypeArrayCallBacks);
        if (receiver.items == NULL) {
            err = kStatusPropertyListFailed;
        }
    }

    if (err == noErr) {
        // Nothing here changes the file system between making an item's reference
        // and making its URL, so the URL takes what the reference found.
        FSBeginFreshReferences();
        FSKindLookupBegin(&receiver.lookup);

        err = SendEventToTolvaneReceivingList(kOVCoreSuite, kOVGetData, &reply, keyOVDirectObject,
                                              ReceiveLoginItem, &receiver, &itemsErr,
                                              keyOVDirectObject, &propertiesOfEveryLoginItem, 0);

        FSKindLookupEnd(&receiver.lookup);
        FSEndFreshReferences();
    }

    // The reply holds the direct object as an empty list when it was one: its
    // items were made as they came.
    if (err == noErr) {
        err = OVGetParamDesc(&reply, keyOVDirectObject, typeOVList, &results);
    }

    if (err == noErr) {
        err = itemsErr;
    }

    if (err == noErr) {
        *itemsPtr = receiver.items;
        receiver.items = NULL;
    }

    PLQRelease(receiver.items);
    OVDisposeDescQ(&reply);
    OVDisposeDescQ(&results);
    OVDisposeDescQ(&propertiesOfEveryLoginItem);

    QVCheck((err == noErr) == (*itemsPtr != NULL));

    return err;
}

OSStatus QVCopyLoginItems(PLArrayRef *itemsPtr) {
    OSStatus err;
    int callerCancelState;

    QVDeferCancellation(&callerCancelState);
    err = CopyLoginItems(itemsPtr);
    QVRestoreCancellation(callerCancelState);

    return err;
}
