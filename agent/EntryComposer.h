// Autostart entries as text and as records: what an entry file says (its item,
// whether it counts), and the text of the entries the store writes.
//
// Every function here is pure: text in, record or text out. Reading and writing
// the files, and deciding which file of a name counts, belong to the store.
#pragma once

#include <stdint.h>

#include <string>

#include "SessionRules.h"
#include "platform/Status.h"

extern const char kEntrySuffix[];  // ".desktop"

// What one item may add to a listing, whatever other programs wrote: its path and
// its entry file each shorter than PATH_MAX (an entry whose paths are longer is no
// item we can list), its name cut to kMaximumItemNameSize bytes.
enum : size_t {
    kMaximumItemPathSize = 4095,  // PATH_MAX less its terminating zero
    kMaximumItemNameSize = 1024,
};

struct AutostartItem {
    std::string path;  // what the item opens at login
    bool hidden;       // to be started hidden
    std::string name;  // the entry's Name
    std::string file;  // the entry file that counts
    uint64_t serial;   // new whenever the entry is read or written: a cache key
};

// What one entry file says.
struct EntryFile {
    bool valid;              // read and parsed, with a [Desktop Entry] group
    SessionKeys keys;        // what the session rules read
    SessionVerdict verdict;  // what they answer for this session; set by the store
    bool tooLong;            // its path or its file is longer than kMaximumItemPathSize
    AutostartItem item;
    std::string exec;     // the raw Exec value, for overrides
    uint64_t orderStamp;  // X-Tolvane-Order of an entry the agent added; 0 for none
    bool disabled;        // switched off by us (X-Tolvane-Disabled) and Hidden
    bool override;        // written whole by us over a system entry (X-Tolvane-Override)
};

// True for a file name that ends in ".desktop" and has something before it.
bool HasEntrySuffix(const std::string &name);

// The record of the entry file directory/name with these contents. item.file is
// directory/name; item.serial is left 0 and verdict kSessionStarts for the caller
// to set. item.name is cut to kMaximumItemNameSize bytes at a character boundary.
void DescribeEntry(const std::string &directory, const std::string &name,
                   const std::string &contents, EntryFile *file);

// Whether the entry is a login item: valid, the session starts and shows it, and
// it is not too long to list.
bool EntryIsItem(const EntryFile *file);
// Whether some session could start the entry: valid and not Hidden=true. Such an
// entry in a system directory needs a user override to be removed.
bool EntryMayStart(const EntryFile *file);

// What an entry that the store did not write opens: the absolute program that an
// Exec value runs alone, or the absolute object that `xdg-open` opens, given as a
// path or as a file:// URL (empty or "localhost" host, %XX decoded). False when
// nothing is certain.
bool FindExecTarget(const std::string &rawExec, std::string *target);

// A file name stem from an object's name: only [A-Za-z0-9._-], never starting with
// '.' or '-' (so never "." or ".." nor hidden), at most 64 bytes, never empty,
// never "at-spi..." (which xfce4-session starts only for assistive technologies).
std::string SafeBaseName(const std::string &name);

// The last component of a path, without trailing slashes ("" for "/").
std::string LastComponent(const std::string &path);

// The object an entry is made for, as the store found it on disk.
struct EntryObject {
    std::string path;           // absolute, faithful to a Desktop Entry string
    bool regularFile;           // a regular file (not a folder or device)
    bool executable;            // a regular file that may be run
    std::string entryContents;  // when it is a regular *.desktop file: its text
    bool entryContentsRead;     // whether entryContents holds that text
};

// The entry that starts the object at login, hidden or not: an application entry
// (a *.desktop of Type=Application whose Exec parses) starts its application, its
// field codes taken as at login (no files; %c, %k, %i expanded), an executable
// file is run, anything else is opened with xdg-open. Exec names the program
// directly when every session reads its arguments alike; otherwise the entry runs
// the starter (EntryStarterPath), which reads the arguments from the entry. An
// application whose Exec has unknown field codes gets an entry that runs `false`.
// The starter is given the entry's file name, fileName: the name the entry takes
// in the user's autostart directory, made of SafeBaseName's characters and the
// suffix; empty for the first name the store tries, SafeBaseName(*baseName) and
// the suffix. *baseName receives the stem of the new file's name (before
// SafeBaseName). orderStamp, when not 0, is written as X-Tolvane-Order: where the
// agent placed the item among those it added, so that the place is as durable as
// the entry itself.
void ComposeEntry(const EntryObject &object, bool hidden, const std::string &fileName,
                  std::string *contents, std::string *baseName, uint64_t orderStamp = 0);
// The same with the starter's path given.
void ComposeEntryWithStarter(const EntryObject &object, bool hidden, const std::string &starter,
                             const std::string &fileName, std::string *contents,
                             std::string *baseName, uint64_t orderStamp = 0);

// The starter program: beside the running program (the agent's libexec/quarvel),
// or in libexec/quarvel of the prefix of a program in bin; else where an install
// puts it. Only a path that every session runs unquoted is taken.
extern const char kStarterName[];           // "quarvel-start"
extern const char kStarterInstalledPath[];  // the install's own
std::string EntryStarterPath();

// The same entry text switched off: every Hidden key of the [Desktop Entry] group
// set to true, or Hidden=true added after the group's last key; every other byte
// stays as it was. False for text that does not parse or has no such group.
bool SwitchOffEntryText(const std::string &contents, std::string *switchedOff);

// The same entry switched off as disabled (X-Tolvane-Disabled=true beside Hidden),
// so that EnableEntryText can lift it; every other byte stays.
bool DisableEntryText(const std::string &contents, std::string *disabled);
// The entry text with every Hidden and X-Tolvane-Disabled key of [Desktop Entry]
// taken out, each whole line; every other byte stays. False as above.
bool EnableEntryText(const std::string &contents, std::string *enabled);

// A user entry that switches off the entry of the same name below it: Hidden=true
// with the Name and the Exec of the entry it switches off (Exec rebuilt when it
// parses, else `true`), marked X-Tolvane-Override so that the store knows it wrote
// it whole and may delete it to lift it.
void ComposeOverride(const EntryFile &switchedOff, std::string *contents);
// The same; disabled also marks it X-Tolvane-Disabled and keeps the item's path and
// hidden flag, for what lists the entries that are off.
void ComposeMarkedOverride(const EntryFile &switchedOff, bool disabled, std::string *contents);
