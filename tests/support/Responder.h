// The scripted responder: a program (quarvel_test_responder) that serves events
// under a signature ('tolv' unless its first argument names another) and answers
// each one as the next step of its script says; the last step repeats. It appends
// every event it receives, wire-encoded after a 4-byte length in the platform's
// byte order, to the sandbox's record file.
//
// The script and record paths come from the environment variables
// QUARVEL_TEST_RESPONDER_SCRIPT and QUARVEL_TEST_RESPONDER_RECORD, which
// TestSandbox sets. The script is read again for every event, so a test can change
// it between requests; the step counter is the process's own.
#pragma once

#include <string>
#include <vector>

#include "Sandbox.h"
#include "platform/events/Events.h"

struct ResponderStep {
    enum Kind {
        Reply,                  // put directObject (when not null), then 'errn' as 'shor'
                                // errorNumber when that is not 0
        ErrorNumber,            // put 'errn' as 'shor' errorNumber (0 included), then
                                // directObject when not null
        NoErrorNumber,          // an empty reply
        UnreadableErrorNumber,  // put 'errn' as 'utf8' text
        Silence,                // never answer this event
    } kind;
    int16_t errorNumber = 0;
    OVDesc directObject = kOVNull;  // copied, the caller keeps it
};

// Writes the script to the sandbox's script path and answers that path.
std::string WriteResponderScript(const TestSandbox &sandbox,
                                 const std::vector<ResponderStep> &steps);

// The events the responder recorded, in arrival order. The caller disposes each.
std::vector<OVDesc> ReadRecordedEvents(const TestSandbox &sandbox);

// Environment variable names, shared with the responder program.
#define QUARVEL_TEST_RESPONDER_SCRIPT "QUARVEL_TEST_RESPONDER_SCRIPT"
#define QUARVEL_TEST_RESPONDER_RECORD "QUARVEL_TEST_RESPONDER_RECORD"
