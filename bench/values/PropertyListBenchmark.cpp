// Making the URLs of a listing: 10,000 of them from path bytes and from file
// references, and one release of a list of 10,000 item dictionaries.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/values/PropertyListPrivate.h"
#include "platform/Status.h"

// Measures loops over kItemCount objects: URLs made from path strings, URLs made from references
// to real files, and whole lists of dictionaries. The two URL benchmarks prepare their input
// before the timed loop and release each URL as soon as it is made, so they time creation and
// release together. The list benchmark times the building of the list as well as its release at
// the end of each iteration.
static const int kItemCount = 10000;

static void BM_URLFromPathBytes(benchmark::State &state) {
    std::vector<std::string> paths;
    for (int index = 0; index < kItemCount; index++) {
        char path[80];
        snprintf(path, sizeof path, "/home/someone/Applications/Program %05d.app", index);
        paths.push_back(path);
    }
    for (auto _ : state) {
        for (const std::string &path : paths) {
            PLURLRef url = PLURLCreateFromFileSystemRepresentation(
                nullptr, (const UInt8 *)path.data(), (PLIndex)path.size(), false);
            benchmark::DoNotOptimize(url);
            PLRelease(url);
        }
    }
    // The count is divided by the elapsed time and then inverted, which gives seconds per URL. For
    // example, 100 iterations make 1,000,000 URLs; in 0.5 s that is 2,000,000 per second, inverted
    // 0.0000005 s, or 500 ns.
    state.counters["per_url_ns"] =
        benchmark::Counter((double)state.iterations() * kItemCount,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_URLFromPathBytes)->Unit(benchmark::kMillisecond);

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

static void BM_URLFromFSRef(benchmark::State &state) {
    const char *base = getenv("TMPDIR");
    // mkdtemp writes the chosen name into this string and returns a pointer into it, so pattern
    // must outlive every use of root, down to the nftw call.
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/quarvel-bench-XXXXXX";
    const char *root = mkdtemp(pattern.data());
    if (root == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::vector<FSRef> refs(kItemCount);
    for (int index = 0; index < kItemCount; index++) {
        char path[128];
        snprintf(path, sizeof path, "%s/Program %05d", root, index);
        int descriptor = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            close(descriptor);
        }
        if (FSPathMakeRef((const UInt8 *)path, &refs[index], nullptr) != noErr) {
            // An error reported before the timed loop makes it run no iterations, yet the function
            // still goes on to remove the directory.
            state.SkipWithError("FSPathMakeRef failed");
        }
    }
    for (auto _ : state) {
        for (const FSRef &ref : refs) {
            PLURLRef url = PLURLCreateFromFSRef(nullptr, &ref);
            benchmark::DoNotOptimize(url);
            PLRelease(url);
        }
    }
    state.counters["per_url_ns"] =
        benchmark::Counter((double)state.iterations() * kItemCount,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // FTW_DEPTH visits the files before their directory, which remove can delete only once it is
    // empty; FTW_PHYS keeps the walk from following symbolic links.
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
BENCHMARK(BM_URLFromFSRef)->Unit(benchmark::kMillisecond);

static void BM_ListOfItems(benchmark::State &state) {
    for (auto _ : state) {
        PLMutableArrayRef list = PLArrayCreateMutable(nullptr, 0, &kPLTypeArrayCallBacks);
        for (int index = 0; index < kItemCount; index++) {
            char path[80];
            int length =
                snprintf(path, sizeof path, "/home/someone/Applications/Program%05d.app", index);
            PLURLRef url = PLURLCreateFromFileSystemRepresentation(nullptr, (const UInt8 *)path,
                                                                   length, false);
            const void *keys[] = {PLSTR("URL"), PLSTR("Hidden")};
            const void *values[] = {url, kPLBooleanFalse};
            PLDictionaryRef item =
                PLDictionaryCreate(nullptr, keys, values, 2, &kPLTypeDictionaryKeyCallBacks,
                                   &kPLTypeDictionaryValueCallBacks);
            // The loop gives up its own references to the URL and then the dictionary once each is
            // stored, so that releasing the list can take the items with it.
            PLRelease(url);
            PLArrayAppendValue(list, item);
            PLRelease(item);
        }
        PLRelease(list);
    }
}
BENCHMARK(BM_ListOfItems)->Unit(benchmark::kMillisecond);
