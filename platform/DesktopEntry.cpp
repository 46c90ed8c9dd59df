#include "DesktopEntry.h"

#include <string.h>

// Parsing does not require a group of this name; a file with other groups only is still accepted.
const char *const kDesktopEntryGroup = "Desktop Entry";

// Characters that make an Exec argument need quotes.
static bool IsReservedExecCharacter(char character) {
    // strchr also matches the terminating zero of the set, so without the second test a zero byte
    // would count as reserved.
    return strchr(" \t\n\"'\\><~|&;$*?#()`", character) != nullptr && character != '\0';
}

// Characters that must carry a backslash inside a quoted Exec argument.
static bool IsQuotedEscapeCharacter(char character) {
    return character == '"' || character == '`' || character == '$' || character == '\\';
}

// Decodes one sequence per round: the lead byte gives the length and the first bits, and each
// continuation byte adds six more. The decoded number is needed to refuse forms whose bits are
// well placed but whose value is not allowed. Empty text is valid.
bool DesktopTextIsValidUTF8(const char *text, size_t size) {
    bool valid = true;
    size_t index = 0;

    while (valid && index < size) {
        unsigned char lead = (unsigned char)text[index];
        size_t length = 0;
        uint32_t codePoint = 0;
        // The lowest code point that needs this many bytes. A smaller one is an overlong form: C0
        // 80 decodes to 0, which is below 0x80, and is refused.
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
            // A stray continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a
            // sequence. The length stays 0 here, so it is the cleared flag that ends the loop, not
            // the index.
            valid = false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off by the end of
        // the text would be read past it. The subtraction cannot wrap, because index is below size
        // inside the loop.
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
        // Besides overlong forms, this refuses values above the Unicode range and the surrogates:
        // ED A0 80 decodes to 0xD800 and fails.
        if (valid && length > 1 &&
            (codePoint < smallest || codePoint > 0x10FFFF ||
             (codePoint >= 0xD800 && codePoint <= 0xDFFF))) {
            valid = false;
        }
        index += length;
    }
    return valid;
}

// Testing single bytes is enough once the text is known to be UTF-8: the bytes of a multibyte
// sequence are all 0x80 or above, so none can be mistaken for a control character. Newlines, tabs
// and zero bytes make the text unfaithful.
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

static bool IsKeyCharacter(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '-';
}

// A key is [A-Za-z0-9-]+ with an optional [locale] of printable characters.
static bool IsValidKey(const std::string &key) {
    size_t index = 0;
    bool valid = true;

    while (index < key.size() && IsKeyCharacter(key[index])) {
        index++;
    }
    if (index == 0) {
        valid = false;
    }
    if (valid && index < key.size()) {
        if (key[index] != '[' || key.back() != ']' || key.size() - index < 3) {
            valid = false;
        }
        for (size_t inner = index + 1; valid && inner + 1 < key.size(); inner++) {
            if (key[inner] == '[' || key[inner] == ']' || key[inner] == ' ') {
                valid = false;
            }
        }
    }
    return valid;
}

static OSStatus ParseLine(const std::string &line, bool inGroup, DesktopLine *parsed) {
    OSStatus err = noErr;
    DesktopLine result = {kDesktopLineOther, line, "", "", ""};
    size_t start = line.find_first_not_of(" \t");

    if (start == std::string::npos || line[start] == '#') {
        result.kind = kDesktopLineOther;
    } else if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos || close == 1 ||
            line.find_first_not_of(" \t", close + 1) != std::string::npos) {
            err = kStatusParamError;
        }
        if (err == noErr) {
            result.group = line.substr(1, close - 1);
            if (result.group.find_first_of("[]") != std::string::npos) {
                err = kStatusParamError;
            }
        }
        result.kind = kDesktopLineGroup;
    } else {
        size_t equals = line.find('=');
        if (!inGroup || equals == std::string::npos) {
            err = kStatusParamError;
        }
        if (err == noErr) {
            size_t keyEnd = line.find_last_not_of(" \t", equals == 0 ? 0 : equals - 1);
            size_t valueStart = line.find_first_not_of(" \t", equals + 1);
            result.kind = kDesktopLineKey;
            result.key = (equals == 0 || keyEnd == std::string::npos)
                             ? std::string()
                             : line.substr(start, keyEnd + 1 - start);
            result.value =
                valueStart == std::string::npos ? std::string() : line.substr(valueStart);
            if (!IsValidKey(result.key)) {
                err = kStatusParamError;
            }
        }
    }
    if (err == noErr) {
        *parsed = std::move(result);
    }
    return err;
}

OSStatus DesktopEntryParse(const char *text, size_t size, DesktopEntry *entry) {
    OSStatus err = noErr;
    DesktopEntry result;
    size_t position = 0;
    bool inGroup = false;

    if (!DesktopTextIsValidUTF8(text, size) || memchr(text, '\0', size) != nullptr) {
        err = kStatusParamError;
    }
    while (err == noErr && position < size) {
        const char *newline = (const char *)memchr(text + position, '\n', size - position);
        size_t end = newline == nullptr ? size : (size_t)(newline - text);
        std::string line(text + position, end - position);
        DesktopLine parsed;

        // Line ends of any number of carriage returns read as one, so that what
        // is written back (with plain newlines) reads the same again.
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        err = ParseLine(line, inGroup, &parsed);
        if (err == noErr) {
            if (parsed.kind == kDesktopLineGroup) {
                inGroup = true;
            }
            result.lines.push_back(std::move(parsed));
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

    for (const DesktopLine &line : entry->lines) {
        // Key lines are rebuilt from key and value, because edits change only those fields. White
        // space before the key and around '=' is therefore not kept: "  Name = x" is written as
        // "Name=x".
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
    bool inGroup = false;

    for (size_t index = 0; index < entry->lines.size(); index++) {
        const DesktopLine &line = entry->lines[index];
        if (line.kind == kDesktopLineGroup) {
            // A group that appears more than once is treated as one, since every header with the
            // name switches matching on again.
            inGroup = line.group == group;
        } else if (inGroup && line.kind == kDesktopLineKey && line.key == key) {
            // The visitor must not add or remove lines, as that would shift the positions this
            // loop still has to visit. The editing functions collect the indices first and change
            // the list afterwards.
            visit(index);
        }
    }
}

OSStatus DesktopEntryGetRaw(const DesktopEntry *entry, const char *group, const char *key,
                            std::string *rawValue) {
    // Not found is the starting assumption, and any visit clears it. Each later visit overwrites
    // the index, which is how the last repeat wins.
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

OSStatus DesktopEntryGetString(const DesktopEntry *entry, const char *group, const char *key,
                               std::string *value) {
    std::string raw;
    OSStatus err = DesktopEntryGetRaw(entry, group, key, &raw);

    if (err == noErr) {
        DesktopStringUnescape(raw, value);
    }
    return err;
}

bool DesktopEntryIsTrue(const DesktopEntry *entry, const char *group, const char *key) {
    std::string raw;

    return DesktopEntryGetRaw(entry, group, key, &raw) == noErr && raw == "true";
}

void DesktopEntryRemoveKey(DesktopEntry *entry, const char *group, const char *key) {
    std::vector<size_t> found;

    VisitKey(entry, group, key, [&](size_t index) { found.push_back(index); });
    for (size_t remaining = found.size(); remaining > 0; remaining--) {
        entry->lines.erase(entry->lines.begin() + (ptrdiff_t)found[remaining - 1]);
    }
}

// The value is stored as given, without escaping or checks, so it must already be in raw form and
// fit on one line.
void DesktopEntrySetRaw(DesktopEntry *entry, const char *group, const char *key,
                        const std::string &rawValue) {
    std::vector<size_t> found;

    VisitKey(entry, group, key, [&](size_t index) { found.push_back(index); });
    if (!found.empty()) {
        entry->lines[found[0]].value = rawValue;
        // Stops before found[0], the line that was just updated. Going from the back keeps the
        // remaining indices right.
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
                // Ends at the next header, so when the group is repeated the key goes into its
                // first block.
                if (inGroup) {
                    break;
                }
                inGroup = line.group == group;
                if (inGroup) {
                    groupSeen = true;
                    // Covers a group without keys: the new key goes directly below the header.
                    insertAt = index + 1;
                }
            } else if (inGroup && line.kind == kDesktopLineKey) {
                // Moves on only for key lines, so blank lines and comments after the last key stay
                // below the new one. With a header at 0, a key at 1, a blank at 2 and another
                // header at 3, the key is inserted at 2.
                insertAt = index + 1;
            }
        }
        if (!groupSeen) {
            // A blank line sets the new group apart from what is above it; an empty entry needs
            // none.
            if (!entry->lines.empty()) {
                entry->lines.push_back({kDesktopLineOther, "", "", "", ""});
            }
            // The text field has to hold the bracketed header, because DesktopEntryFormat writes
            // that field for group lines, while lookups compare the bare name.
            entry->lines.push_back(
                {kDesktopLineGroup, std::string("[") + group + "]", group, "", ""});
            insertAt = entry->lines.size();
        }
        entry->lines.insert(entry->lines.begin() + (ptrdiff_t)insertAt,
                            {kDesktopLineKey, "", "", key, rawValue});
    }
}

// Does not escape ';', so a list value has to be prepared by the caller and stored with
// DesktopEntrySetRaw.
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
            // Parsing strips carriage returns at the end of a line, so a raw one there would be
            // lost.
            result += "\\r";
        } else if (character == ' ' && (index == 0 || index + 1 == text.size())) {
            // Only the outermost spaces need this, since trimming stops at the backslash. Two
            // spaces before "a" become "\s a", and a text of one space becomes "\s".
            result += "\\s";
        } else {
            result += character;
        }
    }
    *rawValue = std::move(result);
}

void DesktopStringUnescape(const std::string &rawValue, std::string *text) {
    std::string result;

    for (size_t index = 0; index < rawValue.size(); index++) {
        char character = rawValue[index];
        char replacement = '\0';
        if (character == '\\' && index + 1 < rawValue.size()) {
            switch (rawValue[index + 1]) {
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
        }
        if (replacement != '\0') {
            result += replacement;
            index++;
        } else {
            result += character;
        }
    }
    *text = std::move(result);
}

// ---- Exec ----------------------------------------------------------------------------

void DesktopExecBuild(const std::vector<std::string> &arguments, std::string *rawValue) {
    std::string command;

    for (size_t index = 0; index < arguments.size(); index++) {
        const std::string &argument = arguments[index];
        // An empty argument has to be written as a pair of quotes, or it would vanish between the
        // spaces.
        bool needsQuotes = argument.empty();
        for (char character : argument) {
            if (IsReservedExecCharacter(character)) {
                needsQuotes = true;
            }
        }
        if (index > 0) {
            command += ' ';
        }
        if (needsQuotes) {
            command += '"';
            for (char character : argument) {
                // The backslashes added here are doubled again by the string escape at the end.
                // One backslash in an argument becomes two inside the quotes and four in the raw
                // value; "$5" ends up as "\\$5" in quotes.
                if (IsQuotedEscapeCharacter(character)) {
                    command += '\\';
                }
                command += character;
            }
            command += '"';
        } else {
            command += argument;
        }
    }
    // Must run last and over the whole command, because DesktopExecParse undoes the string escapes
    // before it looks at quotes.
    DesktopStringEscape(command, rawValue);
}

OSStatus DesktopExecParse(const std::string &rawValue, std::vector<std::string> *arguments) {
    OSStatus err = noErr;
    std::string command;
    std::vector<std::string> result;
    std::string current;
    bool inArgument = false;
    size_t index = 0;

    DesktopStringUnescape(rawValue, &command);
    while (err == noErr && index < command.size()) {
        char character = command[index];
        if (character == ' ' || character == '\t' || character == '\n') {
            if (inArgument) {
                result.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
            index++;
        } else if (character == '"') {
            bool closed = false;
            inArgument = true;
            index++;
            while (err == noErr && !closed && index < command.size()) {
                char inner = command[index];
                if (inner == '"') {
                    closed = true;
                } else if (inner == '\\') {
                    if (index + 1 < command.size() && IsQuotedEscapeCharacter(command[index + 1])) {
                        current += command[index + 1];
                        index++;
                    } else {
                        err = kStatusParamError;
                    }
                } else if (inner == '`' || inner == '$') {
                    err = kStatusParamError;
                } else {
                    current += inner;
                }
                index++;
            }
            if (err == noErr && !closed) {
                err = kStatusParamError;
            }
        } else if (IsReservedExecCharacter(character)) {
            err = kStatusParamError;
        } else {
            current += character;
            inArgument = true;
            index++;
        }
    }
    if (err == noErr && inArgument) {
        result.push_back(std::move(current));
    }
    if (err == noErr && result.empty()) {
        err = kStatusParamError;
    }
    for (size_t item = 0; err == noErr && item < result.size(); item++) {
        const std::string &argument = result[item];
        for (size_t position = 0; err == noErr && position < argument.size(); position++) {
            if (argument[position] == '%') {
                if (position + 1 == argument.size()) {
                    err = kStatusParamError;
                }
                position++;
            }
        }
    }
    if (err == noErr) {
        *arguments = std::move(result);
    }
    return err;
}

// To be applied to plain text before DesktopExecBuild, which leaves percent signs alone. "50%"
// becomes "50%%"; without the doubling a launcher could read the sign as the start of a field
// code.
void DesktopExecFromLiteral(const std::string &literal, std::string *argument) {
    std::string result;

    for (char character : literal) {
        if (character == '%') {
            result += '%';
        }
        result += character;
    }
    *argument = std::move(result);
}

// Undoes DesktopExecFromLiteral, for arguments that come from DesktopExecParse. Signs are paired
// from the left: "%%f" gives the text "%f", while "%f" and "%%%" fail, the latter on its third
// sign.
OSStatus DesktopExecToLiteral(const std::string &argument, std::string *literal) {
    OSStatus err = noErr;
    std::string result;

    for (size_t index = 0; err == noErr && index < argument.size(); index++) {
        if (argument[index] == '%') {
            if (index + 1 < argument.size() && argument[index + 1] == '%') {
                result += '%';
                index++;
            } else {
                err = kStatusParamError;
            }
        } else {
            result += argument[index];
        }
    }
    if (err == noErr) {
        *literal = std::move(result);
    }
    return err;
}
