// Feeds arbitrary bytes to the Desktop Entry reader, which reads files that any
// program may have written into the autostart and application directories.
// Whatever parses must format to text that parses to the same lines; every Exec
// value that splits must split the same way again once rebuilt from its arguments.
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/files/DesktopEntry.h"

namespace {

bool SameLines(const DesktopEntry &a, const DesktopEntry &b) {
    bool same = a.lines.size() == b.lines.size();
    for (size_t index = 0; same && index < a.lines.size(); index++) {
        const DesktopLine &x = a.lines[index];
        const DesktopLine &y = b.lines[index];
        same = x.kind == y.kind && x.group == y.group && x.key == y.key && x.value == y.value;
    }
    return same;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    DesktopEntry entry;
    if (DesktopEntryParse((const char *)data, size, &entry) == noErr) {
        std::string text;
        DesktopEntryFormat(&entry, &text);
        DesktopEntry again;
        if (DesktopEntryParse(text.data(), text.size(), &again) != noErr ||
            !SameLines(entry, again)) {
            abort();  // what was read must be written back as it was
        }
        std::string unescaped;
        for (const DesktopLine &line : entry.lines) {
            if (line.kind == kDesktopLineKey) {
                DesktopStringUnescape(line.value, &unescaped);
            }
        }
    }

    // The same bytes as one Exec value.
    std::string raw((const char *)data, size);
    std::vector<std::string> arguments;
    if (DesktopExecParse(raw, &arguments) == noErr) {
        std::string rebuilt;
        std::vector<std::string> reparsed;
        DesktopExecBuild(arguments, &rebuilt);
        if (DesktopExecParse(rebuilt, &reparsed) != noErr || reparsed != arguments) {
            abort();  // the arguments must survive being written again
        }
    }
    return 0;
}
