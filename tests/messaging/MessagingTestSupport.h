// Helpers shared by the messaging tests.
#pragma once

#include <string>

#include "platform/Events.h"
#include "RawClient.h"
#include "platform/Process.h"

// An event of class and ID addressed to the process serial number.
OVDesc MakeEventFor(const ProcessSerialNumber &psn, OVEventClass eventClass = 'test',
                    OVEventID eventID = 'ping');

// The responder's process, launched through the locator and the launcher.
OSStatus LaunchResponder(ProcessSerialNumber *psn);

// The live process of signature, or -600.
OSStatus FindServing(OSType signature, ProcessSerialNumber *psn);

