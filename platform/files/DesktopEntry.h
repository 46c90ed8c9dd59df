// Desktop Entry files: reading, editing and writing them without losing what we
// do not understand, and the two layers of escaping that their values use.
//
// A parsed file keeps every line: group headers, key lines, comments and blank
// lines, so that a rewrite changes only the keys that were set. Values are kept
// in their escaped (raw) form; DesktopStringUnescape gives the text they hold.
//
// The lines view the entry's own copy of the text (and the texts that edits set),
// so that a parse makes no string per line: an entry is read once and mostly only
// looked at. An entry can be moved but not copied (the views would be its own).
#pragma once

#include <stddef.h>

#include <forward_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

enum DesktopLineKind {
    kDesktopLineOther,  // a comment or a blank line
    kDesktopLineGroup,  // "[Group Name]"
    kDesktopLineKey,    // "Key=Value" or "Key[locale]=Value"
};

// Views of text that the entry holds (or of literals, which outlive it).
struct DesktopLine {
    DesktopLineKind kind;
    std::string_view text;   // the line as read, without its line end
    std::string_view group;  // the group name, for group headers
    std::string_view key;    // the key with its locale, for key lines
    std::string_view value;  // the raw value, for key lines
};

struct DesktopEntry {
    std::vector<DesktopLine> lines;
    std::unique_ptr<char[]> text;            // the bytes parsed, which the lines view
    std::forward_list<std::string> edits;  // the texts set since, each in place for good
};

extern const char *const kDesktopEntryGroup;  // "Desktop Entry"

// Parses size bytes of text as GLib's key file does: white space before a line,
// around '=' and after a group header is skipped; keys are what that reader takes.
// kStatusParamError for text that is not valid UTF-8 or holds a zero byte, has a
// key line before the first group, or a line that is none of the three kinds.
// *entry is written only on success.
OSStatus DesktopEntryParse(const char *text, size_t size, DesktopEntry *entry);

// The text of the file: every line in order, each ended by a newline.
void DesktopEntryFormat(const DesktopEntry *entry, std::string *text);

// The raw value of key in group (the last one, when a file repeats it);
// kOVErrDescNotFound when there is none.
OSStatus DesktopEntryGetRaw(const DesktopEntry *entry, const char *group, const char *key,
                            std::string *rawValue);
// The unescaped string value of key in group; kOVErrDescNotFound when absent.
OSStatus DesktopEntryGetString(const DesktopEntry *entry, const char *group, const char *key,
                               std::string *value);
// A boolean as GLib's key file reads it, which is how the sessions that start
// autostart entries read them: the raw value without trailing white space, "true"
// or "1" for true, "false" or "0" for false. kOVErrDescNotFound when absent,
// kStatusParamError for any other value.
OSStatus DesktopEntryGetBoolean(const DesktopEntry *entry, const char *group, const char *key,
                                bool *value);
// True only for a key that reads as true (missing, false and other values are false).
bool DesktopEntryIsTrue(const DesktopEntry *entry, const char *group, const char *key);
// A list of strings ("a;b;"): items end at each ';' that is not escaped as "\;",
// a last item is added only when not empty, and the string escapes apply.
// kOVErrDescNotFound when absent; kStatusParamError for an unknown escape or a
// backslash at the end, where those readers find no list at all.
OSStatus DesktopEntryGetStringList(const DesktopEntry *entry, const char *group, const char *key,
                                   std::vector<std::string> *items);

// Replaces the value of key in group in place (dropping repeats), or adds the key after the last
// key of the group, adding the group at the end when it is missing.
void DesktopEntrySetRaw(DesktopEntry *entry, const char *group, const char *key,
                        const std::string &rawValue);
void DesktopEntrySetString(DesktopEntry *entry, const char *group, const char *key,
                           const std::string &value);
void DesktopEntryRemoveKey(DesktopEntry *entry, const char *group, const char *key);

// String escapes: \s \n \t \r \\. Escaping also turns a leading or trailing space
// into \s, so that readers that trim values keep it. Unescaping reads as GLib's
// key file does for the sessions: an unknown escape is kept as it stands, a
// backslash at the very end is dropped.
void DesktopStringEscape(const std::string &text, std::string *rawValue);
void DesktopStringUnescape(std::string_view rawValue, std::string *text);

// True when text is valid UTF-8 without control characters (below 0x20, or 0x7F),
// i.e. it can be held faithfully in a value on one line.
bool DesktopTextIsFaithful(const char *text, size_t size);
bool DesktopTextIsValidUTF8(const char *text, size_t size);

// ---- Exec ----------------------------------------------------------------------------
// An Exec argument is held in its field-code form: a literal percent sign is "%%"
// and "%f", "%U", ... are field codes, as in the file, but without quoting.

// Builds the raw Exec value from arguments in field-code form: each argument that
// holds a reserved character (or is empty) is quoted whole, and the whole is then
// string-escaped.
void DesktopExecBuild(const std::vector<std::string> &arguments, std::string *rawValue);
// Splits a raw Exec value into arguments in field-code form. kStatusParamError for
// an unclosed quote, an invalid escape inside quotes, a reserved character outside
// quotes, a lone '%' at the end, a '%' before a quote (launchers replace field
// codes before they split) or an empty command. *arguments is written only on
// success.
OSStatus DesktopExecParse(const std::string &rawValue, std::vector<std::string> *arguments);

// A literal argument in field-code form ('%' doubled).
void DesktopExecFromLiteral(const std::string &literal, std::string *argument);
// The literal text of an argument; kStatusParamError when it holds a field code.
OSStatus DesktopExecToLiteral(const std::string &argument, std::string *literal);
