// The store as one session sees it: for each name, the file that the session
// manager of a desktop takes and what it makes of it, and the login items of that
// desktop in the store's order.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "AutostartStoreInternal.h"

struct SessionJudgement {
    const KeptEntry *file = nullptr;  // the file the session takes; null when none holds the name
    size_t directory = 0;             // the index of the directory that holds it
    SessionVerdict verdict = kSessionStarts;
    const SessionKeys *keys = nullptr;  // as the session reads them; null for an unreadable file
    SessionKeys merged;                 // what keys points to when files were merged
};

// Judges name as the session of desktops does; from: as though the directories
// above that index held no file of the name.
void JudgeNameInSession(const AutostartStore *store, std::string_view name,
                        const SessionDesktops *desktops, SessionJudgement *judgement,
                        size_t from = 0);

// Whether the judged file is a login item of that session.
bool JudgementIsItem(const SessionJudgement *judgement);

// Why the judged file is not a login item, in words; empty for an item.
void DescribeJudgement(const SessionJudgement *judgement, const SessionDesktops *desktops,
                       std::string *reason);

// The login items of the store's current desktops, in the store's order.
void BuildSessionView(const AutostartStore *store, std::vector<OrderedItem> *items);
