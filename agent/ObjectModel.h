// The agent's answers: the object specifiers of login items and the three
// requests on them, resolved against the autostart store.
//
// get data ('core','getd') of the properties ('pALL') of every login item ('logi'
// by index 'all ') answers a list of records in the store's order; of one login
// item (by a 'long' index from 1) one record. Each record holds 'ppth' (the path,
// 'utf8'), 'hidn' ('bool'), 'pnam' (the name, 'utf8') and 'file' (the entry file,
// 'utf8').
// create element ('core','crel') of class 'logi' with 'prdt' ('ppth' text, 'hidn'
// boolean) at the end of the null object appends an item and answers its object
// specifier. delete ('core','delo') of one login item by index removes it.
// quit ('core','quit') stops the server. The tool's own requests are in
// ToolRequests.h (HandleToolRequest). Failures answer a kAgentErr* number.
// Every request is answered for the desktops of its sender (XDG_CURRENT_DESKTOP
// in the environment it was started with; the agent's own when that cannot be
// read).
//
// The session's entries ('tolv','sess') answers every effective entry of the
// sender's session, login item or not, as a list of records in file-name order:
// 'file' (the file name), 'fdir' (its directory), 'ppth' (what it opens), 'pnam'
// (its Name), 'stat' (a type: kEntryStateItem...) and 'why ' (the reason, in
// words; empty for a login item).
#pragma once

#include <stddef.h>

#include <string>

#include "platform/events/Events.h"
#include "platform/transport/Transport.h"

struct AutostartStore;
struct SessionDesktops;

enum : OVEventClass { kTolvaneSuite = 'tolv' };
enum : OVEventID { kTolvaneSessionEntries = 'sess' };
enum : DescType {
    keyEntryDirectory = 'fdir',
    keyEntryState = 'stat',
    keyEntryReason = 'why ',
    kEntryStateItem = 'item',        // a login item
    kEntryStateOff = 'off ',         // switched off (Hidden, X-GNOME-Autostart-enabled=false)
    kEntryStateNotHere = 'nfor',     // not for this desktop (OnlyShowIn, NotShowIn)
    kEntryStateNoProgram = 'nprg',   // its TryExec program is missing
    kEntryStateDesktop = 'desk',     // part of the desktop, started by it
    kEntryStateUnreadable = 'unrd',  // not an application entry this session can read
};

struct ObjectModelCache;

// A request and its answer in words, for the agent's foreground log: "list" and
// "12 items", "add /home/me/notes.txt hidden" and "position 5", "remove 2" and
// "removed /usr/bin/xterm". Positions count from 0, as the library's callers count.
// Filled by the handlers only when the model's log is set.
struct ObjectModelLog {
    std::string request;  // empty when no handler took the event
    std::string answer;   // on success
};

struct ObjectModel {
    AutostartStore *store;
    OVServer *server;         // for quit; may be null in tests
    ObjectModelCache *cache;  // null at first; the last listing made, kept
    ObjectModelLog *log;      // null: no words are made
};

// Installs the four handlers, with model as their refcon, and a watch that takes
// in autostart changes as they happen.
OSStatus ObjectModelInstall(OVServer *server, ObjectModel *model);
// Frees what the handlers keep in the model (not the store). Accepts a model
// whose cache is null.
void ObjectModelDispose(ObjectModel *model);

// The handlers, refcon an ObjectModel.
OSStatus HandleGetData(const OstrelEvent *event, OstrelEvent *reply, void *refcon);
OSStatus HandleCreateElement(const OstrelEvent *event, OstrelEvent *reply, void *refcon);
OSStatus HandleDelete(const OstrelEvent *event, OstrelEvent *reply, void *refcon);
OSStatus HandleQuit(const OstrelEvent *event, OstrelEvent *reply, void *refcon);
OSStatus HandleSessionEntries(const OstrelEvent *event, OstrelEvent *reply, void *refcon);

// The desktops of the request being answered, as the handlers judge by, and the
// store's items judged for them.
void ObjectModelRequestDesktops(const ObjectModel *model, SessionDesktops *desktops);
void ObjectModelTakeRequestDesktops(ObjectModel *model);

// The tool's remove, disable and enable (ToolRequests.cpp).
OSStatus HandleToolRequest(const OstrelEvent *event, OstrelEvent *reply, void *refcon);

// The handlers' words for the log (when the model keeps one): the request, then its
// answer; a path on one line, control characters as \xHH.
void ObjectModelDescribeRequest(ObjectModel *model, const std::string &request);
void ObjectModelDescribeAnswer(ObjectModel *model, const std::string &answer);
std::string ObjectModelPrintablePath(const std::string &path);
