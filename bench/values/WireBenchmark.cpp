// Encoding and decoding a list of records shaped like login items (1,000, what a
// user may have, and 10,000), against a plain memcpy of the same number of bytes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/events/Events.h"

static OVDesc MakeLoginItems(int count) {
    OVDesc list = kOVNull;
    OVCreateList(nullptr, 0, false, &list);
    for (int index = 0; index < count; index++) {
        char path[64], name[32];
        snprintf(path, sizeof path, "/home/someone/Applications/Program%05d.app", index);
        snprintf(name, sizeof name, "Program%05d", index);
        OVDesc record = kOVNull, text = kOVNull;
        Boolean hidden = index % 2;
        OVCreateList(nullptr, 0, true, &record);
        OVCoercePtr(typeOVUTF8Text, path, (Size)strlen(path), typeOVUnicodeText, &text);
        OVPutParamDesc(&record, 'ppth', &text);
        OVDisposeDesc(&text);
        OVPutParamPtr(&record, 'hidn', typeOVBoolean, &hidden, 1);
        OVCoercePtr(typeOVUTF8Text, name, (Size)strlen(name), typeOVUnicodeText, &text);
        OVPutParamDesc(&record, 'pnam', &text);
        OVDisposeDesc(&text);
        OVPutDesc(&list, 0, &record);
        OVDisposeDesc(&record);
    }
    return list;
}

static void BM_WireEncode(benchmark::State &state) {
    OVDesc list = MakeLoginItems((int)state.range(0));
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    for (auto _ : state) {
        size = 0;  // the buffer is reused, as a sender reuses its frame buffer
        if (OVWireEncode(&list, &buffer, &size, &capacity) != noErr) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    state.counters["bytes"] = (double)size;
    free(buffer);
    OVDisposeDesc(&list);
}
BENCHMARK(BM_WireEncode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

static void BM_WireDecode(benchmark::State &state) {
    OVDesc list = MakeLoginItems((int)state.range(0));
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    OVWireEncode(&list, &buffer, &size, &capacity);
    for (auto _ : state) {
        OVDesc decoded = kOVNull;
        if (OVWireDecode(buffer, size, &decoded) != noErr) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(decoded.dataHandle);
        state.PauseTiming();
        OVDisposeDesc(&decoded);
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    free(buffer);
    OVDisposeDesc(&list);
}
BENCHMARK(BM_WireDecode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Decoding and disposing together: what a receiver pays per message.
static void BM_WireDecodeAndDispose(benchmark::State &state) {
    OVDesc list = MakeLoginItems((int)state.range(0));
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    OVWireEncode(&list, &buffer, &size, &capacity);
    for (auto _ : state) {
        OVDesc decoded = kOVNull;
        OVWireDecode(buffer, size, &decoded);
        benchmark::DoNotOptimize(decoded.dataHandle);
        OVDisposeDesc(&decoded);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    free(buffer);
    OVDisposeDesc(&list);
}
BENCHMARK(BM_WireDecodeAndDispose)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The yardstick: copying as many bytes as the encoded list has.
static void BM_MemcpySameBytes(benchmark::State &state) {
    OVDesc list = MakeLoginItems((int)state.range(0));
    UInt8 *buffer = nullptr;
    size_t size = 0, capacity = 0;
    OVWireEncode(&list, &buffer, &size, &capacity);
    std::vector<UInt8> copy(size);
    for (auto _ : state) {
        memcpy(copy.data(), buffer, size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
    free(buffer);
    OVDisposeDesc(&list);
}
BENCHMARK(BM_MemcpySameBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
