// Object specifiers and events: the records and the messages that requests and
// replies are made of, built on the descriptors of Events.cpp.
#include <atomic>

#include "platform/events/EventsInternal.h"

// ---- object specifiers ---------------------------------------------------------------

OSStatus CreateObjSpecifier(DescType desiredClass, OVDesc *theContainer, DescType keyForm,
                            OVDesc *keyData, Boolean disposeInputs, OVDesc *objSpecifier) {
    OSStatus err = noErr;
    OVRecord specifier = kOVNull;

    if (keyData == nullptr || objSpecifier == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, true, &specifier);
    }
    if (err == noErr) {
        err = OVPutParamPtr(&specifier, keyOVDesiredClass, typeOVType, &desiredClass,
                            sizeof desiredClass);
    }
    if (err == noErr) {
        err = OVPutParamDesc(&specifier, keyOVContainer,
                             theContainer != nullptr ? theContainer : &kOVNull);
    }
    if (err == noErr) {
        err = OVPutParamPtr(&specifier, keyOVKeyForm, typeOVEnumerated, &keyForm, sizeof keyForm);
    }
    if (err == noErr) {
        err = OVPutParamDesc(&specifier, keyOVKeyData, keyData);
    }
    if (err == noErr) {
        specifier.descriptorType = typeOVObjectSpecifier;
        *objSpecifier = specifier;
        specifier = kOVNull;
    }
    // Inputs handed over are disposed on every path, so that nothing leaks when the
    // specifier cannot be made.
    if (disposeInputs) {
        OVDisposeDesc(theContainer);
        OVDisposeDesc(keyData);
    }
    OVDisposeDesc(&specifier);
    return err;
}

// ---- events --------------------------------------------------------------------------

static int16_t NextReturnID(void) {
    static std::atomic<uint32_t> counter{0};
    return (int16_t)(counter.fetch_add(1, std::memory_order_relaxed) % 32767u + 1u);
}

static OSStatus CreateEvent(OVEventClass theClass, OVEventID theID, const OVAddressDesc *target,
                            int16_t returnID, int32_t transactionID, OstrelEvent *result) {
    OSStatus err = noErr;
    OVDescStorage *storage = nullptr;

    err = OVStorageCreateContainer(kOVKindEvent, 0, &storage);
    if (err == noErr) {
        OVEventOf(storage)->eventClass = theClass;
        OVEventOf(storage)->eventID = theID;
        OVEventOf(storage)->returnID = returnID;
        OVEventOf(storage)->transactionID = transactionID;
        OVShareDesc(target, &OVEventOf(storage)->address);
        result->descriptorType = typeOVEvent;
        result->dataHandle = storage;
    }
    return err;
}

OSStatus OVCreateOstrelEvent(OVEventClass theClass, OVEventID theID, const OVAddressDesc *target,
                             int16_t returnID, int32_t transactionID, OstrelEvent *result) {
    OSStatus err = noErr;
    if (result == nullptr) {
        err = kStatusParamError;
    }
    if (err == noErr) {
        if (returnID == kOVAutoGenerateReturnID) {
            returnID = NextReturnID();
        }
        err = CreateEvent(theClass, theID, target != nullptr ? target : &kOVNull, returnID,
                          transactionID, result);
    }
    return err;
}

// A new descriptor holding one attribute of an event, before coercion.
static OSStatus MakeAttribute(const OstrelEvent *event, OVKeyword keyword, OVDesc *result) {
    OSStatus err = noErr;
    const OVEventFields *fields = nullptr;

    if (event == nullptr || result == nullptr) {
        err = kStatusParamError;
    } else if (OVDescKind(event) != kOVKindEvent || event->dataHandle == nullptr) {
        err = kOVErrNotAnEvent;
    }
    if (err == noErr) {
        fields = OVEventOf(event->dataHandle);
        switch (keyword) {
            case keyOVEventClassAttr:
                err = OVCreateDesc(typeOVType, &fields->eventClass, 4, result);
                break;
            case keyOVEventIDAttr:
                err = OVCreateDesc(typeOVType, &fields->eventID, 4, result);
                break;
            case keyOVAddressAttr:
                OVShareDesc(&fields->address, result);
                break;
            case keyOVReturnIDAttr:
                err = OVCreateDesc(typeOVSInt16, &fields->returnID, 2, result);
                break;
            case keyOVTransactionIDAttr:
                err = OVCreateDesc(typeOVSInt32, &fields->transactionID, 4, result);
                break;
            default:
                err = kOVErrDescNotFound;
                break;
        }
    }
    return err;
}

OSStatus OVGetAttributeDesc(const OstrelEvent *event, OVKeyword keyword, DescType desiredType,
                            OVDesc *result) {
    OVDesc attribute = kOVNull;
    OSStatus err = MakeAttribute(event, keyword, &attribute);
    if (err == noErr) {
        err = OVCoerceDesc(&attribute, desiredType, result);
    }
    OVDisposeDesc(&attribute);
    return err;
}

OSStatus OVGetAttributePtr(const OstrelEvent *event, OVKeyword keyword, DescType desiredType,
                           DescType *typeCode, void *dataPtr, Size maximumSize, Size *actualSize) {
    OVDesc value = kOVNull;
    OSStatus err = OVGetAttributeDesc(event, keyword, desiredType, &value);
    if (err == noErr) {
        err = OVCopyFlatValue(&value, typeCode, dataPtr, maximumSize, actualSize);
    }
    OVDisposeDesc(&value);
    return err;
}

OSStatus OVCreateReplyEvent(const OstrelEvent *event, OstrelEvent *reply) {
    OSStatus err = noErr;
    if (event == nullptr || reply == nullptr) {
        err = kStatusParamError;
    } else if (OVDescKind(event) != kOVKindEvent || event->dataHandle == nullptr) {
        err = kOVErrNotAnEvent;
    }
    if (err == noErr) {
        err = CreateEvent(kOVReplyEventClass, kOVReplyEventID, &kOVNull,
                          OVEventOf(event->dataHandle)->returnID,
                          OVEventOf(event->dataHandle)->transactionID, reply);
    }
    return err;
}
