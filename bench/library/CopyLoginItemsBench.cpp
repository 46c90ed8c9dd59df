// The cost of QVCopyLoginItems as the number of login items grows: end to end
// against the real agent holding that many items whose objects exist (the figure
// a user sees), end to end through a scripted responder that answers a list of
// that size, and the library's conversion of the list alone.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <sys/stat.h>

#include "AutostartStore.h"
#include "LibraryTestSupport.h"

namespace {

// Records as the agent sends them; every third one hidden, every path naming
// nothing (the usual road: the object's reference is tried, then the bytes).
OVDescList MakeItems(int64_t count) {
    std::vector<OVDesc> records;
    records.reserve((size_t)count);
    for (int64_t i = 0; i < count; i++) {
        std::string path = "/nonexistent/applications/item-" + std::to_string(i) + ".desktop";
        records.push_back(MakeItemRecord(path, i % 3 == 0 ? 1 : 0));
    }
    return MakeList(std::move(records));
}

// The timed part of both end-to-end benchmarks: one listing per iteration, each
// with every item.
void TimeListings(benchmark::State &state) {
    for (auto _ : state) {
        PLArrayRef items = nullptr;
        OSStatus err = QVCopyLoginItems(&items);
        if (err != noErr || PLArrayGetCount(items) != state.range(0)) {
            state.SkipWithError("a request failed");
            PLQRelease(items);
            break;
        }
        PLRelease(items);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CopyLoginItems(benchmark::State &state) {
    TestSandbox sandbox;
    OVDescList list = MakeItems(state.range(0));
    ResponderStep step{ResponderStep::Reply};
    step.directObject = list;
    sandbox.UseResponder(WriteResponderScript(sandbox, {step}));
    OVDisposeDesc(&list);

    PLArrayRef items = nullptr;
    if (QVCopyLoginItems(&items) != noErr) {  // launches the responder
        state.SkipWithError("the first request failed");
        return;
    }
    PLRelease(items);
    TimeListings(state);
}
BENCHMARK(BM_CopyLoginItems)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Creates count files in the sandbox and adds them, every third one hidden, as
// items through the agent's store; the agent started afterwards reads them.
bool AddExistingItems(const TestSandbox &sandbox, int64_t count) {
    AutostartLocations locations;
    AutostartStore *store = nullptr;
    std::string directory = sandbox.root + "/objects";
    bool isDone = mkdir(directory.c_str(), 0700) == 0 &&
                  AutostartLocationsFromEnvironment(&locations) == noErr &&
                  AutostartStoreOpen(&locations, &store) == noErr;
    for (int64_t i = 0; isDone && i < count; i++) {
        std::string path = directory + "/item-" + std::to_string(i) + ".txt";
        FILE *file = fopen(path.c_str(), "w");
        isDone = file != nullptr && fclose(file) == 0 &&
                 AutostartStoreAdd(store, path.data(), path.size(), i % 3 == 0, nullptr) == noErr;
    }
    AutostartStoreClose(store);
    return isDone;
}

void BM_CopyLoginItemsFromAgent(benchmark::State &state) {
    TestSandbox sandbox;
    sandbox.UseAgent();
    if (!AddExistingItems(sandbox, state.range(0))) {
        state.SkipWithError("the items could not be added");
        return;
    }

    PLArrayRef items = nullptr;
    if (QVCopyLoginItems(&items) != noErr || PLArrayGetCount(items) != state.range(0)) {
        state.SkipWithError("the first request failed");  // it launches the agent
        PLRelease(items);
        return;
    }
    PLRelease(items);
    TimeListings(state);
}
BENCHMARK(BM_CopyLoginItemsFromAgent)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void BM_ConvertLoginItems(benchmark::State &state) {
    OVDescList list = MakeItems(state.range(0));
    for (auto _ : state) {
        PLArrayRef items = nullptr;
        if (CreatePLArrayFromOVDescList(&list, &items) != noErr) {
            state.SkipWithError("the conversion failed");
            break;
        }
        PLRelease(items);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    OVDisposeDesc(&list);
}
BENCHMARK(BM_ConvertLoginItems)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
