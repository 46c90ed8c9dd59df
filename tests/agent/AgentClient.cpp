#include "AgentClient.h"

#include <string.h>

#include "gtest/gtest.h"
#include "platform/Files.h"
#include "platform/process/Launcher.h"

// The psn is written only by the launch call, so when no application is found it keeps its former
// value.
OSStatus AgentClient::Launch() {
    FSRef application;
    OSStatus err = RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr);
    if (err == noErr) {
        RQApplicationParameters parameters = {0,       kRQLaunchDefaults, &application, nullptr,
                                              nullptr, nullptr,           nullptr};
        err = RQOpenApplication(&parameters, &psn);
    }
    return err;
}

// The first failing step sets the status and the later ones are skipped, but the clean-up runs in
// every case.
OSStatus AgentClient::Send(OVEventClass eventClass, OVEventID eventID,
                           std::vector<std::pair<OVKeyword, OVDesc>> parameters, OVDesc *reply) {
    OVDesc address = kOVNull;
    OVDesc event = kOVNull;
    OVDesc answer = kOVNull;
    OSStatus err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &address);
    if (err == noErr) {
        err = OVCreateOstrelEvent(eventClass, eventID, &address, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event);
    }
    for (auto &parameter : parameters) {
        if (err == noErr) {
            err = OVPutParamDesc(&event, parameter.first, &parameter.second);
        }
        // Outside the status check on purpose: the parameters are disposed of even when an earlier
        // step failed, so callers can build them in the call itself.
        OVDisposeDesc(&parameter.second);
    }
    if (err == noErr) {
        err = OVSendMessage(&event, &answer, kOVWaitReply, timeoutTicks);
    }
    if (err == noErr) {
        OSErr number = 0;
        DescType junkType = 0;
        Size junkSize = 0;
        // A reply without an error number counts as success. When there is one, it becomes the
        // result: removing position 2 of a one-item list is delivered without trouble, yet returns
        // kAgentErrNoSuchItem.
        if (OVGetParamPtr(&answer, keyOVErrorNumber, typeOVSInt16, &junkType, &number,
                          sizeof(number), &junkSize) == noErr) {
            err = number;
        }
    }
    if (reply != nullptr) {
        *reply = answer;
        // The caller now owns the reply and must dispose of it, also when the status is an error.
        // Clearing the local copy keeps the disposal below from freeing it.
        answer = kOVNull;
    }
    OVDisposeDesc(&answer);
    OVDisposeDesc(&event);
    OVDisposeDesc(&address);
    return err;
}

// A field that is absent or cannot be read as UTF-8 text gives an empty string, the same as a
// field that is present but empty.
static std::string TextField(const OVDesc *record, OVKeyword keyword) {
    OVDesc text = kOVNull;
    std::string result;
    if (OVGetParamDesc(record, keyword, typeOVUTF8Text, &text) == noErr) {
        result.resize((size_t)OVGetDescDataSize(&text));
        if (!result.empty()) {
            OVGetDescData(&text, result.data(), (Size)result.size());
        }
    }
    OVDisposeDesc(&text);
    return result;
}

// Asks for all properties of every item and unpacks one record per item, in the order of the
// reply.
OSStatus AgentClient::List(std::vector<ListedItem> *items) {
    OVDesc reply = kOVNull;
    OVDesc list = kOVNull;
    int32_t count = 0;
    OSStatus err =
        Send(kOVCoreSuite, kOVGetData, {{keyOVDirectObject, MakeEveryItemProperties()}}, &reply);
    if (err == noErr) {
        err = OVGetParamDesc(&reply, keyOVDirectObject, typeOVList, &list);
    }
    if (err == noErr) {
        err = OVCountItems(&list, &count);
    }
    // Cleared whatever the status, so old contents never pass for an answer. If a record fails
    // later, the items read before it stay.
    items->clear();
    // Descriptor lists count from 1, so a count of 3 reads indexes 1, 2 and 3, and a count of 0
    // reads none.
    for (int32_t index = 1; err == noErr && index <= count; index++) {
        OVDesc record = kOVNull;
        OVKeyword junkKeyword = 0;
        DescType junkType = 0;
        Size junkSize = 0;
        Boolean hidden = 0;
        err = OVGetNthDesc(&list, index, typeOVRecord, &junkKeyword, &record);
        if (err == noErr) {
            // The hidden flag is required and its absence ends the listing with an error, while a
            // missing path or file only leaves that string empty.
            err = OVGetParamPtr(&record, 'hidn', typeOVBoolean, &junkType, &hidden, 1, &junkSize);
        }
        if (err == noErr) {
            items->push_back({TextField(&record, 'ppth'), hidden != 0, TextField(&record, 'file')});
        }
        OVDisposeDesc(&record);
    }
    OVDisposeDesc(&list);
    OVDisposeDesc(&reply);
    return err;
}

OSStatus AgentClient::Add(const std::string &path, bool hidden) {
    return Send(kOVCoreSuite, kOVCreateElement,
                {{keyOVObjectClass, MakeType('logi')},
                 {keyOVPropData, MakeProperties(path, hidden)},
                 {keyOVInsertHere, MakeLocation(kOVEnd)}});
}

// The position is sent unchecked, so that tests can see the agent refuse 0 or a position past the
// end.
OSStatus AgentClient::Remove(int32_t position) {
    return Send(kOVCoreSuite, kOVDelete, {{keyOVDirectObject, MakeItemAt(position)}});
}

OVDesc MakeType(DescType code) {
    OVDesc result = kOVNull;
    EXPECT_EQ(OVCreateDesc(typeOVType, &code, sizeof(code), &result), noErr);
    return result;
}

// Builds two nested specifiers: the inner one names every 'logi' element of a null container, the
// outer one asks for all properties of that. Only the outer one is returned.
OVDesc MakeEveryItemProperties() {
    DescType all = kOVAll;
    OVDesc every = kOVNull;
    OVDesc container = kOVNull;
    OVDesc items = kOVNull;
    OVDesc properties = MakeType(kOVAllProperties);
    OVDesc result = kOVNull;
    EXPECT_EQ(OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every), noErr);
    EXPECT_EQ(CreateObjSpecifier('logi', &container, kOVFormIndex, &every, true, &items), noErr);
    EXPECT_EQ(
        CreateObjSpecifier(kOVClassProperty, &items, kOVFormPropertyID, &properties, true, &result),
        noErr);
    return result;
}

OVDesc MakeItemAt(int32_t position) {
    OVDesc index = kOVNull;
    OVDesc container = kOVNull;
    OVDesc result = kOVNull;
    EXPECT_EQ(OVCreateDesc(typeOVSInt32, &position, sizeof(position), &index), noErr);
    EXPECT_EQ(CreateObjSpecifier('logi', &container, kOVFormIndex, &index, true, &result), noErr);
    return result;
}

// Uses the keys 'ppth' and 'hidn', the same that List reads back. The path is given as UTF-8 and
// converted to pathType, so a test can choose the text type that is sent.
OVDesc MakeProperties(const std::string &path, bool hidden, DescType pathType) {
    OVDesc record = kOVNull;
    OVDesc pathDesc = kOVNull;
    Boolean flag = hidden ? 1 : 0;
    EXPECT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
    EXPECT_EQ(OVCoercePtr(typeOVUTF8Text, path.data(), (Size)path.size(), pathType, &pathDesc),
              noErr);
    EXPECT_EQ(OVPutParamDesc(&record, 'ppth', &pathDesc), noErr);
    EXPECT_EQ(OVPutParamPtr(&record, 'hidn', typeOVBoolean, &flag, 1), noErr);
    OVDisposeDesc(&pathDesc);
    return record;
}

// An insertion location is made by coercion from a record of two fields: a null object, and the
// position given, such as kOVEnd.
OVDesc MakeLocation(DescType position) {
    OVDesc fields = kOVNull;
    OVDesc result = kOVNull;
    EXPECT_EQ(OVCreateList(nullptr, 0, true, &fields), noErr);
    EXPECT_EQ(OVPutParamPtr(&fields, keyOVObject, typeNull, nullptr, 0), noErr);
    EXPECT_EQ(OVPutParamPtr(&fields, keyOVPosition, typeOVEnumerated, &position, sizeof(position)),
              noErr);
    EXPECT_EQ(OVCoerceDesc(&fields, typeOVInsertionLocation, &result), noErr);
    OVDisposeDesc(&fields);
    return result;
}
