// What the two ends of the transport share: the frame and the socket's rules.
// Private to the platform library.
//
// A frame is a 16-byte header and the body, one OVWireEncode-d event. The header
// holds, in the platform's byte order: the magic 'QVfd' (32 bits), the body's
// length (32 bits) and the sender's deadline (64 bits: milliseconds of
// CLOCK_MONOTONIC, which every process of the machine shares). A request carries
// the moment its sender stops waiting, so that a server never starts what nobody
// waits for any more; a reply carries 0.
//
// A server that is full answers a newcomer with the busy frame instead, before it
// reads anything of it: the magic 'QVbz', length 0, deadline 0, and no body. It is
// the transport's own answer, apart from any reply an agent could make, so that a
// sender knows for certain that its request was not read.
#pragma once

#include <sys/un.h>

#include <string>
#include <vector>

#include "platform/events/Events.h"

enum : uint32_t { kFrameMagic = 'QVfd', kBusyFrameMagic = 'QVbz', kFrameHeaderSize = 16 };

struct FrameHeader {
    uint32_t length;   // of the body
    int64_t deadline;  // the sender's, or 0
    bool busy;         // the busy frame: no body follows
};

// Encodes desc as one frame with deadline into *frame; kOVErrMessageTooLarge when
// its body would exceed maximumLength.
OSStatus EncodeFrame(const OVDesc *desc, int64_t deadline, uint32_t maximumLength,
                     std::vector<UInt8> *frame);

// A value kept in its wire form: the whole of OVWireEncode's message, whose value
// follows its kWireMessageHeaderSize bytes.
enum : size_t { kWireMessageHeaderSize = 8 };
struct OVEncodedValue {
    UInt8 *message = nullptr;  // from OVWireEncode, freed with free
    size_t size = 0;
    OVEncodedValue() = default;
    OVEncodedValue(const OVEncodedValue &) = delete;
    OVEncodedValue &operator=(const OVEncodedValue &) = delete;
    ~OVEncodedValue();
};

// The busy frame (see above).
void EncodeBusyFrame(UInt8 frame[kFrameHeaderSize]);

// Encodes reply with value as its direct object into *head, the frame but for
// value's bytes, which follow it. reply holds no parameter. kOVErrMessageTooLarge
// when the body would exceed maximumLength; kOVErrWrongDataType when reply does
// not encode as a reply that ends in its one parameter (the caller then encodes
// the value within the reply).
OSStatus EncodeFrameHead(const OVDesc *reply, const OVEncodedValue *value,
                         uint32_t maximumLength, std::vector<UInt8> *head);

// The header that starts bytes (kFrameHeaderSize of them); false when it is not
// ours or announces a body over maximumLength. The busy frame is read when
// busyAllowed (a sender's side), and is refused otherwise.
bool ReadFrameHeader(const UInt8 *bytes, uint32_t maximumLength, bool busyAllowed,
                     FrameHeader *header);

// True when the process at the other end of the connected socket runs as our
// effective user; *process, when not null, is then told its process id.
bool PeerIsOurUser(int socketDescriptor, pid_t *process = nullptr);

// The address of a socket path; kStatusPathInvalid when it does not fit.
OSStatus SocketAddress(const std::string &path, struct sockaddr_un *address);
