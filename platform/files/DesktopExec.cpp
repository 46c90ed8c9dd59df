// Exec values of Desktop Entry files: split into arguments in field-code form and
// built from them, with the quoting that the launchers read.
#include <string.h>

#include "platform/files/DesktopEntry.h"

// Characters that make an Exec argument need quotes.
static bool IsReservedExecCharacter(char character) {
    return strchr(" \t\n\"'\\><~|&;$*?#()`", character) != nullptr && character != '\0';
}

// Characters that must carry a backslash inside a quoted Exec argument.
static bool IsQuotedEscapeCharacter(char character) {
    return character == '"' || character == '`' || character == '$' || character == '\\';
}

void DesktopExecBuild(const std::vector<std::string> &arguments, std::string *rawValue) {
    std::string command;

    for (size_t index = 0; index < arguments.size(); index++) {
        const std::string &argument = arguments[index];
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
    DesktopStringEscape(command, rawValue);
}

// Where the run of characters from position that an argument takes as they are
// ends: outside quotes at white space, a quote or a reserved character; inside
// them at a quote, a backslash, '`' or '$'.
static size_t PlainRunEnd(const std::string &command, size_t position, bool quoted) {
    while (position < command.size()) {
        char character = command[position];
        if (quoted ? (character == '"' || character == '\\' || character == '`' ||
                      character == '$')
                   : IsReservedExecCharacter(character)) {
            break;
        }
        position++;
    }
    return position;
}

OSStatus DesktopExecParse(const std::string &rawValue, std::vector<std::string> *arguments) {
    OSStatus err = noErr;
    std::string command;
    std::vector<std::string> result;
    std::string current;
    bool inArgument = false;
    size_t index = 0;

    DesktopStringUnescape(rawValue, &command);
    bool hasPercent = command.find('%') != std::string::npos;
    // Launchers replace field codes in the whole command before they split it, so
    // a '%' before a quote would take the quote with it: no command we can split.
    for (size_t position = 0; hasPercent && err == noErr && position + 1 < command.size();
         position++) {
        if (command[position] == '%') {
            if (command[position + 1] == '"') {
                err = kStatusParamError;
            }
            position++;
        }
    }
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
                size_t end = PlainRunEnd(command, index, true);
                current.append(command, index, end - index);
                index = end;
                if (index == command.size()) {
                    break;  // never closed
                }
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
                } else {
                    err = kStatusParamError;  // '`' or '$' not escaped
                }
                index++;
            }
            if (err == noErr && !closed) {
                err = kStatusParamError;
            }
        } else if (IsReservedExecCharacter(character)) {
            err = kStatusParamError;
        } else {
            size_t end = PlainRunEnd(command, index, false);
            current.append(command, index, end - index);
            inArgument = true;
            index = end;
        }
    }
    if (err == noErr && inArgument) {
        result.push_back(std::move(current));
    }
    if (err == noErr && result.empty()) {
        err = kStatusParamError;
    }
    for (size_t item = 0; hasPercent && err == noErr && item < result.size(); item++) {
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
