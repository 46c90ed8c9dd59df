// What quarvel prints: help, failures in words with what to do next, paths in the
// form a person reads them and strings in the form JSON holds them.

#include "Tool.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

static const char kHex[] = "0123456789abcdef";

int FinishOutput(int status) {
    if ((fflush(stdout) != 0) || ferror(stdout)) {
        fprintf(stderr, "quarvel: cannot write the output: %s\n", strerror(errno));
        if (status == kExitSuccess) {
            status = kExitFailure;
        }
    }
    return status;
}

int ShowHelp(const char *help) {
    fputs(help, stdout);
    return FinishOutput(kExitSuccess);
}

// ---- failures ------------------------------------------------------------------------

static bool IsAgentStartFailure(OSStatus status) {
    return (status == kStatusApplicationNotFound) || (status == kStatusLaunchFailed) ||
           (status == kStatusLaunchTimeout) || (status == kStatusLaunchExited);
}

void ReportFailure(const std::string &what, OSStatus status) {
    if (status == kOVErrTimeout) {
        // The library waits 300 ticks for an answer.
        fprintf(stderr,
                "quarvel: %s: the Tolvane agent did not answer in 5 s (status %d)\n"
                "quarvel: 'quarvel agent stop --force' ends it; the next command starts it "
                "again\n",
                what.c_str(), (int)status);
        return;
    }
    fprintf(stderr, "quarvel: %s: status %d (%s)\n", what.c_str(), (int)status,
            StatusDescription(status));
    if (IsAgentStartFailure(status)) {
        fprintf(stderr,
                "quarvel: the Tolvane agent cannot be started; is Quarvel installed "
                "completely?\n");
    }
}

// ---- paths for a person --------------------------------------------------------------

static void AppendHexByte(std::string *out, unsigned char byte) {
    out->append("\\x");
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0x0F]);
}

// The runs between control characters are appended whole.
void AppendDisplayBytes(std::string *out, const unsigned char *bytes, size_t count) {
    size_t runStart = 0;

    for (size_t at = 0; at < count; at++) {
        unsigned char byte = bytes[at];
        if ((byte < 0x20) || (byte == 0x7F)) {
            out->append((const char *)bytes + runStart, at - runStart);
            AppendHexByte(out, byte);
            runStart = at + 1;
        }
    }
    out->append((const char *)bytes + runStart, count - runStart);
}

void AppendDisplayPath(std::string *out, const std::string &path) {
    AppendDisplayBytes(out, (const unsigned char *)path.data(), path.size());
}

std::string DisplayPath(const std::string &path) {
    std::string out;
    AppendDisplayPath(&out, path);
    return out;
}

std::string DisplayPathShowingBytes(const std::string &path) {
    const unsigned char *bytes = (const unsigned char *)path.data();
    std::string out;
    size_t at = 0;

    while (at < path.size()) {
        size_t length = Utf8SequenceLength(bytes + at, path.size() - at);
        if (length == 0) {
            AppendHexByte(&out, bytes[at]);
            length = 1;
        } else {
            AppendDisplayBytes(&out, bytes + at, length);
        }
        at += length;
    }
    return out;
}

// ---- JSON ----------------------------------------------------------------------------

size_t Utf8SequenceLength(const unsigned char *bytes, size_t count) {
    size_t length = 0;
    uint32_t codePoint = 0;
    unsigned char first = bytes[0];

    if (first < 0x80) {
        return 1;
    } else if ((first >= 0xC2) && (first <= 0xDF)) {
        length = 2;
        codePoint = first & 0x1F;
    } else if ((first >= 0xE0) && (first <= 0xEF)) {
        length = 3;
        codePoint = first & 0x0F;
    } else if ((first >= 0xF0) && (first <= 0xF4)) {
        length = 4;
        codePoint = first & 0x07;
    } else {
        return 0;
    }
    if (length > count) {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xC0) != 0x80) {
            return 0;
        }
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (((length == 3) && (codePoint < 0x800)) || ((length == 4) && (codePoint < 0x10000)) ||
        ((codePoint >= 0xD800) && (codePoint <= 0xDFFF)) || (codePoint > 0x10FFFF)) {
        return 0;
    }
    return length;
}

void AppendJsonString(std::string *out, const unsigned char *bytes, size_t count) {
    size_t at = 0;

    out->push_back('"');
    while (at < count) {
        unsigned char byte = bytes[at];
        size_t length = Utf8SequenceLength(bytes + at, count - at);
        if (length == 0) {
            out->append("\xEF\xBF\xBD");
            at += 1;
        } else if (length > 1) {
            out->append((const char *)bytes + at, length);
            at += length;
        } else {
            if (byte == '"') {
                out->append("\\\"");
            } else if (byte == '\\') {
                out->append("\\\\");
            } else if (byte == '\n') {
                out->append("\\n");
            } else if (byte == '\r') {
                out->append("\\r");
            } else if (byte == '\t') {
                out->append("\\t");
            } else if ((byte < 0x20) || (byte == 0x7F)) {
                out->append("\\u00");
                out->push_back(kHex[byte >> 4]);
                out->push_back(kHex[byte & 0x0F]);
            } else {
                out->push_back((char)byte);
            }
            at += 1;
        }
    }
    out->push_back('"');
}
