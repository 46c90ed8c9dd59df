// A client of the real agent process for the agent's tests: launching it through
// the locator and launcher, and its three requests built as the library builds
// them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/events/Events.h"
#include "platform/PlatformTypes.h"

struct ListedItem {
    std::string path;
    bool hidden;
    std::string file;
};

struct AgentClient {
    ProcessSerialNumber psn = {0, 0};
    // How long a request waits for its reply, in ticks of 1/60 s.
    int32_t timeoutTicks = kOVTimeoutTicks;

    // Finds the application of signature 'tolv' and starts it.
    OSStatus Launch();
    // Sends one event with the parameters (each disposed here) and answers the
    // transport's status, else the reply's error number. *reply, when not null,
    // receives the reply.
    OSStatus Send(OVEventClass eventClass, OVEventID eventID,
                  std::vector<std::pair<OVKeyword, OVDesc>> parameters, OVDesc *reply = nullptr);

    OSStatus List(std::vector<ListedItem> *items);
    OSStatus Add(const std::string &path, bool hidden);
    OSStatus Remove(int32_t position);  // from 1
};

// Descriptors of the requests.
OVDesc MakeEveryItemProperties();
OVDesc MakeItemAt(int32_t position);
OVDesc MakeType(DescType code);
OVDesc MakeProperties(const std::string &path, bool hidden, DescType pathType = typeOVUnicodeText);
OVDesc MakeLocation(DescType position);
