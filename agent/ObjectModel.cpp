#include "ObjectModel.h"

#include <string.h>

#include <map>
#include <string>
#include <string_view>

#include "AutostartStore.h"
#include "platform/process/Process.h"
#include "ToolRequests.h"

enum : DescType {
    cLoginItem = 'logi',
    pPath = 'ppth',
    pHidden = 'hidn',
    pName = 'pnam',
    pFile = 'file',
};

// The listings made, one per desktop asked for (the variable's text), each the
// list of the items' records in its wire form, and the store's generation when
// they were made. While the store's generation is the same, each is the listing
// of its desktop: it is answered with those bytes as they are, shared with every
// reply still being sent. Any change drops them all.
struct ObjectModelCache {
    std::map<std::string, OVEncodedValueRef> listings;
    uint64_t generation = 0;
};

// What an object specifier of login items names.
struct LoginItemSelection {
    bool every;        // every login item
    int32_t position;  // else the one at this position, counted from 1
};

static OSStatus GetTypeField(const OVRecord *record, OVKeyword keyword, DescType *value) {
    DescType junkType = 0;
    Size junkSize = 0;
    DescType result = 0;
    OSStatus err =
        OVGetParamPtr(record, keyword, typeOVType, &junkType, &result, sizeof(result), &junkSize);

    if (err == noErr) {
        *value = result;
    }
    return err;
}

// The fields of an object specifier, as a record.
static OSStatus OpenSpecifier(const OVDesc *specifier, DescType *desiredClass, DescType *keyForm,
                              OVRecord *record) {
    OSStatus err = noErr;
    OVRecord result = kOVNull;
    DescType classCode = 0;
    DescType formCode = 0;

    if (specifier->descriptorType != typeOVObjectSpecifier) {
        err = kAgentErrBadObject;
    }
    if (err == noErr) {
        err = OVCoerceDesc(specifier, typeOVRecord, &result);
    }
    if (err == noErr) {
        err = GetTypeField(&result, keyOVDesiredClass, &classCode);
    }
    if (err == noErr) {
        err = GetTypeField(&result, keyOVKeyForm, &formCode);
    }
    if (err == noErr) {
        *desiredClass = classCode;
        *keyForm = formCode;
        *record = result;
        result = kOVNull;
    } else {
        err = kAgentErrBadObject;
    }
    OVDisposeDesc(&result);
    return err;
}

// Resolves a specifier of login items in the application (the null container) by
// index: every item ('abso' 'all ') or one position ('long').
static OSStatus ResolveLoginItems(const OVDesc *specifier, LoginItemSelection *selection) {
    OSStatus err = noErr;
    OVRecord record = kOVNull;
    OVDesc container = kOVNull;
    OVDesc keyData = kOVNull;
    DescType desiredClass = 0;
    DescType keyForm = 0;
    LoginItemSelection result = {false, 0};

    err = OpenSpecifier(specifier, &desiredClass, &keyForm, &record);
    if (err == noErr && (desiredClass != cLoginItem || keyForm != kOVFormIndex)) {
        err = kAgentErrBadObject;
    }
    if (err == noErr &&
        (OVGetParamDesc(&record, keyOVContainer, typeOVWildCard, &container) != noErr ||
         container.descriptorType != typeNull)) {
        err = kAgentErrBadObject;
    }
    if (err == noErr && OVGetParamDesc(&record, keyOVKeyData, typeOVWildCard, &keyData) != noErr) {
        err = kAgentErrBadObject;
    }
    if (err == noErr) {
        if (keyData.descriptorType == typeOVAbsoluteOrdinal) {
            DescType ordinal = 0;
            if (OVGetDescDataSize(&keyData) != sizeof(ordinal) ||
                OVGetDescData(&keyData, &ordinal, sizeof(ordinal)) != noErr || ordinal != kOVAll) {
                err = kAgentErrBadObject;
            }
            result.every = true;
        } else if (keyData.descriptorType == typeOVSInt32 ||
                   keyData.descriptorType == typeOVSInt16) {
            OVDesc position = kOVNull;
            if (OVCoerceDesc(&keyData, typeOVSInt32, &position) != noErr ||
                OVGetDescDataSize(&position) != sizeof(result.position) ||
                OVGetDescData(&position, &result.position, sizeof(result.position)) != noErr) {
                err = kAgentErrBadObject;
            }
            OVDisposeDesc(&position);
        } else {
            err = kAgentErrBadObject;
        }
    }
    if (err == noErr) {
        *selection = result;
    }
    OVDisposeDesc(&keyData);
    OVDisposeDesc(&container);
    OVDisposeDesc(&record);
    return err;
}

// A position from 1 as an index into the store, or kAgentErrNoSuchItem.
static OSStatus CheckPosition(const AutostartStore *store, int32_t position, size_t *index) {
    OSStatus err = noErr;

    if (position < 1 || (size_t)position > AutostartStoreCount(store)) {
        err = kAgentErrNoSuchItem;
    }
    if (err == noErr) {
        *index = (size_t)position - 1;
    }
    return err;
}

// What one record adds to a listing reply: its path and its file at the store's
// bound, its name at the store's bound, the hidden byte, and the wire form's own
// heads (the record's and one per field, well under 256 bytes). The transport's
// reply limit is made for items within kOVListingItemMaxSize.
static_assert(2 * kMaximumItemPathSize + kMaximumItemNameSize + 1 + 256 <= kOVListingItemMaxSize,
              "a listed item must stay within what the reply limit allows for one");

static OSStatus PutText(OVRecord *record, OVKeyword keyword, std::string_view text) {
    return OVPutParamPtr(record, keyword, typeOVUTF8Text, text.data(), (Size)text.size());
}

// Puts the fields of one item into record, in the order a listing shows them;
// a record that holds them already takes the new values in their places.
static OSStatus PutItemFields(std::string_view path, bool hidden, std::string_view name,
                              std::string_view file, OVRecord *record) {
    Boolean flag = hidden ? 1 : 0;
    OSStatus err = PutText(record, pPath, path);

    if (err == noErr) {
        err = OVPutParamPtr(record, pHidden, typeOVBoolean, &flag, sizeof(flag));
    }
    if (err == noErr) {
        err = PutText(record, pName, name);
    }
    if (err == noErr) {
        err = PutText(record, pFile, file);
    }
    return err;
}

// The record of one item, as a listing and a request for that item show it.
static OSStatus MakeItemRecord(const AutostartItem *item, OVRecord *record) {
    OVRecord result = kOVNull;
    OSStatus err = OVCreateList(nullptr, 0, true, &result);

    if (err == noErr) {
        err = PutItemFields(item->path, item->hidden, item->name, item->file, &result);
    }
    if (err == noErr) {
        *record = result;
        result = kOVNull;
    }
    OVDisposeDesc(&result);
    return err;
}

// The specifier of the login item at a position from 1.
static OSStatus MakeItemSpecifier(int32_t position, OVDesc *specifier) {
    OSStatus err = noErr;
    OVDesc keyData = kOVNull;
    OVDesc container = kOVNull;
    OVDesc result = kOVNull;

    err = OVCreateDesc(typeOVSInt32, &position, sizeof(position), &keyData);
    if (err == noErr) {
        err = CreateObjSpecifier(cLoginItem, &container, kOVFormIndex, &keyData, false, &result);
    }
    if (err == noErr) {
        *specifier = result;
        result = kOVNull;
    }
    OVDisposeDesc(&keyData);
    OVDisposeDesc(&result);
    return err;
}

// ---- words for the log -------------------------------------------------------------
// Made only when the model keeps a log, so that serving costs nothing more without.

void ObjectModelDescribeRequest(ObjectModel *model, const std::string &request) {
    if (model->log != nullptr) {
        model->log->request = request;
        model->log->answer.clear();
    }
}

void ObjectModelDescribeAnswer(ObjectModel *model, const std::string &answer) {
    if (model->log != nullptr) {
        model->log->answer = answer;
    }
}

// A path on one line: control characters as \xHH.
std::string ObjectModelPrintablePath(const std::string &path) {
    static const char kHex[] = "0123456789abcdef";
    std::string printable;

    for (unsigned char byte : path) {
        if (byte < 0x20 || byte == 0x7F) {
            printable.append("\\x");
            printable.push_back(kHex[byte >> 4]);
            printable.push_back(kHex[byte & 0x0F]);
        } else {
            printable.push_back((char)byte);
        }
    }
    return printable;
}

void ObjectModelRequestDesktops(const ObjectModel *model, SessionDesktops *desktops) {
    pid_t sender = OVServerRequestProcess(model->server);
    std::string value;

    if (sender > 0 &&
        ProcessGetEnvironmentValue(sender, "XDG_CURRENT_DESKTOP", &value) == noErr) {
        SessionDesktopsFromVariable(value.c_str(), desktops);
    } else {
        *desktops = AutostartStoreOwnDesktops(model->store);
    }
}

void ObjectModelTakeRequestDesktops(ObjectModel *model) {
    SessionDesktops desktops;

    ObjectModelRequestDesktops(model, &desktops);
    AutostartStoreSetDesktops(model->store, &desktops);
}

// The kept listing of the current desktops, while the store has not changed since
// it was made; else null.
static const OVEncodedValueRef *CurrentListing(const ObjectModel *model) {
    const ObjectModelCache *cache = model->cache;
    const OVEncodedValueRef *listing = nullptr;

    if (cache != nullptr && cache->generation == AutostartStoreGeneration(model->store)) {
        auto found = cache->listings.find(AutostartStoreDesktops(model->store).text);
        if (found != cache->listings.end() && found->second != nullptr) {
            listing = &found->second;
        }
    }
    return listing;
}

// Makes the listing of the store's items again and keeps it. Each item's record
// is encoded as it is filled in: only the bytes are held, and one record takes
// every item in turn.
static OSStatus MakeListing(ObjectModel *model) {
    OSStatus err = noErr;
    const AutostartStore *store = model->store;
    size_t count = AutostartStoreCount(store);
    OVEncodedListBuilder *builder = nullptr;
    OVEncodedValueRef encoded;
    OVRecord record = kOVNull;
    AutostartItemView item;
    std::string file;

    if (model->cache == nullptr) {
        model->cache = new ObjectModelCache;
    }
    if (model->cache->generation != AutostartStoreGeneration(store)) {
        model->cache->listings.clear();
        model->cache->generation = AutostartStoreGeneration(store);
    }
    std::string desktop = AutostartStoreDesktops(store).text;
    model->cache->listings.erase(desktop);  // not kept while the new one is made
    err = OVEncodedListBegin(&builder);
    if (err == noErr) {
        err = OVCreateList(nullptr, 0, true, &record);
    }
    for (size_t index = 0; err == noErr && index < count; index++) {
        AutostartStoreViewItem(store, index, &item);
        file.assign(item.directory).append(1, '/').append(item.fileName);
        err = PutItemFields(item.path, item.hidden, item.name, file, &record);
        if (err == noErr) {
            err = OVEncodedListAppend(builder, &record);
        }
    }
    OVDisposeDesc(&record);
    if (err == noErr) {
        err = OVEncodedListFinish(builder, &encoded);
    }
    OVEncodedListDispose(builder);
    if (err == noErr) {
        model->cache->listings[desktop] = std::move(encoded);
    }
    return err;
}

// Answers the listing: its kept bytes as they are, or, without a server (in
// tests), the list decoded into the reply.
static OSStatus AnswerListing(ObjectModel *model, OstrelEvent *reply) {
    OSStatus err = noErr;
    OVDescList listing = kOVNull;
    const OVEncodedValueRef *kept = CurrentListing(model);

    if (kept == nullptr) {
        err = MakeListing(model);
        kept = err == noErr ? CurrentListing(model) : nullptr;
    }
    if (err == noErr && model->server != nullptr) {
        OVServerAnswerEncoded(model->server, *kept);
    } else if (err == noErr) {
        err = OVEncodedValueCopyValue(kept->get(), &listing);
        if (err == noErr) {
            err = OVPutParamDesc(reply, keyOVDirectObject, &listing);
        }
    }
    OVDisposeDesc(&listing);
    return err;
}

void ObjectModelDispose(ObjectModel *model) {
    if (model->cache != nullptr) {
        delete model->cache;
        model->cache = nullptr;
    }
}

OSStatus HandleGetData(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    OSStatus err = noErr;
    OVDesc directObject = kOVNull;
    OVRecord record = kOVNull;
    OVDesc container = kOVNull;
    OVDesc keyData = kOVNull;
    OVDesc answer = kOVNull;
    DescType desiredClass = 0;
    DescType keyForm = 0;
    DescType property = 0;
    LoginItemSelection selection = {false, 0};

    ObjectModelDescribeRequest(model, "get data");
    ObjectModelTakeRequestDesktops(model);
    // Outside changes seen so far are part of the answer. A journal that cannot be
    // written now is rewritten with the next change; the listing is right anyway.
    // Files that cannot be read now would make it wrong: then it fails.
    if (AutostartStoreRefresh(model->store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;
    }
    if (err == noErr &&
        OVGetParamDesc(event, keyOVDirectObject, typeOVWildCard, &directObject) != noErr) {
        err = kAgentErrBadObject;
    }
    if (err == noErr) {
        err = OpenSpecifier(&directObject, &desiredClass, &keyForm, &record);
    }
    if (err == noErr &&
        (desiredClass != kOVClassProperty || keyForm != kOVFormPropertyID ||
         GetTypeField(&record, keyOVKeyData, &property) != noErr || property != kOVAllProperties)) {
        err = kAgentErrBadObject;
    }
    if (err == noErr &&
        OVGetParamDesc(&record, keyOVContainer, typeOVWildCard, &container) != noErr) {
        err = kAgentErrBadObject;
    }
    if (err == noErr) {
        err = ResolveLoginItems(&container, &selection);
    }
    if (err == noErr && model->log != nullptr) {
        ObjectModelDescribeRequest(model, selection.every
                                   ? std::string("list")
                                   : "get " + std::to_string((int64_t)selection.position - 1));
    }
    if (err == noErr && selection.every) {
        err = AnswerListing(model, reply);
    } else if (err == noErr) {
        size_t index = 0;
        err = CheckPosition(model->store, selection.position, &index);
        if (err == noErr) {
            std::optional<AutostartItem> item = AutostartStoreGetItem(model->store, index);
            err = MakeItemRecord(&*item, &answer);
        }
        if (err == noErr) {
            err = OVPutParamDesc(reply, keyOVDirectObject, &answer);
        }
        if (err == noErr && model->log != nullptr) {
            ObjectModelDescribeAnswer(model, ObjectModelPrintablePath(AutostartStoreGetItem(model->store, index)->path));
        }
    }
    if (err == noErr && selection.every && model->log != nullptr) {
        size_t count = AutostartStoreCount(model->store);
        ObjectModelDescribeAnswer(model, std::to_string(count) + (count == 1 ? " item" : " items"));
    }
    OVDisposeDesc(&answer);
    OVDisposeDesc(&keyData);
    OVDisposeDesc(&container);
    OVDisposeDesc(&record);
    OVDisposeDesc(&directObject);
    return err;
}

// The insertion location must be the end of the null object (the application).
static OSStatus CheckEndLocation(const OstrelEvent *event) {
    OSStatus err = noErr;
    OVDesc location = kOVNull;
    OVRecord fields = kOVNull;
    OVDesc object = kOVNull;
    DescType position = 0;
    DescType junkType = 0;
    Size junkSize = 0;

    if (OVGetParamDesc(event, keyOVInsertHere, typeOVWildCard, &location) != noErr ||
        OVCoerceDesc(&location, typeOVRecord, &fields) != noErr ||
        OVGetParamDesc(&fields, keyOVObject, typeOVWildCard, &object) != noErr ||
        object.descriptorType != typeNull ||
        OVGetParamPtr(&fields, keyOVPosition, typeOVEnumerated, &junkType, &position,
                      sizeof(position), &junkSize) != noErr ||
        junkSize != sizeof(position) || position != kOVEnd) {
        err = kAgentErrWrongLocation;
    }
    OVDisposeDesc(&object);
    OVDisposeDesc(&fields);
    OVDisposeDesc(&location);
    return err;
}

// The new item's path (as UTF-8 bytes) and hidden flag from 'prdt'.
static OSStatus ReadNewItemProperties(const OstrelEvent *event, std::string *path, bool *hidden) {
    OSStatus err = noErr;
    OVRecord properties = kOVNull;
    OVDesc pathText = kOVNull;
    std::string bytes;
    Boolean flag = 0;
    DescType junkType = 0;
    Size flagSize = 0;

    if (OVGetParamDesc(event, keyOVPropData, typeOVRecord, &properties) != noErr ||
        OVGetParamDesc(&properties, pPath, typeOVUTF8Text, &pathText) != noErr ||
        OVGetParamPtr(&properties, pHidden, typeOVBoolean, &junkType, &flag, sizeof(flag),
                      &flagSize) != noErr ||
        flagSize != sizeof(flag)) {
        err = kAgentErrBadProperties;
    }
    if (err == noErr) {
        bytes.resize((size_t)OVGetDescDataSize(&pathText));
        if (!bytes.empty() && OVGetDescData(&pathText, bytes.data(), (Size)bytes.size()) != noErr) {
            err = kAgentErrBadProperties;
        }
    }
    if (err == noErr) {
        *path = std::move(bytes);
        *hidden = flag != 0;
    }
    OVDisposeDesc(&pathText);
    OVDisposeDesc(&properties);
    return err;
}

OSStatus HandleCreateElement(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    OSStatus err = noErr;
    DescType elementClass = 0;
    std::string path;
    bool hidden = false;
    size_t index = 0;
    OVDesc specifier = kOVNull;

    ObjectModelDescribeRequest(model, "add");
    ObjectModelTakeRequestDesktops(model);
    if (GetTypeField(event, keyOVObjectClass, &elementClass) != noErr ||
        elementClass != cLoginItem) {
        err = kAgentErrWrongClass;
    }
    if (err == noErr) {
        err = CheckEndLocation(event);
    }
    if (err == noErr) {
        err = ReadNewItemProperties(event, &path, &hidden);
    }
    if (err == noErr && model->log != nullptr) {
        ObjectModelDescribeRequest(model, "add " + ObjectModelPrintablePath(path) + (hidden ? " hidden" : ""));
    }
    if (err == noErr) {
        err = AutostartStoreAdd(model->store, path.data(), path.size(), hidden, &index);
    }
    if (err == noErr && model->log != nullptr) {
        ObjectModelDescribeAnswer(model, "position " + std::to_string(index));
    }
    if (err == noErr) {
        err = MakeItemSpecifier((int32_t)(index + 1), &specifier);
        // The item is added whatever happens to the answer's object specifier.
        if (err == noErr) {
            OVPutParamDesc(reply, keyOVDirectObject, &specifier);
        }
        err = noErr;
    }
    OVDisposeDesc(&specifier);
    return err;
}

OSStatus HandleDelete(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;
    OSStatus err = noErr;
    OVDesc directObject = kOVNull;
    LoginItemSelection selection = {false, 0};
    size_t index = 0;

    (void)reply;
    ObjectModelDescribeRequest(model, "remove");
    ObjectModelTakeRequestDesktops(model);
    if (AutostartStoreRefresh(model->store) == kAgentErrReadFailed) {
        err = kAgentErrReadFailed;  // the position may name another item
    }
    if (err == noErr &&
        OVGetParamDesc(event, keyOVDirectObject, typeOVWildCard, &directObject) != noErr) {
        err = kAgentErrBadObject;
    }
    if (err == noErr) {
        err = ResolveLoginItems(&directObject, &selection);
    }
    if (err == noErr && model->log != nullptr) {
        ObjectModelDescribeRequest(model, selection.every
                                   ? std::string("remove every item")
                                   : "remove " + std::to_string((int64_t)selection.position - 1));
    }
    if (err == noErr && selection.every) {
        err = kAgentErrBadObject;  // one item at a time
    }
    if (err == noErr) {
        err = CheckPosition(model->store, selection.position, &index);
    }
    if (err == noErr && model->log != nullptr) {
        // Taken before the item goes.
        ObjectModelDescribeAnswer(
            model, "removed " + ObjectModelPrintablePath(AutostartStoreGetItem(model->store, index)->path));
    }
    if (err == noErr) {
        err = AutostartStoreRemove(model->store, index);
    }
    OVDisposeDesc(&directObject);
    return err;
}

OSStatus HandleQuit(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;

    (void)event;
    (void)reply;
    ObjectModelDescribeRequest(model, "quit");
    ObjectModelDescribeAnswer(model, "stopping");
    if (model->server != nullptr) {
        OVServerStop(model->server);
    }
    return noErr;
}

static void TakeInChanges(int fileDescriptor, void *refcon) {
    ObjectModel *model = (ObjectModel *)refcon;

    (void)fileDescriptor;
    AutostartStoreRefresh(model->store);
}

OSStatus ObjectModelInstall(OVServer *server, ObjectModel *model) {
    OSStatus err = noErr;

    model->server = server;
    err = OVServerInstallHandler(server, kOVCoreSuite, kOVGetData, HandleGetData, model);
    if (err == noErr) {
        err = OVServerInstallHandler(server, kOVCoreSuite, kOVCreateElement, HandleCreateElement,
                                     model);
    }
    if (err == noErr) {
        err = OVServerInstallHandler(server, kOVCoreSuite, kOVDelete, HandleDelete, model);
    }
    if (err == noErr) {
        err = OVServerInstallHandler(server, kOVCoreSuite, kOVQuitApplication, HandleQuit, model);
    }
    const OVEventID toolRequests[] = {kToolRemove, kToolDisable, kToolEnable};
    for (OVEventID id : toolRequests) {
        if (err == noErr) {
            err = OVServerInstallHandler(server, kToolRequestClass, id, HandleToolRequest, model);
        }
    }
    if (err == noErr) {
        err = OVServerInstallHandler(server, kTolvaneSuite, kTolvaneSessionEntries,
                                     HandleSessionEntries, model);
    }
    if (err == noErr) {
        err = OVServerAddWatch(server, AutostartStoreWatchDescriptor(model->store), TakeInChanges,
                               model);
    }
    return err;
}
