/*
 * Makes a uniquely named directory for a test, fills it on request and deletes the whole tree when
 * the object goes. The path stored by the constructor is what the rest shares: the file and
 * directory makers put it before their names, and the destructor hands it to RemoveTree, which
 * calls itself for each entry below. Failures to create something are reported to GoogleTest, not
 * thrown.
 */
#include "TemporaryDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

TemporaryDirectory::TemporaryDirectory(const char *base) {
    if (base == nullptr) {
        const char *temporary = getenv("TMPDIR");
        base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
    }
    std::string pattern = std::string(base) + "/quarvel-test-XXXXXX";
    // mkdtemp writes over the six X's in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern << ": " << strerror(errno);
    } else {
        root = pattern;
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!root.empty()) {
        RemoveTree(root);
    }
}

std::string TemporaryDirectory::MakeFile(const std::string &name,
                                         const std::string &contents) const {
    std::string path = root + "/" + name;
    int descriptor = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(descriptor, 0) << path << ": " << strerror(errno);
    if (descriptor >= 0) {
        EXPECT_EQ(write(descriptor, contents.data(), contents.size()), (ssize_t)contents.size())
            << path;
        close(descriptor);
    }
    return path;
}

std::string TemporaryDirectory::MakeDirectory(const std::string &name) const {
    std::string path = root + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << strerror(errno);
    return path;
}

void RemoveTree(const std::string &path) {
    struct stat status;
    // lstat does not follow a symbolic link, so a link to a directory is unlinked and its target
    // left alone.
    if (path.size() < 5 || lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        chmod(path.c_str(), 0700);
        // Names are gathered and the stream closed before recursing, so a deep tree holds one
        // stream open at a time.
        std::vector<std::string> names;
        DIR *stream = opendir(path.c_str());
        for (struct dirent *item = stream != nullptr ? readdir(stream) : nullptr; item != nullptr;
             item = readdir(stream)) {
            if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) {
                names.push_back(item->d_name);
            }
        }
        if (stream != nullptr) {
            closedir(stream);
        }
        for (const std::string &name : names) {
            RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
