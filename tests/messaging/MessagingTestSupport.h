// Helpers shared by the messaging tests.
#pragma once

#include <string>

#include "platform/Events.h"
#include "platform/Process.h"

// An event of class and ID addressed to the process serial number.
OVDesc MakeEventFor(const ProcessSerialNumber &psn, OVEventClass eventClass = 'test',
                    OVEventID eventID = 'ping');

// The responder's process, launched through the locator and the launcher.
OSStatus LaunchResponder(ProcessSerialNumber *psn);

// The live process of signature, or -600.
OSStatus FindServing(OSType signature, ProcessSerialNumber *psn);

// The socket path that the table lists for psn; empty when none.
std::string SocketPathOf(const ProcessSerialNumber &psn);

// A raw connection to a socket path; -1 on failure.
int ConnectRaw(const std::string &socketPath);

// The bytes of one request frame (header and wire-encoded event).
std::string FrameOf(const OVDesc &event);

// True when the peer closes the connection within the given milliseconds, reading
// and discarding whatever comes first.
bool ClosedWithin(int descriptor, int milliseconds);
