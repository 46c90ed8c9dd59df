// A private directory for one test, and the files a test makes in it.
//
// Every test sandbox is one of these: TestSandbox (Sandbox.h) adds private XDG
// directories for this process and the programs it starts; the agent's tests
// lay out an autostart tree in one (tests/agent).
#pragma once

#include <string>

class TemporaryDirectory {
public:
    // Makes a fresh directory, mode 0700, in base; null: in $TMPDIR when that is an
    // absolute path, else in /tmp.
    explicit TemporaryDirectory(const char *base = nullptr);
    // Removes the directory and everything in it, whatever the modes a test left.
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    std::string root;  // empty when it could not be made (the test has failed then)
    const std::string &Path() const { return root; }

    // Creates root/name (or empties it) holding contents, mode 0644; answers its path.
    std::string MakeFile(const std::string &name, const std::string &contents = "") const;
    // Creates the directory root/name, mode 0700; answers its path.
    std::string MakeDirectory(const std::string &name) const;
};

// Removes path and everything below it, making directories writable first; does
// nothing for a path shorter than five bytes.
void RemoveTree(const std::string &path);
