#include "EntryScan.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/files/FileIO.h"

void DescribeEntryFile(const SessionDesktops *desktops, const std::string &directory,
                       const std::string &name, const std::string &contents, EntryFile *file) {
    DescribeEntry(directory, name, contents, file);
    file->verdict = SessionJudge(&file->keys, desktops, SessionFindProgram, nullptr);
}

KeptRecord KeepEntry(const std::string &name, EntryFile *file) {
    KeptRecord result = NewKeptEntry(name, file->item.path, file->item.name);

    result->valid = file->valid;
    result->item = file->valid && !file->tooLong && SessionMayList(&file->keys);
    result->programFound = file->keys.hasTryExec && SessionFindProgram(file->keys.tryExec, nullptr);
    result->mayStart = EntryMayStart(file);
    result->hidden = file->item.hidden;
    result->tooLong = file->tooLong;
    result->fileTooLong = file->item.file.size() > kMaximumItemPathSize;
    result->orderStamp = file->orderStamp;
    result->disabled = file->valid && file->disabled;
    result->override = file->valid && file->override;
    if (result->valid) {
        result->keys = std::make_unique<SessionKeys>(std::move(file->keys));
    }
    return result;
}

void DescribeAndKeep(const SessionDesktops *desktops, const std::string &directory,
                     const std::string &name, const std::string &contents, EntryFiles *files) {
    EntryFile file;

    DescribeEntryFile(desktops, directory, name, contents, &file);
    files->Keep(KeepEntry(name, &file));
}

// Whether name in the open directory leads to no regular file: a link to nothing,
// a loop of links, a directory, a pipe. No reader takes it for an entry: systemd's
// generator and dex pass over it to the entry of that name in the next directory,
// and GNOME's session, which cannot load it, takes that one too.
static bool LeadsToNoFile(int directoryDescriptor, const std::string &name) {
    struct stat status;

    if (fstatat(directoryDescriptor, name.c_str(), &status, 0) != 0) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    }
    return !S_ISREG(status.st_mode);
}

// ReadEntry, for a name whose kind the directory's listing may have told.
static OSStatus ReadListedEntry(const SessionDesktops *desktops, const std::string &directoryPath,
                                int directoryDescriptor, const std::string &name,
                                bool listedRegular, EntryFiles *files) {
    OSStatus err = noErr;
    int opened = -1;
    std::string contents;
    OSStatus readStatus = kStatusPathNotFound;

    if (directoryDescriptor < 0) {
        if (OpenDirectory(directoryPath, &opened) == noErr) {
            directoryDescriptor = opened;
        } else if (FileErrorIsTransient(errno)) {
            err = kAgentErrReadFailed;
        }
    }
    if (err == noErr && directoryDescriptor >= 0) {
        readStatus = listedRegular
                         ? ReadListedSmallFile(directoryDescriptor, name.c_str(), &contents)
                         : ReadSmallFile(directoryDescriptor, name.c_str(), &contents);
        if (readStatus != noErr && readStatus != kStatusPathNotFound &&
            FileErrorIsTransient(errno)) {
            err = kAgentErrReadFailed;
        } else if (readStatus != noErr && LeadsToNoFile(directoryDescriptor, name)) {
            readStatus = kStatusPathNotFound;  // no entry here: it hides none elsewhere
        }
    }
    if (err != noErr) {
        // Known as it was.
    } else if (readStatus == kStatusPathNotFound) {
        files->Remove(name);
    } else {
        EntryFile file;
        DescribeEntryFile(desktops, directoryPath, name, contents, &file);
        if (readStatus != noErr) {
            file.valid = false;  // a file, but unreadable: it still hides other files
        }
        files->Keep(KeepEntry(name, &file));
    }
    if (opened >= 0) {
        close(opened);
    }
    return err;
}

OSStatus ReadEntry(const SessionDesktops *desktops, const std::string &directoryPath,
                   int directoryDescriptor, const std::string &name, EntryFiles *files) {
    return ReadListedEntry(desktops, directoryPath, directoryDescriptor, name, false, files);
}

OSStatus ScanDirectory(const SessionDesktops *desktops, const std::string &path,
                       EntryFiles *files, bool removeTemporaries,
                       std::vector<std::string> *names) {
    OSStatus err = noErr;
    std::vector<ListedName> found;
    EntryFiles scanned;
    int directoryDescriptor = -1;

    // One descriptor for the listing and for every file in it.
    if (OpenDirectory(path, &directoryDescriptor) != noErr ||
        ListOpenDirectoryKinds(directoryDescriptor, &found) != noErr) {
        err = FileErrorIsTransient(errno) ? kAgentErrReadFailed : noErr;
        found.clear();
        if (directoryDescriptor >= 0) {
            close(directoryDescriptor);
            directoryDescriptor = -1;
        }
    }
    bool listed = err == noErr;

    if (listed) {
        scanned.Reserve(found.size());
    } else if (names != nullptr) {
        files->ForEach([names](const KeptEntry &known) {
            names->emplace_back(known.Name());  // kept as they were
        });
    }
    for (size_t index = 0; listed && index < found.size(); index++) {
        const std::string &name = found[index].name;
        if (removeTemporaries && IsDurableTemporary(name)) {
            RemoveFile(directoryDescriptor, name.c_str());
            continue;
        }
        if (!HasEntrySuffix(name)) {
            continue;
        }
        if (names != nullptr) {
            names->push_back(name);
        }
        if (ReadListedEntry(desktops, path, directoryDescriptor, name, found[index].regular,
                            &scanned) != noErr) {
            scanned.MoveFrom(files, name);
            err = kAgentErrReadFailed;
        }
    }
    if (directoryDescriptor >= 0) {
        close(directoryDescriptor);
    }
    if (listed) {
        files->Replace(&scanned);
    }
    return err;
}
