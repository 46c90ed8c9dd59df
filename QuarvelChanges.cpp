// Changing the login items: adding an item at the end, by file reference or by
// file URL, and removing the item at a position. Each is one event to the
// Tolvane agent (see QuarvelMessaging.cpp) whose reply is not kept.

#include <stdint.h>
#include <string.h>

#include "QuarvelPrivate.h"

static OSStatus AddRefAtEnd(const FSRef *item, Boolean hideIt) {
    static const DescType cLoginItemLocal = 'logi';
    static const DescType kOVEndLocal = kOVEnd;
    OSStatus err;
    OVDesc newLoginItem;
    OVRecord properties;
    OVDesc endLoc;
    OVDesc pathDesc;
    OVRecord end;
    UInt8 path[kQVPathBufferSize];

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

static OSStatus AddURLAtEnd(PLURLRef item, Boolean hideIt) {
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
        err = AddRefAtEnd(&ref, hideIt);
    }

    FSEndFreshReferences();

    return err;
}

static OSStatus Remove(PLIndex itemIndex) {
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

OSStatus QVAddRefAtEnd(const FSRef *item, Boolean hideIt) {
    OSStatus err;
    int callerCancelState;

    QVDeferCancellation(&callerCancelState);
    err = AddRefAtEnd(item, hideIt);
    QVRestoreCancellation(callerCancelState);

    return err;
}

OSStatus QVAddURLAtEnd(PLURLRef item, Boolean hideIt) {
    OSStatus err;
    int callerCancelState;

    QVDeferCancellation(&callerCancelState);
    err = AddURLAtEnd(item, hideIt);
    QVRestoreCancellation(callerCancelState);

    return err;
}

OSStatus QVRemove(PLIndex itemIndex) {
    OSStatus err;
    int callerCancelState;

    QVDeferCancellation(&callerCancelState);
    err = Remove(itemIndex);
    QVRestoreCancellation(callerCancelState);

    return err;
}
