#include "EntryComposer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/files/DesktopEntry.h"
#include "platform/PropertyList.h"

const char kEntrySuffix[] = ".desktop";
static const char kPathKey[] = "X-Tolvane-Path";
static const char kHiddenKey[] = "X-Tolvane-Hidden";
static const char kOrderKey[] = "X-Tolvane-Order";
static const char kExecKey[] = "X-Tolvane-Exec";
static const char kDisabledKey[] = "X-Tolvane-Disabled";
static const char kOverrideKey[] = "X-Tolvane-Override";
const char kStarterName[] = "quarvel-start";
const char kStarterInstalledPath[] = QUARVEL_STARTER_INSTALLED_PATH;

enum : size_t {
    kMaximumBaseNameLength = 64,
};

bool HasEntrySuffix(const std::string &name) {
    size_t suffixLength = sizeof(kEntrySuffix) - 1;
    return name.size() > suffixLength &&
           name.compare(name.size() - suffixLength, suffixLength, kEntrySuffix) == 0;
}

// ---- reading -------------------------------------------------------------------------

static bool IsXdgOpen(const std::string &program) {
    // A bare "xdg-open" and an absolute "/usr/bin/xdg-open" pass; a relative "bin/xdg-open" does
    // not, since what it names depends on the working directory.
    size_t slash = program.rfind('/');
    std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    return base == "xdg-open" && (slash == std::string::npos || program[0] == '/');
}

// The absolute path of a file:// URL with an empty or "localhost" host, %XX
// decoded; false for anything else (other hosts, queries, fragments, %00, bad
// escapes, a path that is no faithful text). The scheme and host are taken as
// written, and a raw space as %20 would be: the platform's URL parser does the
// decoding and the other refusals.
static bool FileURLToPath(const std::string &url, std::string *path) {
    static const char scheme[] = "file://";
    const size_t schemeLength = sizeof(scheme) - 1;
    std::string text;
    PLStringRef string = nullptr;
    PLURLRef parsed = nullptr;
    const UInt8 *bytes = nullptr;
    PLIndex count = 0;
    // The order of the tests matters: compare throws when its start lies past the end of the
    // string, and the scheme test first proves that at least schemeLength bytes are there.
    bool valid = url.compare(0, schemeLength, scheme) == 0 &&
                 (url.compare(schemeLength, 1, "/") == 0 ||
                  url.compare(schemeLength, 10, "localhost/") == 0);

    if (valid) {
        for (char character : url) {
            text += character == ' ' ? std::string("%20") : std::string(1, character);
        }
        string = PLStringCreateWithBytes(nullptr, (const UInt8 *)text.data(), (PLIndex)text.size());
        parsed = string != nullptr ? PLURLCreateWithString(nullptr, string) : nullptr;
        bytes = parsed != nullptr ? PLURLGetFileSystemBytes(parsed, &count) : nullptr;
        valid = bytes != nullptr && DesktopTextIsFaithful((const char *)bytes, (size_t)count);
    }
    // The bytes come from parsed, so they are copied out before the releases below. On failure
    // *path is left as it was.
    if (valid) {
        path->assign((const char *)bytes, (size_t)count);
    }
    if (parsed != nullptr) {
        PLRelease(parsed);
    }
    if (string != nullptr) {
        PLRelease(string);
    }
    return valid;
}

// Cuts UTF-8 text to at most size bytes, never inside a character.
static void CutToCharacters(std::string *text, size_t size) {
    if (text->size() > size) {
        // Bytes of the form 10xxxxxx continue a character, so the test looks at the first byte to
        // be dropped. Cutting "aé" (61 C3 A9) to 2 finds A9, steps back to 1, finds C3 there, and
        // leaves "a".
        while (size > 0 && ((unsigned char)(*text)[size] & 0xC0) == 0x80) {
            size--;
        }
        text->resize(size);
    }
}

bool FindExecTarget(const std::string &rawExec, std::string *target) {
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    bool certain = DesktopExecParse(rawExec, &arguments) == noErr;

    // A single argument that has no literal form makes the whole command uncertain, because its
    // value is known only when the entry is launched.
    for (size_t index = 0; certain && index < arguments.size(); index++) {
        std::string literal;
        certain = DesktopExecToLiteral(arguments[index], &literal) == noErr;
        literals.push_back(literal);
    }
    // "/usr/bin/xdg-open /tmp/a" gives "/tmp/a", while "viewer /tmp/a" gives nothing, as an
    // unknown program may do anything with its argument. An empty argument fails the '/' test
    // without harm, since indexing a std::string at its size yields a zero character.
    if (certain) {
        if (literals.size() == 1 && literals[0][0] == '/') {
            *target = literals[0];
        } else if (literals.size() == 2 && IsXdgOpen(literals[0]) && literals[1][0] == '/') {
            *target = literals[1];
        } else if (literals.size() == 2 && IsXdgOpen(literals[0]) &&
                   FileURLToPath(literals[1], target)) {
            certain = true;
        } else {
            certain = false;
        }
    }
    return certain;
}

// X-Tolvane-Order: decimal digits only, not 0, within 64 bits; else 0.
static uint64_t ReadOrderStamp(const DesktopEntry *entry) {
    std::string text;
    uint64_t stamp = 0;
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum in the
    // loop cannot overflow. Longer text reads as 0, even when the extra digits are leading zeros.
    bool isValid = DesktopEntryGetRaw(entry, kDesktopEntryGroup, kOrderKey, &text) == noErr &&
                   !text.empty() && text.size() <= 19;

    for (size_t index = 0; isValid && index < text.size(); index++) {
        isValid = text[index] >= '0' && text[index] <= '9';
        stamp = stamp * 10 + (uint64_t)(text[index] - '0');
    }
    return isValid ? stamp : 0;
}

void DescribeEntry(const std::string &directory, const std::string &name,
                   const std::string &contents, EntryFile *file) {
    DesktopEntry entry;
    EntryFile result = {
        false, {}, kSessionStarts, false, {"", false, "", directory + "/" + name, 0}, ""};

    if (DesktopEntryParse(contents.data(), contents.size(), &entry) == noErr) {
        for (const DesktopLine &line : entry.lines) {
            if (line.kind == kDesktopLineGroup && line.group == kDesktopEntryGroup) {
                result.valid = true;
            }
        }
    }
    if (result.valid) {
        std::string path;
        SessionKeysRead(&entry, &result.keys);
        result.item.hidden = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, kHiddenKey);
        if (DesktopEntryGetString(&entry, kDesktopEntryGroup, "Name", &result.item.name) != noErr) {
            result.item.name = name.substr(0, name.size() - (sizeof(kEntrySuffix) - 1));
        }
        DesktopEntryGetRaw(&entry, kDesktopEntryGroup, "Exec", &result.exec);
        if (DesktopEntryGetString(&entry, kDesktopEntryGroup, kPathKey, &path) == noErr &&
            !path.empty() && path[0] == '/') {
            result.item.path = path;
        } else if (!FindExecTarget(result.exec, &result.item.path)) {
            result.item.path = result.item.file;
        }
        CutToCharacters(&result.item.name, kMaximumItemNameSize);
        result.orderStamp = ReadOrderStamp(&entry);
        // Switched off by us, not deleted: only while Hidden still says so.
        result.disabled = result.keys.hidden &&
                          DesktopEntryIsTrue(&entry, kDesktopEntryGroup, kDisabledKey);
        result.override = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, kOverrideKey);
    }
    result.tooLong = result.item.path.size() > kMaximumItemPathSize ||
                     result.item.file.size() > kMaximumItemPathSize;
    *file = std::move(result);
}

// DescribeEntry leaves the verdict at kSessionStarts, so the answer says something about this
// session only after the caller has set the verdict.
bool EntryIsItem(const EntryFile *file) {
    return file != nullptr && file->valid && file->verdict == kSessionStarts && !file->tooLong;
}

// Neither the verdict nor tooLong is looked at, so an entry that is not listed here can still
// answer true.
bool EntryMayStart(const EntryFile *file) {
    return file != nullptr && file->valid && !file->keys.hidden;
}

// ---- composing -----------------------------------------------------------------------

std::string LastComponent(const std::string &path) {
    // For "/a/b/" end is 3 and slash is 2, which gives "b". Without any slash, rfind answers npos;
    // slash + 1 then wraps to 0 and end - slash to end + 1, so the whole name is taken.
    size_t end = path.find_last_not_of('/');
    std::string result;

    if (end != std::string::npos) {
        size_t slash = path.rfind('/', end);
        result = path.substr(slash + 1, end - slash);
    }
    return result;
}

std::string SafeBaseName(const std::string &name) {
    std::string result;

    for (char character : name) {
        bool kept = (character >= 'A' && character <= 'Z') ||
                    (character >= 'a' && character <= 'z') ||
                    (character >= '0' && character <= '9') || character == '_' ||
                    ((character == '.' || character == '-') && !result.empty());
        if (result.size() < kMaximumBaseNameLength) {
            result += kept ? character : '_';
        }
    }
    // xfce4-session starts at-spi-* entries only when assistive technologies
    // are on.
    if (result.empty() || strncasecmp(result.c_str(), "at-spi", 6) == 0) {
        result = result.empty() ? "item" : ("item-" + result).substr(0, kMaximumBaseNameLength);
    }
    return result;
}

// An application entry: a *.desktop file of Type=Application with a usable Exec.
// Its arguments, in field-code form, are what the new entry runs.
static bool ParseApplicationEntry(const EntryObject &object, DesktopEntry *entry,
                                  std::vector<std::string> *arguments) {
    std::string type;
    std::string exec;
    // Each step relies on the one before it, and the first failure stops the chain. By then *entry
    // and *arguments may already be partly filled, so a caller must not use them after false.
    bool application =
        object.regularFile && object.entryContentsRead &&
        HasEntrySuffix(LastComponent(object.path)) &&
        DesktopEntryParse(object.entryContents.data(), object.entryContents.size(), entry) ==
            noErr &&
        DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Type", &type) == noErr &&
        type == "Application" &&
        DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Exec", &exec) == noErr &&
        DesktopExecParse(exec, arguments) == noErr;

    // The arguments are written into a new entry, so one that its text could not hold faithfully
    // disqualifies the application; the object is then handled like an ordinary file.
    for (size_t index = 0; application && index < arguments->size(); index++) {
        const std::string &argument = (*arguments)[index];
        application = DesktopTextIsFaithful(argument.data(), argument.size());
    }
    return application;
}

// A value that is missing, empty or not faithful leaves the key out of the new entry altogether,
// rather than writing it empty.
static void CopyStringKey(const DesktopEntry *from, DesktopEntry *to, const char *key) {
    std::string value;

    if (DesktopEntryGetString(from, kDesktopEntryGroup, key, &value) == noErr && !value.empty() &&
        DesktopTextIsFaithful(value.data(), value.size())) {
        DesktopEntrySetString(to, kDesktopEntryGroup, key, value);
    }
}

// Whether every session reads a literal argument alike, written plain or quoted:
// none of them agrees on '%' (lxsession and lxqt-session pass "%%" on as it is),
// nor on '"', '$', '`' or '\' inside quotes (lxqt-session keeps the backslashes,
// systemd refuses such a program name), nor on '\'' (systemd again), nor on a
// trailing '~' (lxqt-session makes it the home directory). Control characters
// are left to the starter too.
static bool ReadAlikeEverywhere(const std::string &literal) {
    bool alike = !literal.empty() && literal.back() != '~';

    for (size_t index = 0; alike && index < literal.size(); index++) {
        unsigned char byte = (unsigned char)literal[index];
        alike = byte >= 0x20 && byte != 0x7F && strchr("%\"'$`\\", byte) == nullptr;
    }
    return alike;
}

// A path that every session runs as it is written, unquoted: the starter's own.
static bool IsPlainPath(const std::string &path) {
    bool plain = !path.empty() && path[0] == '/';

    for (size_t index = 0; plain && index < path.size(); index++) {
        char character = path[index];
        plain = (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
                (character >= '0' && character <= '9') || strchr("/._+-", character) != nullptr;
    }
    return plain;
}

static bool IsExecutable(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string EntryStarterPath() {
    char program[4096];
    ssize_t size = readlink("/proc/self/exe", program, sizeof program - 1);
    std::string found;

    if (size > 0) {
        std::string directory(program, (size_t)size);
        directory.resize(directory.rfind('/'));
        // Beside the agent in libexec/quarvel, or there from a bin directory.
        const std::string candidates[] = {directory + "/" + kStarterName,
                                          directory + "/../libexec/quarvel/" + kStarterName};
        for (const std::string &candidate : candidates) {
            char resolved[4096];
            if (found.empty() && IsExecutable(candidate) &&
                realpath(candidate.c_str(), resolved) != nullptr) {
                found = resolved;
            }
        }
    }
    return found.empty() || !IsPlainPath(found) ? std::string(kStarterInstalledPath) : found;
}

// Field codes of a copied application's Exec, as at login: no files or URLs (%f
// %F %u %U and the deprecated ones give nothing), %c the application's name, %k
// its entry, %i "--icon" and its icon, %% a percent sign. False for an argument
// that cannot be made literal (an unknown code).
static bool ExpandFieldCodes(const std::vector<std::string> &arguments, const DesktopEntry *entry,
                             const std::string &entryPath, std::vector<std::string> *literals) {
    std::string name;
    std::string icon;
    bool expanded = true;

    DesktopEntryGetString(entry, kDesktopEntryGroup, "Name", &name);
    DesktopEntryGetString(entry, kDesktopEntryGroup, "Icon", &icon);
    for (const std::string &argument : arguments) {
        std::string literal;
        bool onlyCodes = true;
        for (size_t index = 0; expanded && index < argument.size(); index++) {
            if (argument[index] != '%') {
                literal += argument[index];
                onlyCodes = false;
                continue;
            }
            char code = index + 1 < argument.size() ? argument[++index] : '\0';
            if (code == '%') {
                literal += '%';
                onlyCodes = false;
            } else if (code == 'c') {
                literal += name;
                onlyCodes = false;
            } else if (code == 'k') {
                literal += entryPath;
                onlyCodes = false;
            } else if (code == 'i' && argument == "%i") {
                if (!icon.empty()) {
                    literals->push_back("--icon");
                    literals->push_back(icon);
                }
            } else if (strchr("fFuUdDnNvm", code) == nullptr || code == '\0') {
                expanded = false;
            }
        }
        // An argument made only of codes that give nothing is no argument.
        if (expanded && !(onlyCodes && literal.empty())) {
            literals->push_back(literal);
        }
    }
    return expanded && !literals->empty();
}

void ComposeEntry(const EntryObject &object, bool hidden, const std::string &fileName,
                  std::string *contents, std::string *baseName, uint64_t orderStamp) {
    ComposeEntryWithStarter(object, hidden, EntryStarterPath(), fileName, contents, baseName,
                            orderStamp);
}

void ComposeEntryWithStarter(const EntryObject &object, bool hidden, const std::string &starter,
                             const std::string &fileName, std::string *contents,
                             std::string *baseName, uint64_t orderStamp) {
    DesktopEntry entry;
    DesktopEntry application;
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    std::string name = LastComponent(object.path);
    std::string exec;
    bool isApplication = ParseApplicationEntry(object, &application, &arguments);
    bool throughStarter = false;

    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Type", "Application");
    if (isApplication) {
        std::string applicationName;
        name.resize(name.size() - (sizeof(kEntrySuffix) - 1));
        *baseName = name;
        if (DesktopEntryGetString(&application, kDesktopEntryGroup, "Name", &applicationName) ==
                noErr &&
            !applicationName.empty() &&
            DesktopTextIsFaithful(applicationName.data(), applicationName.size())) {
            name = applicationName;
        }
        if (!ExpandFieldCodes(arguments, &application, object.path, &literals)) {
            // Nothing certain to run: an entry that no session starts.
            literals = {"false"};
        }
    } else {
        // An executable is run; a document or folder is opened by xdg-open.
        *baseName = name;
        if (!(object.regularFile && object.executable)) {
            literals.push_back("xdg-open");
        }
        literals.push_back(object.path);
    }
    for (const std::string &literal : literals) {
        throughStarter = throughStarter || !ReadAlikeEverywhere(literal);
    }
    if (name.empty()) {
        name = object.path;  // the root directory
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name", name);
    arguments.clear();
    for (const std::string &literal : literals) {
        std::string argument;
        DesktopExecFromLiteral(literal, &argument);
        arguments.push_back(argument);
    }
    DesktopExecBuild(arguments, &exec);
    if (throughStarter) {
        // The sessions read no single Exec alike for this item: the starter runs
        // it from X-Tolvane-Exec. Its one argument is the entry's file name, which
        // every session reads alike (only [A-Za-z0-9._-]). TryExec lets the
        // sessions skip the entry when the starter is gone.
        DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec",
                           starter + " " +
                               (fileName.empty() ? SafeBaseName(*baseName) + kEntrySuffix
                                                 : fileName));
        DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "TryExec", starter);
        DesktopEntrySetString(&entry, kDesktopEntryGroup, kExecKey, exec);
    } else {
        DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec", exec);
    }
    if (isApplication) {
        std::string terminal;
        if (!throughStarter) {
            CopyStringKey(&application, &entry, "TryExec");
        }
        CopyStringKey(&application, &entry, "Path");
        CopyStringKey(&application, &entry, "Icon");
        if (DesktopEntryGetRaw(&application, kDesktopEntryGroup, "Terminal", &terminal) == noErr &&
            (terminal == "true" || terminal == "false")) {
            DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Terminal", terminal);
        }
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, kPathKey, object.path);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kHiddenKey, hidden ? "true" : "false");
    if (orderStamp != 0) {
        DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kOrderKey, std::to_string(orderStamp));
    }
    DesktopEntryFormat(&entry, contents);
}

// The text's lines, each with its line end; false when it does not parse as an
// entry or the parser's lines are not the text's.
static bool SplitEntryLines(const std::string &contents, DesktopEntry *entry,
                            std::vector<std::string> *lines) {
    bool parsed = DesktopEntryParse(contents.data(), contents.size(), entry) == noErr;

    for (size_t position = 0; parsed && position < contents.size();) {
        size_t end = contents.find('\n', position);
        end = end == std::string::npos ? contents.size() : end + 1;
        lines->push_back(contents.substr(position, end - position));
        position = end;
    }
    return parsed && lines->size() == entry->lines.size();
}

// SwitchOffEntryText, with markDisabled also X-Tolvane-Disabled=true after Hidden.
static bool SwitchOffText(const std::string &contents, bool markDisabled,
                          std::string *switchedOff);

bool SwitchOffEntryText(const std::string &contents, std::string *switchedOff) {
    return SwitchOffText(contents, false, switchedOff);
}

bool DisableEntryText(const std::string &contents, std::string *disabled) {
    return SwitchOffText(contents, true, disabled);
}

bool EnableEntryText(const std::string &contents, std::string *enabled) {
    DesktopEntry entry;
    std::vector<std::string> lines;
    std::string result;
    bool inEntryGroup = false;
    bool parsed = SplitEntryLines(contents, &entry, &lines);

    for (size_t index = 0; parsed && index < lines.size(); index++) {
        const DesktopLine &line = entry.lines[index];
        if (line.kind == kDesktopLineGroup) {
            inEntryGroup = line.group == kDesktopEntryGroup;
        }
        if (!(inEntryGroup && line.kind == kDesktopLineKey &&
              (line.key == "Hidden" || line.key == kDisabledKey))) {
            result += lines[index];
        }
    }
    if (parsed) {
        *enabled = std::move(result);
    }
    return parsed;
}

static bool SwitchOffText(const std::string &contents, bool markDisabled,
                          std::string *switchedOff) {
    DesktopEntry entry;
    std::vector<std::string> lines;  // the text's lines, each with its line end
    std::string result;
    size_t insertAfter = 0;          // 1 + the line after which Hidden=true goes; 0: none
    bool hiddenSet = false;
    bool inEntryGroup = false;
    bool parsed = SplitEntryLines(contents, &entry, &lines);
    for (size_t index = 0; parsed && index < lines.size(); index++) {
        const DesktopLine &line = entry.lines[index];
        if (line.kind == kDesktopLineGroup) {
            inEntryGroup = line.group == kDesktopEntryGroup;
            if (inEntryGroup && insertAfter == 0) {
                insertAfter = index + 1;
            }
        } else if (line.kind == kDesktopLineKey && inEntryGroup) {
            if (insertAfter > 0 && !hiddenSet) {
                insertAfter = index + 1;
            }
            if (line.key == "Hidden") {
                // Keep what comes before the value and the line's own end.
                std::string &text = lines[index];
                size_t equals = text.find('=');
                size_t value = text.find_first_not_of(" \t", equals + 1);
                size_t lineEnd = text.find_first_of("\r\n", value == std::string::npos
                                                                 ? equals + 1
                                                                 : value);
                std::string ending = lineEnd == std::string::npos ? "" : text.substr(lineEnd);
                text = text.substr(0, value == std::string::npos ? text.size() - ending.size()
                                                                : value) +
                       "true" + ending;
                hiddenSet = true;
            }
        }
    }
    parsed = parsed && insertAfter > 0;
    for (size_t index = 0; parsed && index < lines.size(); index++) {
        result += lines[index];
        if ((!hiddenSet || markDisabled) && index + 1 == insertAfter) {
            const std::string &before = lines[index];
            bool crlf = before.size() >= 2 && before.compare(before.size() - 2, 2, "\r\n") == 0;
            const char *ending = crlf ? "\r\n" : "\n";
            if (before.empty() || before.back() != '\n') {
                result += '\n';  // a last line without its line end
            }
            if (!hiddenSet) {
                result.append("Hidden=true").append(ending);
            }
            if (markDisabled) {
                result.append(kDisabledKey).append("=true").append(ending);
            }
        }
    }
    if (parsed) {
        *switchedOff = std::move(result);
    }
    return parsed;
}

void ComposeOverride(const EntryFile &switchedOff, std::string *contents) {
    ComposeMarkedOverride(switchedOff, false, contents);
}

void ComposeMarkedOverride(const EntryFile &switchedOff, bool disabled, std::string *contents) {
    DesktopEntry entry;
    std::vector<std::string> arguments;
    std::string exec = "true";
    const std::string &name = switchedOff.item.name;

    if (DesktopExecParse(switchedOff.exec, &arguments) == noErr) {
        DesktopExecBuild(arguments, &exec);
    }
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Type", "Application");
    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name",
                          DesktopTextIsFaithful(name.data(), name.size()) ? name
                                                                          : std::string("Login item"));
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec", exec);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Hidden", "true");
    if (disabled) {
        // What the item was, for a listing of what is off.
        const std::string &path = switchedOff.item.path;
        DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kDisabledKey, "true");
        if (!path.empty() && path[0] == '/' && DesktopTextIsFaithful(path.data(), path.size())) {
            DesktopEntrySetString(&entry, kDesktopEntryGroup, kPathKey, path);
        }
        if (switchedOff.item.hidden) {
            DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kHiddenKey, "true");
        }
    }
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kOverrideKey, "true");
    DesktopEntryFormat(&entry, contents);
}
