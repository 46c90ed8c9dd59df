// The login-item requests: copy the list, add an item at the end, remove one.
// Each is one event to the Tolvane agent (see QuarvelMessaging.cpp).

#include <string.h>

#include "QuarvelPrivate.h"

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

// Makes the login-item dictionary ("URL", "Hidden") of one record of a listing.
// An item whose object is gone keeps its URL, made from its path; an item without
// a readable hidden flag is not hidden.
static OSStatus CreateItemDictionary(const OVRecord *thisItem, FSKindLookup *lookup,
                                     PLDictionaryRef *itemDictPtr) {
    OSStatus err;
    UInt8 thisPath[kPathBufferSize];
    UInt8 *thisHeapPath;
    const UInt8 *path;
    Size thisPathSize;
    FSRef thisItemRef;
    PLURLRef thisItemURL;
    Boolean thisItemHidden;
    Boolean isDirectory;
    PLDictionaryRef thisItemDict;
    const void *keys[2];
    const void *values[2];
    DescType junkType;
    Size junkSize;

    thisItemURL = NULL;
    thisItemDict = NULL;
    thisHeapPath = NULL;
    path = NULL;
    thisPathSize = 0;

    err = CopyItemPath(thisItem, thisPath, &thisHeapPath, &path, &thisPathSize);

    if (err == noErr) {
        // A path with a zero byte inside names nothing: looking up the part
        // before the zero byte would name another object.
        if (strlen((const char *)path) != (size_t)thisPathSize) {
            err = kStatusPathInvalid;
        } else if (path[0] == '/') {
            // An absolute path is the URL's path as it is: one look-up tells
            // whether it names a directory, and no reference is made for it.
            isDirectory = false;
            err = FSPathGetKind(lookup, path, (size_t)thisPathSize, &isDirectory);
            if (err == noErr) {
                thisItemURL = PLURLCreateFromFileSystemRepresentation(
                    kPLAllocatorDefault, path, (PLIndex)thisPathSize, isDirectory);
            }
        } else {
            // A relative path is taken from the current directory.
            err = FSPathMakeRef(path, &thisItemRef, NULL);
            if (err == noErr) {
                thisItemURL = PLURLCreateFromFSRef(kPLAllocatorDefault, &thisItemRef);
            }
        }
        if (err != noErr) {
            // The item is listed even when its object is gone.
            err = noErr;
            thisItemURL = PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, path,
                                                                  (PLIndex)thisPathSize, false);
        }
        if (thisItemURL == NULL) {
            err = kStatusPropertyListFailed;
        }
    }

    if (err == noErr) {
        thisItemHidden = false;
        err = OVGetParamPtr(thisItem, 'hidn', typeOVBoolean, &junkType, &thisItemHidden,
                            sizeof(thisItemHidden), &junkSize);
        if (err != noErr) {
            thisItemHidden = false;
            err = noErr;
        }
    }

    if (err == noErr) {
        keys[0] = kQVItemURLKey;
        keys[1] = kQVItemHiddenKey;
        values[0] = thisItemURL;
        values[1] = (thisItemHidden != 0) ? kPLBooleanTrue : kPLBooleanFalse;
        thisItemDict =
            PLDictionaryCreate(kPLAllocatorDefault, keys, values, 2, &kPLTypeDictionaryKeyCallBacks,
                               &kPLTypeDictionaryValueCallBacks);
        if (thisItemDict == NULL) {
            err = kStatusPropertyListFailed;
        }
    }

    free(thisHeapPath);
    PLQRelease(thisItemURL);

    if (err == noErr) {
        *itemDictPtr = thisItemDict;
    }

    return err;
}

// The conversion of both calls below: releasedList, when not null, is descList, and
// each of its items is released from it once converted.
static OSStatus ConvertItemList(const OVDescList *descList, OVDescList *releasedList,
                                PLArrayRef *itemsPtr) {
    OSStatus err;
    PLMutableArrayRef result;
    int32_t itemCount;
    int32_t itemIndex;
    OVRecord thisItem;
    PLDictionaryRef thisItemDict;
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

        for (itemIndex = 1; itemIndex <= itemCount; itemIndex++) {
            thisItem = kOVNull;
            thisItemDict = NULL;

            err = OVGetNthDesc(descList, itemIndex, typeOVRecord, &junkKeyword, &thisItem);

            if (err == noErr) {
                err = CreateItemDictionary(&thisItem, &lookup, &thisItemDict);
            }

            // An append that fails leaves the array as it was: a shorter list
            // must not pass for the whole one.
            if (err == noErr) {
                PLArrayAppendValue(result, thisItemDict);
                if (PLArrayGetCount(result) != itemIndex) {
                    err = kStatusPropertyListFailed;
                }
            }

            OVDisposeDescQ(&thisItem);
            PLQRelease(thisItemDict);

            // What the item held goes back now: a decoded reply's storages are
            // freed block by block once none of them is held, so the reply
            // shrinks as the list grows instead of staying whole beside it.
            if ((err == noErr) && (releasedList != NULL)) {
                (void)OVPutDesc(releasedList, itemIndex, &kOVNull);
            }

            if (err != noErr) {
                break;
            }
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

OSStatus CreatePLArrayFromOVDescList(const OVDescList *descList, PLArrayRef *itemsPtr) {
    return ConvertItemList(descList, NULL, itemsPtr);
}

OSStatus CreatePLArrayReleasingOVDescList(OVDescList *descList, PLArrayRef *itemsPtr) {
    QVCheck(descList != NULL);

    return ConvertItemList(descList, descList, itemsPtr);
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

    QVCheck(itemsPtr != NULL);
    QVCheck(*itemsPtr == NULL);

    reply = kOVNull;
    results = kOVNull;
    propertiesOfEveryLoginItem = kOVNull;
    every = kOVNull;
    everyLoginItem = kOVNull;
    properties = kOVNull;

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

    if (err == noErr) {
        err = SendEventToTolvaneWithParameters(kOVCoreSuite, kOVGetData, &reply, keyOVDirectObject,
                                               &propertiesOfEveryLoginItem, 0);
    }

    if (err == noErr) {
        err = OVGetParamDesc(&reply, keyOVDirectObject, typeOVList, &results);
    }

    // The list is then held by results alone, which the conversion empties.
    OVDisposeDescQ(&reply);

    if (err == noErr) {
        err = CreatePLArrayReleasingOVDescList(&results, itemsPtr);
    }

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
