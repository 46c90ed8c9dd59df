#include "ValuesTestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/quarvel-values-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
    } else {
        path = made;
    }
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!path.empty()) {
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

std::string TemporaryDirectory::MakeFile(const std::string &name) const {
    std::string full = path + "/" + name;
    int descriptor = open(full.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(descriptor, 0) << full;
    if (descriptor >= 0) {
        close(descriptor);
    }
    return full;
}

std::string TemporaryDirectory::MakeDirectory(const std::string &name) const {
    std::string full = path + "/" + name;
    EXPECT_EQ(mkdir(full.c_str(), 0700), 0) << full;
    return full;
}

std::string Text(PLStringRef string) {
    if (string == nullptr) {
        return "<null>";
    }
    return std::string(PLStringGetCStringPtr(string), (size_t)PLStringGetLength(string));
}

std::string TakeText(PLStringRef string) {
    std::string text = Text(string);
    if (string != nullptr) {
        PLRelease(string);
    }
    return text;
}
