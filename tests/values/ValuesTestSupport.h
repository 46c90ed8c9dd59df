// Helpers shared by the value tests: a private temporary directory and string
// conversions.
#pragma once

#include <string>

#include "platform/PropertyList.h"

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &Path() const { return path; }
    // Creates a file (or a directory) at Path() + "/" + name; answers its path.
    std::string MakeFile(const std::string &name) const;
    std::string MakeDirectory(const std::string &name) const;

private:
    std::string path;
};

// The bytes of a string; "<null>" for a null reference.
std::string Text(PLStringRef string);
// The bytes of a string that the caller created, which this releases.
std::string TakeText(PLStringRef string);
