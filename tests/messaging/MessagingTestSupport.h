// Helpers shared by the messaging tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/events/Events.h"
#include "RawClient.h"
#include "platform/process/Process.h"

// An event of class and ID addressed to the process serial number.
OVDesc MakeEventFor(const ProcessSerialNumber &psn, OVEventClass eventClass = 'test',
                    OVEventID eventID = 'ping');

// The responder's process, launched through the locator and the launcher.
OSStatus LaunchResponder(ProcessSerialNumber *psn);

// The live process of signature, or -600.
OSStatus FindServing(OSType signature, ProcessSerialNumber *psn);


// Forks a child that runs body with the write end of a pipe and exits with what it
// returns; the parent gets the read end in *report. The child, or -1.
pid_t ForkReporting(int *report, const std::function<int(int writeEnd)> &body);
