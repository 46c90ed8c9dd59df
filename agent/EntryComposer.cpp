#include "EntryComposer.h"

#include <vector>

#include "platform/DesktopEntry.h"

const char kEntrySuffix[] = ".desktop";
static const char kPathKey[] = "X-Tolvane-Path";
static const char kHiddenKey[] = "X-Tolvane-Hidden";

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
    size_t slash = program.rfind('/');
    std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    return base == "xdg-open" && (slash == std::string::npos || program[0] == '/');
}

bool FindExecTarget(const std::string &rawExec, std::string *target) {
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    bool certain = DesktopExecParse(rawExec, &arguments) == noErr;

    for (size_t index = 0; certain && index < arguments.size(); index++) {
        std::string literal;
        certain = DesktopExecToLiteral(arguments[index], &literal) == noErr;
        literals.push_back(literal);
    }
    if (certain) {
        if (literals.size() == 1 && literals[0][0] == '/') {
            *target = literals[0];
        } else if (literals.size() == 2 && IsXdgOpen(literals[0]) && literals[1][0] == '/') {
            *target = literals[1];
        } else {
            certain = false;
        }
    }
    return certain;
}

void DescribeEntry(const std::string &directory, const std::string &name,
                   const std::string &contents, EntryFile *file) {
    DesktopEntry entry;
    EntryFile result = {false, false, false, {"", false, "", directory + "/" + name, 0}, ""};

    if (DesktopEntryParse(contents.data(), contents.size(), &entry) == noErr) {
        for (const DesktopLine &line : entry.lines) {
            if (line.kind == kDesktopLineGroup && line.group == kDesktopEntryGroup) {
                result.valid = true;
            }
        }
    }
    if (result.valid) {
        std::string path;
        result.switchedOff = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "Hidden");
        result.noDisplay = DesktopEntryIsTrue(&entry, kDesktopEntryGroup, "NoDisplay");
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
    }
    *file = std::move(result);
}

bool EntryIsItem(const EntryFile *file) {
    return file != nullptr && file->valid && !file->switchedOff && !file->noDisplay;
}

// ---- composing -----------------------------------------------------------------------

std::string LastComponent(const std::string &path) {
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
    if (result.empty()) {
        result = "item";
    }
    return result;
}

// An application entry: a *.desktop file of Type=Application with a usable Exec.
// Its arguments, in field-code form, are what the new entry runs.
static bool ParseApplicationEntry(const EntryObject &object, DesktopEntry *entry,
                                  std::vector<std::string> *arguments) {
    std::string type;
    std::string exec;
    bool application =
        object.regularFile && object.entryContentsRead &&
        HasEntrySuffix(LastComponent(object.path)) &&
        DesktopEntryParse(object.entryContents.data(), object.entryContents.size(), entry) ==
            noErr &&
        DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Type", &type) == noErr &&
        type == "Application" &&
        DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Exec", &exec) == noErr &&
        DesktopExecParse(exec, arguments) == noErr;

    for (size_t index = 0; application && index < arguments->size(); index++) {
        const std::string &argument = (*arguments)[index];
        application = DesktopTextIsFaithful(argument.data(), argument.size());
    }
    return application;
}

static void CopyStringKey(const DesktopEntry *from, DesktopEntry *to, const char *key) {
    std::string value;

    if (DesktopEntryGetString(from, kDesktopEntryGroup, key, &value) == noErr && !value.empty() &&
        DesktopTextIsFaithful(value.data(), value.size())) {
        DesktopEntrySetString(to, kDesktopEntryGroup, key, value);
    }
}

void ComposeEntry(const EntryObject &object, bool hidden, std::string *contents,
                  std::string *baseName) {
    DesktopEntry entry;
    DesktopEntry application;
    std::vector<std::string> arguments;
    std::string name = LastComponent(object.path);
    std::string exec;
    std::string argument;
    bool isApplication = ParseApplicationEntry(object, &application, &arguments);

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
    } else {
        arguments.clear();
        *baseName = name;
        DesktopExecFromLiteral(object.path, &argument);
        if (!(object.regularFile && object.executable)) {
            arguments.push_back("xdg-open");
        }
        arguments.push_back(argument);
    }
    if (name.empty()) {
        name = object.path;  // the root directory
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, "Name", name);
    DesktopExecBuild(arguments, &exec);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Exec", exec);
    if (isApplication) {
        std::string terminal;
        CopyStringKey(&application, &entry, "TryExec");
        CopyStringKey(&application, &entry, "Path");
        CopyStringKey(&application, &entry, "Icon");
        if (DesktopEntryGetRaw(&application, kDesktopEntryGroup, "Terminal", &terminal) == noErr &&
            (terminal == "true" || terminal == "false")) {
            DesktopEntrySetRaw(&entry, kDesktopEntryGroup, "Terminal", terminal);
        }
    }
    DesktopEntrySetString(&entry, kDesktopEntryGroup, kPathKey, object.path);
    DesktopEntrySetRaw(&entry, kDesktopEntryGroup, kHiddenKey, hidden ? "true" : "false");
    DesktopEntryFormat(&entry, contents);
}

void ComposeOverride(const EntryFile &switchedOff, std::string *contents) {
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
    DesktopEntryFormat(&entry, contents);
}
