// Reading entry files into the store's records: one file, or a whole directory in
// one pass (its names listed through the descriptor its files are read through).
#pragma once

#include <string>
#include <vector>

#include "EntryComposer.h"
#include "EntryRecords.h"
#include "platform/Status.h"

// Describes the entry text of directory/name and judges it for the session of
// desktops.
void DescribeEntryFile(const SessionDesktops *desktops, const std::string &directory,
                       const std::string &name, const std::string &contents, EntryFile *file);

// What the store keeps of the described entry file of that name.
KeptRecord KeepEntry(const std::string &name, EntryFile *file);

// Describes the text of directory/name and keeps it in files.
void DescribeAndKeep(const SessionDesktops *desktops, const std::string &directory,
                     const std::string &name, const std::string &contents, EntryFiles *files);

// Re-reads one file of a directory into files; a file that is gone, or that leads
// to no regular file, is dropped. directoryDescriptor is the directory, open, or
// -1 to open it here. When the file or the directory cannot be read for a cause
// that may pass, what files held of it stays and the answer is kAgentErrReadFailed.
OSStatus ReadEntry(const SessionDesktops *desktops, const std::string &directoryPath,
                   int directoryDescriptor, const std::string &name, EntryFiles *files);

// Reads every entry of the directory at path anew into *files; the names found
// are appended to *names when it is not null. A directory that is missing or that
// we may not read holds no entries. When it or one of its files cannot be read for
// a cause that may pass, what was known of them stays and the answer is
// kAgentErrReadFailed. With removeTemporaries, the temporary files that a killed
// durable write left there are removed on the way.
OSStatus ScanDirectory(const SessionDesktops *desktops, const std::string &path,
                       EntryFiles *files, bool removeTemporaries,
                       std::vector<std::string> *names);
