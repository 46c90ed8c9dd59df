// What the two ends of the transport share: the frame and the socket's rules.
// Private to the platform library.
//
// A frame is an 8-byte header (the magic 'QVfr' and the body's length, both 32-bit
// in the platform's byte order) and the body, one OVWireEncode-d event.
#pragma once

#include <sys/un.h>

#include <string>
#include <vector>

#include "Events.h"

enum : uint32_t { kFrameMagic = 'QVfr', kFrameHeaderSize = 8 };

// Encodes desc as one frame into *frame; kOVErrMessageTooLarge when its body would
// exceed kOVWireMaxSize.
OSStatus EncodeFrame(const OVDesc *desc, std::vector<UInt8> *frame);

// The body length of a frame whose header starts bytes (kFrameHeaderSize of
// them); false when the header is not ours or announces more than the wire form
// allows.
bool ReadFrameHeader(const UInt8 *bytes, uint32_t *length);

// True when the process at the other end of the connected socket runs as our
// effective user.
bool PeerIsOurUser(int socketDescriptor);

// The address of a socket path; kStatusPathInvalid when it does not fit.
OSStatus SocketAddress(const std::string &path, struct sockaddr_un *address);
