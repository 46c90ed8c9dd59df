// Helpers shared by the library's tests: descriptors the agent would send, reading
// back what the library sent, and the exact text of a failed contract check.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuarvelPrivate.h"
#include "Responder.h"
#include "Sandbox.h"

// A regular expression that matches exactly the contract-check message for expression
// in file.
std::string AssertionPattern(const char *file, const char *expression);

// A login-item record as the agent sends it: 'ppth' as UTF-8 (left out when path is
// null) and 'hidn' as one 'bool' byte (left out when hidden is negative).
OVRecord MakeItemRecord(const std::string *path, int hidden);
OVRecord MakeItemRecord(const std::string &path, int hidden);
// A list of the given descriptors; each is disposed.
OVDescList MakeList(std::vector<OVDesc> items);

// Four-character codes and numbers out of descriptors; 0 when they cannot be read.
DescType EventAttribute(const OstrelEvent *event, OVKeyword keyword);
DescType CodeParam(const OVRecord *record, OVKeyword keyword, DescType type);
int32_t LongParam(const OVRecord *record, OVKeyword keyword);
std::string TextParam(const OVRecord *record, OVKeyword keyword);
// The keywords of a record's or event's fields, in order.
std::vector<OVKeyword> FieldKeywords(const OVRecord *record);
std::string CodeText(OVKeyword code);

// The bytes that a URL stands for.
std::string URLPath(PLURLRef url);

void DisposeAll(std::vector<OVDesc> *descriptors);

// A private sandbox with the scripted responder registered as the agent.
class ResponderTest : public ::testing::Test {
protected:
    TestSandbox sandbox;
    void SetUp() override;
    // Replaces the responder's script (read again for every event).
    void Script(const std::vector<ResponderStep> &steps);
    // Scripts one reply whose direct object is list, then disposes of list.
    void ScriptListReply(OVDescList *list);
    // The events the responder received so far; the caller disposes them.
    std::vector<OVDesc> Received();
    size_t ReceivedCount();
};
