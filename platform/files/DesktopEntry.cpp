#include "platform/files/DesktopEntry.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

const char *const kDesktopEntryGroup = "Desktop Entry";

// What the escape "\\" character stands for, or '\0' for an unknown escape.
static char UnescapedCharacter(char character) {
    char replacement = '\0';

    switch (character) {
        case 's':
            replacement = ' ';
            break;
        case 'n':
            replacement = '\n';
            break;
        case 't':
            replacement = '\t';
            break;
        case 'r':
            replacement = '\r';
            break;
        case '\\':
            replacement = '\\';
            break;
        default:
            break;
    }
    return replacement;
}

bool DesktopTextIsValidUTF8(const char *text, size_t size) {
    bool valid = true;
    size_t index = 0;

    while (valid && index < size) {
        uint64_t eight = 0;
        // Most text is ASCII: eight bytes of it at a time.
        if (size - index >= sizeof(eight)) {
            memcpy(&eight, text + index, sizeof(eight));
            if ((eight & 0x8080808080808080ull) == 0) {
                index += sizeof(eight);
                continue;
            }
        }
        unsigned char lead = (unsigned char)text[index];
        size_t length = 0;
        uint32_t codePoint = 0;
        uint32_t smallest = 0;

        if (lead < 0x80) {
            length = 1;
            codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
            smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
            smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
            smallest = 0x10000;
        } else {
            valid = false;
        }
        if (valid && length > size - index) {
            valid = false;
        }
        for (size_t next = 1; valid && next < length; next++) {
            unsigned char continuation = (unsigned char)text[index + next];
            if ((continuation & 0xC0) != 0x80) {
                valid = false;
            }
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        if (valid && length > 1 &&
            (codePoint < smallest || codePoint > 0x10FFFF ||
             (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
            valid = false;
        }
        index += length;
    }
    return valid;
}

bool DesktopTextIsFaithful(const char *text, size_t size) {
    bool faithful = DesktopTextIsValidUTF8(text, size);

    for (size_t index = 0; faithful && index < size; index++) {
        unsigned char character = (unsigned char)text[index];
        if (character < 0x20 || character == 0x7F) {
            faithful = false;
        }
    }
    return faithful;
}

// ---- lines ---------------------------------------------------------------------------

// White space as GLib's key file skips it around keys and values and before a
// line: not the vertical tab.
static bool IsSpace(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\f' ||
           character == '\r';
}

static size_t SkipSpace(std::string_view text, size_t position) {
    while (position < text.size() && IsSpace(text[position])) {
        position++;
    }
    return position;
}

// A key, as GLib's key file takes it (sessions read entries through it): any text
// without '=', '[' or ']' that neither starts nor ends with a space, then an
// optional [locale] of letters, digits, '-', '_', '.' and '@' (ASCII only here:
// GLib takes other Unicode letters and digits too, which no locale name holds).
// That is more than the format's [A-Za-z0-9-]+, and files that use it are
// started all the same.
static bool IsLocaleCharacter(char character) {
    unsigned char byte = (unsigned char)character;
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
           byte == '@';
}

static bool IsValidKey(std::string_view key) {
    size_t index = key.find_first_of("=[]");
    bool valid = !key.empty() && index != 0 && key.front() != ' ';

    if (index == std::string_view::npos) {
        index = key.size();
    }
    if (valid && key[index - 1] == ' ') {
        valid = false;
    }
    if (valid && index < key.size()) {
        if (key[index] != '[' || key.back() != ']') {
            valid = false;
        }
        for (size_t inner = index + 1; valid && inner + 1 < key.size(); inner++) {
            valid = IsLocaleCharacter(key[inner]);
        }
    }
    return valid;
}

// A group name holds no bracket and no control character.
static bool IsValidGroup(std::string_view group) {
    bool valid = !group.empty();

    for (size_t index = 0; valid && index < group.size(); index++) {
        unsigned char character = (unsigned char)group[index];
        valid = character != '[' && character != ']' && character >= 0x20 && character != 0x7F;
    }
    return valid;
}

// One line, without its line end; the parts viewed are the line's own.
static OSStatus ParseLine(std::string_view line, bool inGroup, DesktopLine *parsed) {
    OSStatus err = noErr;
    DesktopLine result = {kDesktopLineOther, line, {}, {}, {}};
    size_t start = SkipSpace(line, 0);

    if (start == line.size() || line[start] == '#') {
        result.kind = kDesktopLineOther;
    } else if (line[start] == '[') {
        size_t close = line.find(']', start);
        if (close == std::string_view::npos ||
            line.find_first_not_of(" \t", close + 1) != std::string_view::npos) {
            err = kStatusParamError;
        }
        if (err == noErr) {
            result.group = line.substr(start + 1, close - start - 1);
            if (!IsValidGroup(result.group)) {
                err = kStatusParamError;
            }
        }
        result.kind = kDesktopLineGroup;
    } else {
        size_t equals = line.find('=', start);
        if (!inGroup || equals == std::string_view::npos) {
            err = kStatusParamError;
        }
        if (err == noErr) {
            size_t keyEnd = equals;
            while (keyEnd > start && IsSpace(line[keyEnd - 1])) {
                keyEnd--;
            }
            result.kind = kDesktopLineKey;
            result.key = line.substr(start, keyEnd - start);
            result.value = line.substr(SkipSpace(line, equals + 1));
            if (!IsValidKey(result.key)) {
                err = kStatusParamError;
            }
        }
    }
    if (err == noErr) {
        *parsed = result;
    }
    return err;
}

static bool IsUTF8Name(std::string_view value) {
    return value.size() == 5 && strncasecmp(value.data(), "UTF-8", 5) == 0;
}

OSStatus DesktopEntryParse(const char *text, size_t size, DesktopEntry *entry) {
    OSStatus err = noErr;
    DesktopEntry result;
    size_t lineCount = 1;
    bool inGroup = false;
    std::string_view firstGroup;
    std::string_view currentGroup;

    if (!DesktopTextIsValidUTF8(text, size) || memchr(text, '\0', size) != nullptr) {
        err = kStatusParamError;
    }
    // One copy of the text, which every line views, and room for every line.
    if (err == noErr) {
        result.text.reset(new char[size > 0 ? size : 1]);
        memcpy(result.text.get(), text, size);
        const char *end = text + size;
        for (const char *at = text; (at = (const char *)memchr(at, '\n', (size_t)(end - at))) != nullptr;
             at++) {
            lineCount++;
        }
        result.lines.reserve(lineCount);
    }
    const char *copy = result.text.get();
    size_t position = 0;
    while (err == noErr && position < size) {
        const char *newline = (const char *)memchr(copy + position, '\n', size - position);
        size_t end = newline == nullptr ? size : (size_t)(newline - copy);
        std::string_view line(copy + position, end - position);
        DesktopLine parsed;

        // Line ends of any number of carriage returns read as one, so that what
        // is written back (with plain newlines) reads the same again.
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        err = ParseLine(line, inGroup, &parsed);
        if (err == noErr && parsed.kind == kDesktopLineGroup) {
            if (!inGroup) {
                firstGroup = parsed.group;
            }
            inGroup = true;
            currentGroup = parsed.group;
        }
        // The readers refuse a file whose first group declares another encoding.
        if (err == noErr && parsed.kind == kDesktopLineKey && currentGroup == firstGroup &&
            parsed.key == "Encoding" && !IsUTF8Name(parsed.value)) {
            err = kStatusParamError;
        }
        if (err == noErr) {
            result.lines.push_back(parsed);
        }
        position = end + 1;
    }
    if (err == noErr) {
        *entry = std::move(result);
    }
    return err;
}

void DesktopEntryFormat(const DesktopEntry *entry, std::string *text) {
    std::string result;
    size_t size = 0;

    for (const DesktopLine &line : entry->lines) {
        size += (line.kind == kDesktopLineKey ? line.key.size() + 1 + line.value.size()
                                              : line.text.size()) +
                1;
    }
    result.reserve(size);
    for (const DesktopLine &line : entry->lines) {
        if (line.kind == kDesktopLineKey) {
            result += line.key;
            result += '=';
            result += line.value;
        } else {
            result += line.text;
        }
        result += '\n';
    }
    *text = std::move(result);
}

// ---- keys ----------------------------------------------------------------------------

// Calls visit(index) for each line of key in group, in file order.
template <typename Visit>
static void VisitKey(const DesktopEntry *entry, const char *group, const char *key, Visit visit) {
    std::string_view groupName = group;
    std::string_view keyName = key;
    bool inGroup = false;

    for (size_t index = 0; index < entry->lines.size(); index++) {
        const DesktopLine &line = entry->lines[index];
        if (line.kind == kDesktopLineGroup) {
            inGroup = line.group == groupName;
        } else if (inGroup && line.kind == kDesktopLineKey && line.key == keyName) {
            visit(index);
        }
    }
}

// Text for a line that the entry holds from now on.
static std::string_view HoldText(DesktopEntry *entry, std::string text) {
    entry->edits.push_front(std::move(text));
    return entry->edits.front();
}

// The raw value of the last line of key in group, as the entry holds it.
static OSStatus FindRaw(const DesktopEntry *entry, const char *group, const char *key,
                        std::string_view *rawValue) {
    OSStatus err = kOVErrDescNotFound;
    size_t found = 0;

    VisitKey(entry, group, key, [&](size_t index) {
        found = index;
        err = noErr;
    });
    if (err == noErr) {
        *rawValue = entry->lines[found].value;
    }
    return err;
}

OSStatus DesktopEntryGetRaw(const DesktopEntry *entry, const char *group, const char *key,
                            std::string *rawValue) {
    std::string_view raw;
    OSStatus err = FindRaw(entry, group, key, &raw);

    if (err == noErr) {
        rawValue->assign(raw);
    }
    return err;
}

OSStatus DesktopEntryGetString(const DesktopEntry *entry, const char *group, const char *key,
                               std::string *value) {
    std::string_view raw;
    OSStatus err = FindRaw(entry, group, key, &raw);

    if (err == noErr) {
        DesktopStringUnescape(raw, value);
    }
    return err;
}

OSStatus DesktopEntryGetBoolean(const DesktopEntry *entry, const char *group, const char *key,
                                bool *value) {
    std::string_view raw;
    OSStatus err = FindRaw(entry, group, key, &raw);

    // The raw value, without trailing white space (leading white space is never
    // part of a value); no escapes are undone.
    while (err == noErr && !raw.empty() && IsSpace(raw.back())) {
        raw.remove_suffix(1);
    }
    if (err == noErr) {
        if (raw == "true" || raw == "1") {
            *value = true;
        } else if (raw == "false" || raw == "0") {
            *value = false;
        } else {
            err = kStatusParamError;
        }
    }
    return err;
}

bool DesktopEntryIsTrue(const DesktopEntry *entry, const char *group, const char *key) {
    bool value = false;

    return DesktopEntryGetBoolean(entry, group, key, &value) == noErr && value;
}

OSStatus DesktopEntryGetStringList(const DesktopEntry *entry, const char *group, const char *key,
                                   std::vector<std::string> *items) {
    std::string_view raw;
    std::vector<std::string> result;
    std::string current;
    OSStatus err = FindRaw(entry, group, key, &raw);

    if (err == noErr && !DesktopTextIsValidUTF8(raw.data(), raw.size())) {
        err = kStatusParamError;
    }
    for (size_t index = 0; err == noErr && index < raw.size(); index++) {
        char character = raw[index];
        if (character == ';') {
            result.push_back(std::move(current));
            current.clear();
        } else if (character != '\\') {
            current += character;
        } else if (index + 1 == raw.size()) {
            err = kStatusParamError;
        } else {
            char escaped = raw[++index];
            char replacement = UnescapedCharacter(escaped);
            if (replacement == '\0' && escaped == ';') {
                replacement = ';';
            }
            if (replacement == '\0') {
                err = kStatusParamError;
            }
            current += replacement;
        }
    }
    // A separator after the last item ends it; it starts no empty one.
    if (err == noErr && !current.empty()) {
        result.push_back(std::move(current));
    }
    if (err == noErr) {
        *items = std::move(result);
    }
    return err;
}

void DesktopEntryRemoveKey(DesktopEntry *entry, const char *group, const char *key) {
    std::vector<size_t> found;

    VisitKey(entry, group, key, [&](size_t index) { found.push_back(index); });
    for (size_t remaining = found.size(); remaining > 0; remaining--) {
        entry->lines.erase(entry->lines.begin() + (ptrdiff_t)found[remaining - 1]);
    }
}

void DesktopEntrySetRaw(DesktopEntry *entry, const char *group, const char *key,
                        const std::string &rawValue) {
    std::vector<size_t> found;

    VisitKey(entry, group, key, [&](size_t index) { found.push_back(index); });
    if (!found.empty()) {
        entry->lines[found[0]].value = HoldText(entry, rawValue);
        for (size_t remaining = found.size(); remaining > 1; remaining--) {
            entry->lines.erase(entry->lines.begin() + (ptrdiff_t)found[remaining - 1]);
        }
    } else {
        // After the group's last key line, or at the end of a new group.
        size_t insertAt = entry->lines.size();
        bool inGroup = false;
        bool groupSeen = false;
        for (size_t index = 0; index < entry->lines.size(); index++) {
            const DesktopLine &line = entry->lines[index];
            if (line.kind == kDesktopLineGroup) {
                if (inGroup) {
                    break;
                }
                inGroup = line.group == group;
                if (inGroup) {
                    groupSeen = true;
                    insertAt = index + 1;
                }
            } else if (inGroup && line.kind == kDesktopLineKey) {
                insertAt = index + 1;
            }
        }
        if (!groupSeen) {
            if (!entry->lines.empty()) {
                entry->lines.push_back({kDesktopLineOther, {}, {}, {}, {}});
            }
            std::string_view header = HoldText(entry, std::string("[") + group + "]");
            entry->lines.push_back(
                {kDesktopLineGroup, header, header.substr(1, header.size() - 2), {}, {}});
            insertAt = entry->lines.size();
        }
        entry->lines.insert(
            entry->lines.begin() + (ptrdiff_t)insertAt,
            {kDesktopLineKey, {}, {}, HoldText(entry, key), HoldText(entry, rawValue)});
    }
}

void DesktopEntrySetString(DesktopEntry *entry, const char *group, const char *key,
                           const std::string &value) {
    std::string raw;

    DesktopStringEscape(value, &raw);
    DesktopEntrySetRaw(entry, group, key, raw);
}

// ---- string escapes ------------------------------------------------------------------

void DesktopStringEscape(const std::string &text, std::string *rawValue) {
    std::string result;

    for (size_t index = 0; index < text.size(); index++) {
        char character = text[index];
        if (character == '\\') {
            result += "\\\\";
        } else if (character == '\n') {
            result += "\\n";
        } else if (character == '\t') {
            result += "\\t";
        } else if (character == '\r') {
            result += "\\r";
        } else if (character == ' ' && (index == 0 || index + 1 == text.size())) {
            result += "\\s";
        } else {
            result += character;
        }
    }
    *rawValue = std::move(result);
}

void DesktopStringUnescape(std::string_view rawValue, std::string *text) {
    std::string result;

    if (memchr(rawValue.data(), '\\', rawValue.size()) == nullptr) {
        text->assign(rawValue);  // nothing escaped
        return;
    }
    result.reserve(rawValue.size());
    for (size_t index = 0; index < rawValue.size(); index++) {
        char character = rawValue[index];
        char replacement = '\0';
        if (character == '\\' && index + 1 < rawValue.size()) {
            replacement = UnescapedCharacter(rawValue[index + 1]);
        }
        if (replacement != '\0') {
            result += replacement;
            index++;
        } else if (character != '\\' || index + 1 < rawValue.size()) {
            result += character;
        }
    }
    *text = std::move(result);
}
