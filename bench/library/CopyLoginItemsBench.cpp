// The cost of QVCopyLoginItems as the number of login items grows: end to end (a
// scripted responder answers a list of that size; the figure includes its reading
// of the script), and the library's conversion of the list alone.

#include <benchmark/benchmark.h>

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
    for (auto _ : state) {
        items = nullptr;
        OSStatus err = QVCopyLoginItems(&items);
        if (err != noErr || PLArrayGetCount(items) != state.range(0)) {
            state.SkipWithError("a request failed");
            break;
        }
        PLRelease(items);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyLoginItems)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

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
