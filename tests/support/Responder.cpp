#include "Responder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// High half first, two digits a byte: 0x2F becomes "2f".
std::string HexOf(const UInt8 *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t index = 0; index < size; index++) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0F];
    }
    return text;
}

// The wire form of desc in hexadecimal.
std::string HexOfDesc(const OVDesc &desc) {
    UInt8 *buffer = nullptr;
    size_t size = 0;
    size_t capacity = 0;
    std::string text;
    OSStatus err = OVWireEncode(&desc, &buffer, &size, &capacity);
    EXPECT_EQ(err, noErr) << "cannot encode a responder reply";
    if (err == noErr) {
        text = HexOf(buffer, size);
    }
    free(buffer);
    return text;
}

}  // namespace

std::string WriteResponderScript(const TestSandbox &sandbox,
                                 const std::vector<ResponderStep> &steps) {
    std::ostringstream script;
    for (const ResponderStep &step : steps) {
        switch (step.kind) {
            case ResponderStep::Reply:
                script << "reply";
                if (step.directObject.descriptorType != typeNull) {
                    script << " " << HexOfDesc(step.directObject);
                    if (step.errorNumber != 0) {
                        script << " errn " << step.errorNumber;
                    }
                }
                break;
            case ResponderStep::ErrorNumber:
                script << "errn " << step.errorNumber;
                if (step.directObject.descriptorType != typeNull) {
                    script << " " << HexOfDesc(step.directObject);
                }
                break;
            case ResponderStep::NoErrorNumber:
                script << "noerrn";
                break;
            case ResponderStep::UnreadableErrorNumber:
                script << "unreadable";
                break;
            case ResponderStep::Silence:
                script << "silence";
                break;
        }
        script << "\n";
    }
    std::string path = sandbox.ResponderScriptPath();
    std::string temporaryPath = path + ".new";
    {
        std::ofstream file(temporaryPath, std::ios::trunc);
        file << script.str();
        EXPECT_TRUE(file.good()) << "cannot write " << temporaryPath;
    }
    // Atomic, so that a running responder never reads half a script.
    EXPECT_EQ(rename(temporaryPath.c_str(), path.c_str()), 0);
    return path;
}

std::vector<OVDesc> ReadRecordedEvents(const TestSandbox &sandbox) {
    std::vector<OVDesc> events;
    std::ifstream file(sandbox.ResponderRecordPath(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t offset = 0;
    // No record file means no bytes and so an empty result. Two events of 8 bytes each take 24
    // bytes: offset goes 0, 12, 24.
    while (offset + 4 <= bytes.size()) {
        uint32_t length = 0;
        memcpy(&length, bytes.data() + offset, 4);
        offset += 4;
        // offset is at most the size here, so the subtraction can't wrap, as adding a huge length
        // to offset might.
        if (length > bytes.size() - offset) {
            ADD_FAILURE() << "the responder's record ends inside an event";
            break;
        }
        OVDesc event = kOVNull;
        OSStatus err =
            OVWireDecode(reinterpret_cast<const UInt8 *>(bytes.data()) + offset, length, &event);
        EXPECT_EQ(err, noErr) << "a recorded event does not decode";
        if (err == noErr) {
            events.push_back(event);
        }
        // Advances past an event that didn't decode too, so the ones after it are still read.
        offset += length;
    }
    return events;
}
