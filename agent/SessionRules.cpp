#include "SessionRules.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// The desktops whose session manager honours X-GNOME-Autostart-enabled and reads
// entries through GLib: GNOME's own session (GNOME, and the sessions built on it,
// which name GNOME in the list: ubuntu:GNOME, GNOME-Classic:GNOME, Budgie:GNOME)
// and Unity's.
static bool IsGnomeSession(const SessionDesktops *desktops) {
    return std::any_of(desktops->names.begin(), desktops->names.end(),
                       [](const std::string &name) { return name == "GNOME" || name == "Unity"; });
}

// systemd's boolean, as its autostart generator reads Hidden: "1", "yes", "y",
// "true", "t" or "on" in any case is true, their opposites false, with white space
// around the value dropped; any other value makes the generator refuse the file.
enum SystemdBoolean { kSystemdFalse, kSystemdTrue, kSystemdInvalid };

static SystemdBoolean ReadSystemdBoolean(const std::string &raw) {
    static const char *const truths[] = {"1", "yes", "y", "true", "t", "on"};
    static const char *const falsehoods[] = {"0", "no", "n", "false", "f", "off"};
    size_t start = raw.find_first_not_of(" \t\r\n");
    size_t end = raw.find_last_not_of(" \t\r\n");
    std::string value = start == std::string::npos ? "" : raw.substr(start, end - start + 1);
    SystemdBoolean result = kSystemdInvalid;

    for (size_t index = 0; index < sizeof(truths) / sizeof(truths[0]); index++) {
        if (strcasecmp(value.c_str(), truths[index]) == 0) {
            result = kSystemdTrue;
        } else if (strcasecmp(value.c_str(), falsehoods[index]) == 0) {
            result = kSystemdFalse;
        }
    }
    return result;
}

// Whether systemd's generator leaves the entry out for its Hidden key: the last
// Hidden of [Desktop Entry] reads as true, or any of them is no boolean at all.
static bool HiddenForSystemd(const DesktopEntry *entry) {
    bool inEntryGroup = false;
    bool hidden = false;
    bool invalid = false;

    for (const DesktopLine &line : entry->lines) {
        if (line.kind == kDesktopLineGroup) {
            inEntryGroup = line.group == kDesktopEntryGroup;
        } else if (line.kind == kDesktopLineKey && inEntryGroup && line.key == "Hidden") {
            SystemdBoolean value = ReadSystemdBoolean(std::string(line.value));
            hidden = value == kSystemdTrue;
            invalid = invalid || value == kSystemdInvalid;
        }
    }
    return hidden || invalid;
}

// GLib reads a file as an application only when its first group is [Desktop Entry]
// (comments may come before it); systemd's generator and dex look for the group.
static bool EntryGroupFirst(const DesktopEntry *entry) {
    for (const DesktopLine &line : entry->lines) {
        if (line.kind == kDesktopLineGroup) {
            return line.group == kDesktopEntryGroup;
        }
    }
    return false;
}

void SessionKeysRead(const DesktopEntry *entry, SessionKeys *keys) {
    SessionKeys result = {false, "", false, false, false, false, false, false,
                          {},    {}, false, "", "", false, false};
    bool enabled = true;

    result.hasType =
        DesktopEntryGetString(entry, kDesktopEntryGroup, "Type", &result.type) == noErr;
    result.hidden = DesktopEntryIsTrue(entry, kDesktopEntryGroup, "Hidden");
    result.hiddenForSystemd = HiddenForSystemd(entry);
    result.entryGroupFirst = EntryGroupFirst(entry);
    result.noDisplay = DesktopEntryIsTrue(entry, kDesktopEntryGroup, "NoDisplay");
    result.xfceOverride =
        DesktopEntryIsTrue(entry, kDesktopEntryGroup, "X-XFCE-Autostart-Override");
    result.gnomeSwitchedOff = DesktopEntryGetBoolean(entry, kDesktopEntryGroup,
                                                     "X-GNOME-Autostart-enabled",
                                                     &enabled) == noErr &&
                              !enabled;
    // An unreadable list is no list, as its readers take it.
    result.hasOnlyShowIn = DesktopEntryGetStringList(entry, kDesktopEntryGroup, "OnlyShowIn",
                                                     &result.onlyShowIn) == noErr;
    if (DesktopEntryGetStringList(entry, kDesktopEntryGroup, "NotShowIn", &result.notShowIn) !=
        noErr) {
        result.notShowIn.clear();
    }
    result.hasTryExec =
        DesktopEntryGetString(entry, kDesktopEntryGroup, "TryExec", &result.tryExec) == noErr;
    result.hasGnomePhase = DesktopEntryGetRaw(entry, kDesktopEntryGroup, "X-GNOME-Autostart-Phase",
                                              &result.gnomePhase) == noErr;
    *keys = std::move(result);
}

void SessionDesktopsFromVariable(const char *value, SessionDesktops *desktops) {
    SessionDesktops result;
    std::string text = value != nullptr ? value : "";
    size_t start = 0;

    while (start < text.size()) {
        size_t end = text.find(':', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            result.names.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    result.text = std::move(text);
    *desktops = std::move(result);
}

// The session managers' columns of the rule table (ARCHITECTURE.md), as each
// one's reader behaves: the first desktop of the list that names one decides;
// any other desktop is judged as systemd's generator judges it (KDE Plasma and
// the desktops that start entries through systemd).
enum SessionColumn { kColumnSystemd, kColumnGnome, kColumnXfce, kColumnLxde, kColumnLxqt };

static SessionColumn ColumnOf(const SessionDesktops *desktops) {
    SessionColumn column = kColumnSystemd;
    bool decided = IsGnomeSession(desktops);

    if (decided) {
        column = kColumnGnome;
    }
    for (size_t index = 0; !decided && index < desktops->names.size(); index++) {
        const std::string &name = desktops->names[index];
        decided = true;
        if (strcasecmp(name.c_str(), "XFCE") == 0) {
            column = kColumnXfce;
        } else if (name == "LXDE") {
            column = kColumnLxde;
        } else if (name == "LXQt") {
            column = kColumnLxqt;
        } else {
            decided = name == "KDE";
        }
    }
    return column;
}

static bool Contains(const std::vector<std::string> &list, const std::string &name,
                     bool anyCase) {
    return std::any_of(list.begin(), list.end(), [&](const std::string &item) {
        return anyCase ? strcasecmp(item.c_str(), name.c_str()) == 0 : item == name;
    });
}

// GLib's rule, which the others share: the first of the session's desktops that
// either list names decides; when neither names one, the entry shows unless it
// has an OnlyShowIn. An OnlyShowIn without a name (OnlyShowIn=) is "nowhere" to
// every session manager but systemd's generator, which takes it as no
// restriction. xfce4-session and lxqt-session match names in any case, and
// xfce4-session starts an entry with X-XFCE-Autostart-Override=true whatever the
// lists say.
static SessionVerdict JudgeShowIn(const SessionKeys *keys, const SessionDesktops *desktops,
                                  SessionColumn column) {
    SessionVerdict verdict = kSessionStarts;
    bool anyCase = column == kColumnXfce || column == kColumnLxqt;
    bool decided = column == kColumnXfce && keys->xfceOverride;
    bool restricted = keys->hasOnlyShowIn;

    for (size_t index = 0; !decided && index < desktops->names.size(); index++) {
        const std::string &name = desktops->names[index];
        if (keys->hasOnlyShowIn && Contains(keys->onlyShowIn, name, anyCase)) {
            decided = true;
        } else if (Contains(keys->notShowIn, name, anyCase)) {
            verdict = kSessionNotShowIn;
            decided = true;
        }
    }
    if (restricted && column == kColumnSystemd) {
        restricted = std::any_of(keys->onlyShowIn.begin(), keys->onlyShowIn.end(),
                                 [](const std::string &name) { return !name.empty(); });
    }
    if (!decided && restricted) {
        verdict = kSessionOnlyShowIn;
    }
    return verdict;
}

SessionVerdict SessionJudge(const SessionKeys *keys, const SessionDesktops *desktops,
                            SessionProgramFinder findProgram, void *context) {
    SessionVerdict verdict = kSessionStarts;

    bool gnome = IsGnomeSession(desktops);

    if (gnome ? keys->hidden : keys->hidden || keys->hiddenForSystemd) {
        verdict = kSessionHidden;
    } else if (gnome && !keys->entryGroupFirst) {
        verdict = kSessionGroupNotFirst;
    } else if (!keys->hasType || keys->type != "Application") {
        verdict = kSessionNotApplication;
    } else {
        verdict = JudgeShowIn(keys, desktops, ColumnOf(desktops));
    }
    if (verdict == kSessionStarts && keys->gnomeSwitchedOff && IsGnomeSession(desktops)) {
        verdict = kSessionSwitchedOff;
    }
    if (verdict == kSessionStarts && keys->hasGnomePhase) {
        verdict = kSessionPhase;
    }
    // An empty TryExec names no program to GLib; systemd's generator finds none.
    if (verdict == kSessionStarts && keys->hasTryExec &&
        (keys->tryExec.empty() ? !IsGnomeSession(desktops)
                               : !findProgram(keys->tryExec, context))) {
        verdict = kSessionTryExecMissing;
    }
    if (verdict == kSessionStarts && keys->noDisplay) {
        verdict = kSessionNoDisplay;
    }
    return verdict;
}

SessionVerdict SessionJudgeNamed(const std::string &name, const SessionKeys *keys,
                                 const SessionDesktops *desktops,
                                 SessionProgramFinder findProgram, void *context) {
    SessionVerdict verdict = SessionJudge(keys, desktops, findProgram, context);

    if ((verdict == kSessionStarts || verdict == kSessionNoDisplay) &&
        ColumnOf(desktops) == kColumnXfce && name.compare(0, 7, "at-spi-") == 0) {
        verdict = kSessionAssistive;
    }
    return verdict;
}

bool SessionMergesBelow(const SessionDesktops *desktops) {
    return ColumnOf(desktops) == kColumnXfce;
}

void SessionKeysInherit(SessionKeys *keys, bool *programFound, const SessionKeys *below,
                        bool belowProgramFound) {
    if (!keys->hasOnlyShowIn && below->hasOnlyShowIn) {
        keys->hasOnlyShowIn = true;
        keys->onlyShowIn = below->onlyShowIn;
    }
    if (!keys->hasTryExec && below->hasTryExec) {
        keys->hasTryExec = true;
        keys->tryExec = below->tryExec;
        *programFound = belowProgramFound;
    }
}

bool SessionPassesOver(const SessionKeys *keys, const SessionDesktops *desktops) {
    return IsGnomeSession(desktops) && !keys->hasType;
}

bool SessionMayList(const SessionKeys *keys) {
    return keys->hasType && keys->type == "Application" && !keys->hidden && !keys->noDisplay &&
           !keys->hasGnomePhase;
}

// Text from a file, fit for one log line: control characters become '?', and at
// most 200 bytes are kept.
static std::string ForLog(const std::string &text) {
    const size_t limit = 200;
    std::string result;

    for (size_t index = 0; index < text.size() && index < limit; index++) {
        unsigned char character = (unsigned char)text[index];
        result += (character < 0x20 || character == 0x7F) ? '?' : (char)character;
    }
    if (text.size() > limit) {
        result += "...";
    }
    return result;
}

static std::string JoinList(const std::vector<std::string> &list) {
    std::string result;

    for (size_t index = 0; index < list.size(); index++) {
        result += index > 0 ? ";" : "";
        result += list[index];
    }
    return ForLog(result);
}

void SessionDescribeVerdict(SessionVerdict verdict, const SessionKeys *keys,
                            const SessionDesktops *desktops, std::string *reason) {
    std::string session = desktops->names.empty()
                              ? std::string("this session names no desktop")
                              : "this session is " + ForLog(desktops->text);
    std::string result;

    switch (verdict) {
        case kSessionStarts:
            break;
        case kSessionNotApplication:
            result = keys->hasType ? "Type=" + ForLog(keys->type) + ", only applications start"
                                   : std::string("no Type, only applications start");
            break;
        case kSessionHidden:
            result = keys->hidden ? std::string("Hidden=true, the entry is switched off")
                                  : "Hidden is not false as systemd reads it, " + session;
            break;
        case kSessionGroupNotFirst:
            result = "[Desktop Entry] is not the file's first group, " + session;
            break;
        case kSessionOnlyShowIn:
            result = "OnlyShowIn=" + JoinList(keys->onlyShowIn) + ", " + session;
            break;
        case kSessionNotShowIn:
            result = "NotShowIn=" + JoinList(keys->notShowIn) + ", " + session;
            break;
        case kSessionSwitchedOff:
            result = "X-GNOME-Autostart-enabled=false, " + session;
            break;
        case kSessionPhase:
            result = "X-GNOME-Autostart-Phase=" + ForLog(keys->gnomePhase) +
                     ", the session manager starts it itself";
            break;
        case kSessionTryExecMissing:
            result = "TryExec=" + ForLog(keys->tryExec) + ", no such program";
            break;
        case kSessionNoDisplay:
            result = "NoDisplay=true, started but not shown as a login item";
            break;
        case kSessionAssistive:
            result = "at-spi-*, started only while assistive technologies are on, " + session;
            break;
    }
    *reason = std::move(result);
}

static bool IsExecutableFile(const std::string &path) {
    struct stat status;

    return access(path.c_str(), X_OK) == 0 && stat(path.c_str(), &status) == 0 &&
           !S_ISDIR(status.st_mode);
}

bool SessionFindProgram(const std::string &program, void *context) {
    const char *variable = context != nullptr ? (const char *)context : getenv("PATH");
    std::string directories = variable != nullptr ? variable : "/usr/bin:/bin";
    bool found = false;
    size_t start = 0;

    if (program.empty()) {
        found = false;
    } else if (program.find('/') != std::string::npos) {
        found = IsExecutableFile(program);
    } else {
        while (!found && start <= directories.size()) {
            size_t end = directories.find(':', start);
            if (end == std::string::npos) {
                end = directories.size();
            }
            // An empty entry is the current directory, as in a shell.
            std::string directory = end > start ? directories.substr(start, end - start) : ".";
            found = IsExecutableFile(directory + "/" + program);
            start = end + 1;
        }
    }
    return found;
}
