// Which autostart entries the user's session really starts.
//
// An effective entry (after the same-name rule) is a login item of this session
// when the desktop named by XDG_CURRENT_DESKTOP would start it and show it in its
// startup tools. The rules read the entry's keys as the sessions' readers do
// (GLib's key file: booleans "true"/"1"/"false"/"0" with trailing white space,
// values with an unknown escape count as missing; on desktops other than GNOME,
// Hidden as systemd's generator reads it) and depend on nothing but the
// keys, the desktop list and whether a program can be found, which the caller
// answers. The rule table is in ARCHITECTURE.md; the columns, as the session
// managers behave (where one follows neither the format nor its peers, we follow
// the session manager):
//                          GNOME   KDE(systemd) XFCE     LXDE     LXQt
//   OnlyShowIn= (empty)    nowhere no limit     nowhere  nowhere  nowhere
//   desktop names          exact   exact        any case exact    any case
//   X-XFCE-Autostart-
//     Override=true        -       -            ignores OnlyShowIn/NotShowIn
//   X-GNOME-Autostart-
//     enabled=false        off     started      started  started  started
//   Hidden                 GLib    systemd's boolean (also read for the other three)
#pragma once

#include <string>
#include <vector>

#include "platform/files/DesktopEntry.h"

// The keys of an entry that the rules read, as its readers take them.
struct SessionKeys {
    bool hasType;
    std::string type;
    bool hidden;            // Hidden reads as true
    bool hiddenForSystemd;  // Hidden reads as true to systemd (yes, on, True...)
    bool noDisplay;         // NoDisplay reads as true
    bool gnomeSwitchedOff;  // X-GNOME-Autostart-enabled reads as false
    bool xfceOverride;      // X-XFCE-Autostart-Override reads as true
    bool hasOnlyShowIn;     // a readable OnlyShowIn, even an empty one
    std::vector<std::string> onlyShowIn;
    std::vector<std::string> notShowIn;  // empty when missing or unreadable
    bool hasTryExec;
    std::string tryExec;
    std::string gnomePhase;  // X-GNOME-Autostart-Phase, raw; may be empty
    bool hasGnomePhase;
    bool entryGroupFirst;  // [Desktop Entry] is the file's first group
};

void SessionKeysRead(const DesktopEntry *entry, SessionKeys *keys);

// The desktops of the session: XDG_CURRENT_DESKTOP split at ':', empty names
// dropped, in their order (the first that an entry names decides).
struct SessionDesktops {
    std::vector<std::string> names;
    std::string text;  // the variable as it was, for messages
};

void SessionDesktopsFromVariable(const char *value, SessionDesktops *desktops);  // null: unset

enum SessionVerdict {
    kSessionStarts,          // a login item
    kSessionNotApplication,  // Type is not Application
    kSessionHidden,          // Hidden=true: the entry is deleted
    kSessionGroupNotFirst,   // GLib reads only files whose first group is [Desktop Entry]
    kSessionOnlyShowIn,      // OnlyShowIn names none of the session's desktops
    kSessionNotShowIn,       // NotShowIn names the session's desktop
    kSessionSwitchedOff,     // X-GNOME-Autostart-enabled=false on a desktop that honours it
    kSessionPhase,           // X-GNOME-Autostart-Phase: the session manager starts it itself
    kSessionTryExecMissing,  // TryExec names no program that can be found
    kSessionNoDisplay,       // NoDisplay=true: started, but not shown as a login item
    kSessionAssistive,       // at-spi-*.desktop under XFCE: only with assistive technologies on
};

// Answers whether program (absolute, or a name to look up) can be run.
typedef bool (*SessionProgramFinder)(const std::string &program, void *context);

SessionVerdict SessionJudge(const SessionKeys *keys, const SessionDesktops *desktops,
                            SessionProgramFinder findProgram, void *context);

// The same for the entry file of that name (the name decides under XFCE, which
// starts at-spi-*.desktop only while assistive technologies are on).
SessionVerdict SessionJudgeNamed(const std::string &name, const SessionKeys *keys,
                                 const SessionDesktops *desktops,
                                 SessionProgramFinder findProgram, void *context);

// Whether the session reads the file that counts for a name together with the
// files of that name in the less important directories: xfce4-session merges
// them, so that a key the file lacks is taken from below.
bool SessionMergesBelow(const SessionDesktops *desktops);
// Takes into keys what xfce4-session takes from a file of the same name below:
// OnlyShowIn and TryExec, where keys has none. *programFound (whether keys'
// TryExec program can be found) follows the TryExec taken.
void SessionKeysInherit(SessionKeys *keys, bool *programFound, const SessionKeys *below,
                        bool belowProgramFound);
// Whether the session passes over a file that counts for its name to the next
// file of that name: gnome-session cannot load a file without Type (a user file
// holding only Hidden=true, say), and then starts the entry below it.
bool SessionPassesOver(const SessionKeys *keys, const SessionDesktops *desktops);
// Whether a session could show the entry as a login item: an application, not
// Hidden=true, not one the desktop treats as its own (NoDisplay=true,
// X-GNOME-Autostart-Phase). Only these keep a place in the order.
bool SessionMayList(const SessionKeys *keys);

// Why an entry is not a login item, for the log: "OnlyShowIn=KDE, this session is
// GNOME". Empty for kSessionStarts.
void SessionDescribeVerdict(SessionVerdict verdict, const SessionKeys *keys,
                            const SessionDesktops *desktops, std::string *reason);

// The real finder, as GLib looks up TryExec: a path with a slash must be an
// executable file that is not a directory; a bare name is looked up in the
// directories of context (a const char * holding PATH's value; null for the
// environment's PATH, and "/usr/bin:/bin" when that is unset).
bool SessionFindProgram(const std::string &program, void *context);
