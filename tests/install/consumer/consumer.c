/* consumer PATH: lists the login items, adds PATH hidden, lists, removes it, lists.
   Prints one line per step; exits nonzero at the first unexpected answer.
   Plain C99 that is also C++, so one source shows that the installed interface
   serves both. */
#include <Quarvel.h>
#include <stdio.h>
#include <string.h>

static int Count(PLIndex *count, int *lastHidden, char *lastURL, size_t urlSize) {
    PLArrayRef items = NULL;
    OSStatus err = QVCopyLoginItems(&items);
    if (err != noErr) {
        fprintf(stderr, "list: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    *count = PLArrayGetCount(items);
    lastURL[0] = 0;
    if (*count > 0) {
        PLDictionaryRef last = (PLDictionaryRef)PLArrayGetValueAtIndex(items, *count - 1);
        PLURLRef url = (PLURLRef)PLDictionaryGetValue(last, kQVItemURLKey);
        PLBooleanRef hidden = (PLBooleanRef)PLDictionaryGetValue(last, kQVItemHiddenKey);
        if (url == NULL || PLGetTypeID(url) != PLURLGetTypeID() || hidden == NULL ||
            PLGetTypeID(hidden) != PLBooleanGetTypeID()) {
            fprintf(stderr, "list: an item without a URL or a hidden flag\n");
            PLRelease(items);
            return 1;
        }
        *lastHidden = PLBooleanGetValue(hidden) != 0;
        snprintf(lastURL, urlSize, "%s", PLStringGetCStringPtr(PLURLGetString(url)));
    }
    PLRelease(items);
    return 0;
}

int main(int argc, char **argv) {
    PLIndex before = 0, after = 0, end = 0;
    int hidden = 0;
    char url[4096];
    PLURLRef item = NULL;
    OSStatus err = noErr;

    if (argc != 2 || Count(&before, &hidden, url, sizeof url) != 0) {
        return 1;
    }
    printf("listed %d\n", (int)before);

    item = PLURLCreateFromFileSystemRepresentation(kPLAllocatorDefault, (const UInt8 *)argv[1],
                                                   (PLIndex)strlen(argv[1]), 0);
    err = item != NULL ? QVAddURLAtEnd(item, 1) : kStatusPropertyListFailed;
    if (item != NULL) {
        PLRelease(item);
    }
    if (err != noErr) {
        fprintf(stderr, "add: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    if (Count(&after, &hidden, url, sizeof url) != 0 || after != before + 1 || !hidden) {
        return 1;
    }
    printf("added %s\n", url);

    err = QVRemove(after - 1);
    if (err != noErr) {
        fprintf(stderr, "remove: status %d (%s)\n", (int)err, StatusDescription(err));
        return 1;
    }
    if (Count(&end, &hidden, url, sizeof url) != 0 || end != before) {
        return 1;
    }
    printf("removed, listed %d\n", (int)end);
    return 0;
}
