// What the two ends of the transport share: the frame and the socket's rules.
// Private to the platform library.
//
// A frame is a 16-byte header and the body, one OVWireEncode-d event. The header
// holds, in the platform's byte order: the magic 'QVfd' (32 bits), the body's
// length (32 bits) and the sender's deadline (64 bits: milliseconds of
// CLOCK_MONOTONIC, which every process of the machine shares). A request carries
// the moment its sender stops waiting, so that a server never starts what nobody
// waits for any more; a reply carries 0.
#pragma once

#include <sys/un.h>

#include <string>
#include <vector>

#include "Events.h"

enum : uint32_t { kFrameMagic = 'QVfd', kFrameHeaderSize = 16 };

struct FrameHeader {
    uint32_t length;   // of the body
    int64_t deadline;  // the sender's, or 0
};

// Encodes desc as one frame with deadline into *frame; kOVErrMessageTooLarge when
// its body would exceed maximumLength.
OSStatus EncodeFrame(const OVDesc *desc, int64_t deadline, uint32_t maximumLength,
                     std::vector<UInt8> *frame);

// A value kept in its wire form: the whole of OVWireEncode's message, whose value
// follows its kWireMessageHeaderSize bytes. A list made in parts keeps the bytes of
// the later parts where they were encoded: they follow the message's, in order.
enum : size_t { kWireMessageHeaderSize = 8 };
struct OVEncodedPiece {
    UInt8 *base;   // freed with free
    size_t begin;  // the piece's bytes are base[begin, end)
    size_t end;
};
struct OVEncodedValue {
    UInt8 *message = nullptr;  // from OVWireEncode, freed with free
    size_t size = 0;
    std::vector<OVEncodedPiece> rest;  // the bytes after message's, or none
    size_t restSize = 0;
    OVEncodedValue() = default;
    OVEncodedValue(const OVEncodedValue &) = delete;
    OVEncodedValue &operator=(const OVEncodedValue &) = delete;
    ~OVEncodedValue();
};

// Encodes reply with value as its direct object into *head, the frame but for
// value's bytes, which follow it. reply holds no parameter. kOVErrMessageTooLarge
// when the body would exceed maximumLength; kOVErrWrongDataType when reply does
// not encode as a reply that ends in its one parameter (the caller then encodes
// the value within the reply).
OSStatus EncodeFrameHead(const OVDesc *reply, const OVEncodedValue *value,
                         uint32_t maximumLength, std::vector<UInt8> *head);

// The header that starts bytes (kFrameHeaderSize of them); false when it is not
// ours or announces a body over maximumLength.
bool ReadFrameHeader(const UInt8 *bytes, uint32_t maximumLength, FrameHeader *header);

// True when the process at the other end of the connected socket runs as our
// effective user.
bool PeerIsOurUser(int socketDescriptor);

// The address of a socket path; kStatusPathInvalid when it does not fit.
OSStatus SocketAddress(const std::string &path, struct sockaddr_un *address);
