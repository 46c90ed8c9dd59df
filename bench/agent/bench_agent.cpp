// The agent's costs: a start, answering a listing of 1,000 and 10,000 items (the handler
// and the encoding of its reply), a refresh after a burst of edits at 10,000 and
// 100,000 items, adding and removing an item, and, for scale, one durable file
// write of the same size as an entry.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AutostartStore.h"
#include "ObjectModel.h"
#include "platform/transport/Transport.h"
#include "benchmark/benchmark.h"

namespace {

std::string MakeTemporaryDirectory() {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/bench-agent-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        abort();
    }
    return pattern;
}

void RemoveTree(const std::string &path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        DIR *stream = opendir(path.c_str());
        while (stream != nullptr) {
            struct dirent *item = readdir(stream);
            if (item == nullptr) {
                break;
            }
            std::string name = item->d_name;
            if (name != "." && name != "..") {
                RemoveTree(path + "/" + name);
            }
        }
        if (stream != nullptr) {
            closedir(stream);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void WriteFile(const std::string &path, const std::string &contents) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr || fwrite(contents.data(), 1, contents.size(), file) != contents.size()) {
        abort();
    }
    fclose(file);
}

// A store with count items, written as entry files before it opens.
struct StoreFixture {
    std::string root;
    AutostartLocations locations;
    AutostartStore *store = nullptr;
    std::string object;

    explicit StoreFixture(int count) {
        root = MakeTemporaryDirectory();
        mkdir((root + "/config").c_str(), 0700);
        mkdir((root + "/config/autostart").c_str(), 0700);
        locations = {
            root + "/config/autostart", {root + "/system/autostart"}, root + "/state/tolvane"};
        for (int index = 0; index < count; index++) {
            std::string name = "item-" + std::to_string(index);
            WriteFile(locations.userDirectory + "/" + name + ".desktop",
                      "[Desktop Entry]\nType=Application\nName=" + name +
                          "\nExec=xdg-open \"/home/user/Documents/" + name +
                          " notes.txt\"\nX-Tolvane-Hidden=false\n");
        }
        object = root + "/a document.txt";
        WriteFile(object, "text");
        if (AutostartStoreOpen(&locations, &store) != noErr) {
            abort();
        }
    }
    ~StoreFixture() {
        AutostartStoreClose(store);
        RemoveTree(root);
    }
};

OVDesc MakeListingEvent() {
    ProcessSerialNumber psn = {0, 0};
    DescType all = kOVAll;
    DescType properties = kOVAllProperties;
    OVDesc address = kOVNull, event = kOVNull, every = kOVNull, container = kOVNull;
    OVDesc items = kOVNull, propertiesDesc = kOVNull, specifier = kOVNull;
    OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &address);
    OVCreateOstrelEvent(kOVCoreSuite, kOVGetData, &address, kOVAutoGenerateReturnID,
                        kOVAnyTransactionID, &event);
    OVCreateDesc(typeOVAbsoluteOrdinal, &all, sizeof(all), &every);
    CreateObjSpecifier('logi', &container, kOVFormIndex, &every, true, &items);
    OVCreateDesc(typeOVType, &properties, sizeof(properties), &propertiesDesc);
    CreateObjSpecifier(kOVClassProperty, &items, kOVFormPropertyID, &propertiesDesc, true,
                       &specifier);
    OVPutParamDesc(&event, keyOVDirectObject, &specifier);
    OVDisposeDesc(&specifier);
    OVDisposeDesc(&address);
    return event;
}

void BM_AnswerListing(benchmark::State &state) {
    StoreFixture fixture((int)state.range(0));
    ObjectModel model = {fixture.store, nullptr, nullptr};
    OVDesc event = MakeListingEvent();
    UInt8 *buffer = nullptr;
    size_t capacity = 0;
    bool encode = state.range(1) != 0;
    bool cold = state.range(2) != 0;

    for (auto _ : state) {
        OVDesc reply = kOVNull;
        size_t size = 0;
        if (cold) {
            ObjectModelDispose(&model);  // every record made again
        }
        OVCreateReplyEvent(&event, &reply);
        if (HandleGetData(&event, &reply, &model) != noErr ||
            (encode && OVWireEncode(&reply, &buffer, &size, &capacity) != noErr)) {
            state.SkipWithError("listing failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        OVDisposeDesc(&reply);
        state.counters["bytes"] = (double)size;
    }
    free(buffer);
    ObjectModelDispose(&model);
    OVDisposeDesc(&event);
}
// encode: the reply is also encoded in the wire form, as the server does before it
// writes the frame. cold: no record is kept from the listing before, as for the
// first listing after a start.
BENCHMARK(BM_AnswerListing)
    ->ArgNames({"items", "encode", "cold"})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->Unit(benchmark::kMillisecond);

// Making the listing's encoded reply again, as after a change or at the start,
// where a server answers: the reply is kept, not decoded or encoded again. The
// server lives in a private runtime directory and is never run.
void BM_MakeListing(benchmark::State &state) {
    StoreFixture fixture((int)state.range(0));
    std::string runtime = fixture.root + "/runtime";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    OVServer *server = nullptr;
    if (OVServerCreate('bnch', &server) != noErr) {
        state.SkipWithError("no server");
        return;
    }
    ObjectModel model = {fixture.store, server, nullptr};
    OVDesc event = MakeListingEvent();

    for (auto _ : state) {
        state.PauseTiming();
        ObjectModelDispose(&model);
        OVServerAnswerEncoded(server, nullptr);  // the last one is freed untimed
        OVDesc reply = kOVNull;
        OVCreateReplyEvent(&event, &reply);
        state.ResumeTiming();
        if (HandleGetData(&event, &reply, &model) != noErr) {
            state.SkipWithError("listing failed");
            break;
        }
        state.PauseTiming();
        OVDisposeDesc(&reply);
        state.ResumeTiming();
    }
    OVServerAnswerEncoded(server, nullptr);
    ObjectModelDispose(&model);
    OVServerDispose(server);
    OVDisposeDesc(&event);
}
BENCHMARK(BM_MakeListing)
    ->ArgName("items")
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A start: every directory listed, every entry file read and judged, the order
// taken from the journal the fixture's own start wrote. The files are in the page
// cache, as for an agent started again; against the time to read every entry
// file once, the start should take no more than about twice as long.
void BM_OpenStore(benchmark::State &state) {
    StoreFixture fixture((int)state.range(0));

    for (auto _ : state) {
        AutostartStore *store = nullptr;
        if (AutostartStoreOpen(&fixture.locations, &store) != noErr ||
            AutostartStoreCount(store) != (size_t)state.range(0)) {
            state.SkipWithError("open failed");
        }
        state.PauseTiming();
        AutostartStoreClose(store);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenStore)
    ->ArgName("items")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A refresh that takes in a burst of edits, made in place, to a tenth of the items,
// spread over the whole order; writing the files is not timed. From 10,000 to
// 100,000 items the time should grow no faster than the items.
void BM_RefreshEditBurst(benchmark::State &state) {
    int count = (int)state.range(0);
    StoreFixture fixture(count);
    int round = 0;

    for (auto _ : state) {
        state.PauseTiming();
        round++;
        for (int index = count - 1; index >= 0; index -= 10) {
            std::string name = "item-" + std::to_string(index);
            WriteFile(fixture.locations.userDirectory + "/" + name + ".desktop",
                      "[Desktop Entry]\nType=Application\nName=" + name + " " +
                          std::to_string(round) + "\nExec=xdg-open \"/home/user/Documents/" +
                          name + " notes.txt\"\nX-Tolvane-Hidden=false\n");
        }
        state.ResumeTiming();
        if (AutostartStoreRefresh(fixture.store) != noErr ||
            AutostartStoreCount(fixture.store) != (size_t)count) {
            state.SkipWithError("refresh failed");
            break;
        }
    }
}
BENCHMARK(BM_RefreshEditBurst)
    ->ArgNames({"items"})
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Adds an item to a store of 1,000; the removal that keeps the store's size is
// not timed.
void BM_AddItem(benchmark::State &state) {
    StoreFixture fixture(1000);

    for (auto _ : state) {
        if (AutostartStoreAdd(fixture.store, fixture.object.data(), fixture.object.size(), false,
                              nullptr) != noErr) {
            state.SkipWithError("add failed");
            break;
        }
        state.PauseTiming();
        AutostartStoreRemove(fixture.store, AutostartStoreCount(fixture.store) - 1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RemoveItem(benchmark::State &state) {
    StoreFixture fixture(1000);

    for (auto _ : state) {
        state.PauseTiming();
        AutostartStoreAdd(fixture.store, fixture.object.data(), fixture.object.size(), false,
                          nullptr);
        state.ResumeTiming();
        if (AutostartStoreRemove(fixture.store, AutostartStoreCount(fixture.store) - 1) != noErr) {
            state.SkipWithError("remove failed");
            break;
        }
    }
}
BENCHMARK(BM_RemoveItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One durable write of an entry-sized file: temporary file, write, fsync, rename,
// fsync of the directory. replace 0 puts it under a new name, as an add does;
// replace 1 over the file of the last write.
void BM_DurableWrite(benchmark::State &state) {
    std::string root = MakeTemporaryDirectory();
    std::string contents(200, 'x');
    int directory = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    bool replace = state.range(0) != 0;
    long written = 0;

    for (auto _ : state) {
        std::string name =
            replace ? "entry.desktop" : "entry-" + std::to_string(written) + ".desktop";
        int file = openat(directory, ".tmp-write", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (file < 0 || write(file, contents.data(), contents.size()) != (ssize_t)contents.size() ||
            fsync(file) != 0 || close(file) != 0 ||
            renameat(directory, ".tmp-write", directory, name.c_str()) != 0 ||
            fsync(directory) != 0) {
            state.SkipWithError("write failed");
            break;
        }
        written++;
    }
    close(directory);
    RemoveTree(root);
}
BENCHMARK(BM_DurableWrite)
    ->ArgName("replace")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
