// consumer PATH: lists the login items, adds PATH hidden, lists, removes it, lists.
// Prints one line per step; exits nonzero at the first unexpected answer.
#include <Quarvel.h>
#include <stdio.h>
#include <string.h>

static int Count(PLIndex *count, bool *lastHidden, const char **lastURL) {
    PLArrayRef items = nullptr;
    OSStatus err = QVCopyLoginItems(&items);
    if (err != noErr) {
        fprintf(stderr, "list: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    *count = PLArrayGetCount(items);
    static char url[4096];
    url[0] = 0;
    if (*count > 0) {
        PLDictionaryRef last = (PLDictionaryRef)PLArrayGetValueAtIndex(items, *count - 1);
        PLURLRef lastItemURL = (PLURLRef)PLDictionaryGetValue(last, kQVItemURLKey);
        *lastHidden = PLDictionaryGetValue(last, kQVItemHiddenKey) == kPLBooleanTrue;
        snprintf(url, sizeof(url), "%s", PLStringGetCStringPtr(PLURLGetString(lastItemURL)));
    }
    *lastURL = url;
    PLRelease(items);
    return 0;
}

int main(int argc, char **argv) {
    PLIndex before = 0, after = 0, end = 0;
    bool hidden = false;
    const char *url = "";
    if (argc != 2 || Count(&before, &hidden, &url) != 0) {
        return 1;
    }
    printf("listed %d\n", (int)before);

    PLURLRef item = PLURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)argv[1],
                                                            (PLIndex)strlen(argv[1]), false);
    OSStatus err = item != nullptr ? QVAddURLAtEnd(item, true) : kStatusPropertyListFailed;
    if (item != nullptr) {
        PLRelease(item);
    }
    if (err != noErr) {
        fprintf(stderr, "add: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    if (Count(&after, &hidden, &url) != 0 || after != before + 1 || !hidden) {
        return 1;
    }
    printf("added %s\n", url);

    err = QVRemove(after - 1);
    if (err != noErr) {
        fprintf(stderr, "remove: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    if (Count(&end, &hidden, &url) != 0 || end != before) {
        return 1;
    }
    printf("removed, listed %d\n", (int)end);
    return 0;
}
