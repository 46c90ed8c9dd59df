// Our Desktop Entry reader against GLib's key file, which is how the sessions that
// start autostart entries read them. On the same bytes both must agree on every
// value that decides whether an entry is started and what it opens: whether the
// file reads at all, then for each key below its raw value, its string value (or
// that it is unreadable), its boolean and its list; and where our Exec reading
// names a program and its arguments, GLib must run exactly those.
//
// Known, decided differences, not compared (see ARCHITECTURE.md):
// - text that is not UTF-8 or holds a zero byte: we read no entry from it, GLib
//   reads the keys that are; such a file is no item, and its name stays taken;
// - a line that ends in more than one carriage return, or a last line without a
//   newline that ends in one: we drop them all (so that what we write back reads
//   the same), GLib one before a newline;
// - a key whose [locale] holds a byte outside ASCII: we refuse the file, GLib reads
//   it when those are Unicode letters or digits; no locale name holds one;
// - Exec values we refuse (a reserved character outside quotes, a field code):
//   GLib may run them, but we then claim nothing about what they open.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/files/DesktopEntry.h"

namespace {

const char *const kKeys[] = {
    "Type",         "Exec",      "TryExec",   "Hidden",
    "NoDisplay",    "OnlyShowIn", "NotShowIn", "X-GNOME-Autostart-enabled",
    "X-GNOME-Autostart-Phase", "X-Tolvane-Path", "X-Tolvane-Hidden", "Name",
};

void Disagree(const char *what, const char *key) {
    fprintf(stderr, "GLib and our reader disagree on %s of %s\n", what, key);
    abort();
}

// GDesktopAppInfo's expansion of an Exec line with no files to open: each field
// code is dropped, except %% (a percent sign); %c, %k and %i add text, so entries
// that use them are not compared.
bool ExpandWithoutFiles(const char *exec, std::string *expanded) {
    bool comparable = true;
    for (const char *p = exec; *p != '\0'; p++) {
        if (p[0] == '%' && p[1] != '\0') {
            if (p[1] == '%') {
                *expanded += '%';
            } else if (p[1] == 'c' || p[1] == 'k' || p[1] == 'i') {
                comparable = false;
            }
            p++;
        } else {
            *expanded += *p;
        }
    }
    return comparable;
}

void CompareExec(GKeyFile *keyFile, const DesktopEntry *entry) {
    std::string raw;
    std::vector<std::string> arguments;
    std::vector<std::string> literals;
    bool certain = DesktopEntryGetRaw(entry, kDesktopEntryGroup, "Exec", &raw) == noErr &&
                   DesktopExecParse(raw, &arguments) == noErr;
    for (size_t index = 0; certain && index < arguments.size(); index++) {
        std::string literal;
        certain = DesktopExecToLiteral(arguments[index], &literal) == noErr;
        literals.push_back(literal);
    }
    if (!certain) {
        return;
    }
    gchar *exec = g_key_file_get_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, "Exec", nullptr);
    std::string expanded;
    gint count = 0;
    gchar **argv = nullptr;
    if (exec == nullptr) {
        Disagree("whether Exec reads", "Exec");
    }
    if (ExpandWithoutFiles(exec, &expanded)) {
        if (!g_shell_parse_argv(expanded.c_str(), &count, &argv, nullptr)) {
            Disagree("whether Exec splits", "Exec");
        }
        std::vector<std::string> theirs(argv, argv + count);
        if (theirs != literals) {
            Disagree("the arguments", "Exec");
        }
        g_strfreev(argv);
    }
    g_free(exec);
}

// A key line whose [locale] holds a byte outside ASCII.
bool HasUnicodeLocale(const std::string &bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        std::string line = bytes.substr(start, end == std::string::npos ? end : end - start);
        size_t open = line.find('[');
        size_t equals = line.find('=');
        if (open != std::string::npos && equals != std::string::npos && open < equals) {
            for (size_t index = open; index < equals; index++) {
                if ((unsigned char)line[index] >= 0x80) {
                    return true;
                }
            }
        }
        start = end == std::string::npos ? bytes.size() : end + 1;
    }
    return false;
}

GLogWriterOutput IgnoreLog(GLogLevelFlags, const GLogField *, gsize, gpointer) {
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

// GLib 2.74 warns on stderr about its own error handling for some lists that end
// in a backslash; the values are still compared, the warnings only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_log_set_writer_func(IgnoreLog, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = (const char *)data;
    if (!DesktopTextIsValidUTF8(text, size) || memchr(text, '\0', size) != nullptr) {
        return 0;
    }
    std::string bytes(text, size);
    if (bytes.find("\r\r") != std::string::npos || (!bytes.empty() && bytes.back() == '\r')) {
        return 0;
    }

    DesktopEntry entry;
    bool ours = DesktopEntryParse(text, size, &entry) == noErr;
    GKeyFile *keyFile = g_key_file_new();
    bool theirs = g_key_file_load_from_data(keyFile, text, size, G_KEY_FILE_NONE, nullptr);
    if (ours != theirs && !(theirs && HasUnicodeLocale(bytes))) {
        Disagree("whether the file reads", "the file");
    }
    for (size_t index = 0; ours && index < sizeof(kKeys) / sizeof(kKeys[0]); index++) {
        const char *key = kKeys[index];
        std::string value;
        gchar *their = g_key_file_get_value(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        OSStatus err = DesktopEntryGetRaw(&entry, kDesktopEntryGroup, key, &value);
        if ((err == noErr) != (their != nullptr) || (their != nullptr && value != their)) {
            Disagree("the raw value", key);
        }
        g_free(their);

        // The sessions read strings without asking for errors: GLib then keeps an
        // unknown escape as it stands and drops a backslash at the end.
        their = g_key_file_get_string(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
        err = DesktopEntryGetString(&entry, kDesktopEntryGroup, key, &value);
        if ((err == noErr) != (their != nullptr) || (their != nullptr && value != their)) {
            Disagree("the string value", key);
        }
        g_free(their);

        GError *error = nullptr;
        bool flag = false;
        gboolean theirFlag =
            g_key_file_get_boolean(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, &error);
        err = DesktopEntryGetBoolean(&entry, kDesktopEntryGroup, key, &flag);
        if ((err == noErr) != (error == nullptr) || (error == nullptr && flag != (bool)theirFlag)) {
            Disagree("the boolean", key);
        }
        g_clear_error(&error);

        std::vector<std::string> items;
        gsize length = 0;
        gchar **list =
            g_key_file_get_string_list(keyFile, G_KEY_FILE_DESKTOP_GROUP, key, &length, nullptr);
        err = DesktopEntryGetStringList(&entry, kDesktopEntryGroup, key, &items);
        if ((err == noErr) != (list != nullptr) ||
            (list != nullptr && items != std::vector<std::string>(list, list + length))) {
            Disagree("the list", key);
        }
        g_strfreev(list);
    }
    if (ours) {
        CompareExec(keyFile, &entry);
    }
    g_key_file_free(keyFile);
    return 0;
}
