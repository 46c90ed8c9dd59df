// QuarvelTest's window with 10,000 login items: the cost of a refresh, of
// rebuilding the rows alone, and of drawing the visible cells (calls of the
// item-data callback per visible cell, and the allocations inside the callback).
#define QUARVEL_APPLICATION_MAIN QuarvelTestMain
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QTreeView>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QuarvelTest.cpp"
#include "Sandbox.h"
#include "platform/toolkit/ToolkitQt.h"

// ---- counting allocations ------------------------------------------------------------
// Every malloc-family call and every operator new of the process passes here; only
// those made while gCountAllocations is set are counted.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *pointer, size_t size);
extern "C" void __libc_free(void *pointer);

static thread_local bool gCountAllocations = false;
static thread_local long gAllocationCount = 0;

extern "C" void *malloc(size_t size) {
    if (gCountAllocations) {
        gAllocationCount++;
    }
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    if (gCountAllocations) {
        gAllocationCount++;
    }
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size) {
    if (gCountAllocations) {
        gAllocationCount++;
    }
    return __libc_realloc(pointer, size);
}
extern "C" void free(void *pointer) {
    __libc_free(pointer);
}
void *operator new(size_t size) {
    if (gCountAllocations) {
        gAllocationCount++;
    }
    void *pointer = __libc_malloc(size > 0 ? size : 1);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void operator delete(void *pointer) noexcept {
    __libc_free(pointer);
}
void operator delete(void *pointer, size_t) noexcept {
    __libc_free(pointer);
}

// ---- the window ----------------------------------------------------------------------

enum { kItemCount = 10000 };

static long gCallbackCalls = 0;

// The application's callback, counted.
static OSStatus CountingDataCallback(ControlRef browser, DataBrowserItemID item,
                                     DataBrowserPropertyID property,
                                     DataBrowserItemDataRef itemData, Boolean setValue) {
    gCallbackCalls++;
    gCountAllocations = true;
    OSStatus err = DataBrowserDataCallback(browser, item, property, itemData, setValue);
    gCountAllocations = false;
    return err;
}

struct BenchWindow {
    std::unique_ptr<TestSandbox> sandbox;
    bool ready = false;
};

// A sandbox whose autostart directory holds kItemCount entries, and the window
// filled from it once.
static BenchWindow &Window() {
    static BenchWindow window;
    if (window.sandbox == nullptr) {
        window.sandbox = std::make_unique<TestSandbox>();
        window.sandbox->UseAgent();
        std::string autostart = window.sandbox->configHome + "/autostart";
        mkdir(autostart.c_str(), 0700);
        for (int index = 0; index < kItemCount; index++) {
            std::string name = "item-" + std::to_string(100000 + index);
            std::ofstream entry(autostart + "/" + name + ".desktop");
            entry << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=/usr/bin/"
                  << name << "\n";
        }
        ToolkitSetAlertObserver(
            [](AlertType, const char *message, const char *explanation, void *) {
                fprintf(stderr, "alert: %s %s\n", message, explanation);
            },
            nullptr);
        DataBrowserCallbacks callbacks = {0, CountingDataCallback};
        window.ready = SetupUserInterface() == noErr &&
                       SetDataBrowserCallbacks(gDataControl, &callbacks) == noErr &&
                       GetDataBrowserItemCount(gDataControl) == kItemCount;
        if (window.ready) {
            ToolkitGetWindowWidget(gMainWindow)->resize(760, 460);
            QApplication::processEvents();
        }
    }
    return window;
}

// DoRefresh end to end: the request to the agent, the login-item list, the rows.
static void BM_RefreshTenThousandItems(benchmark::State &state) {
    if (!Window().ready) {
        state.SkipWithError("the window could not be filled");
    }
    for (auto _ : state) {
        DoRefresh();
    }
    state.counters["rows"] = GetDataBrowserItemCount(gDataControl);
}
BENCHMARK(BM_RefreshTenThousandItems)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Only the view's part of a refresh: remove every row, add 10,000.
static void BM_RebuildTenThousandRows(benchmark::State &state) {
    std::vector<DataBrowserItemID> items(kItemCount);
    for (int index = 0; index < kItemCount; index++) {
        items[index] = (DataBrowserItemID)index + 1;
    }
    if (!Window().ready) {
        state.SkipWithError("the window could not be filled");
    }
    for (auto _ : state) {
        RemoveDataBrowserItems(gDataControl, 0, 0, nullptr, 0);
        AddDataBrowserItems(gDataControl, 0, kItemCount, items.data(), 0);
    }
}
BENCHMARK(BM_RebuildTenThousandRows)->Unit(benchmark::kMillisecond);

// One full redraw of the list view: the callback calls per visible cell and the
// allocations made inside the callback.
static void BM_DrawVisibleCells(benchmark::State &state) {
    QTreeView *view = nullptr;
    long calls = 0, allocations = 0, frames = 0;
    int visibleRows = 0;

    if (!Window().ready) {
        state.SkipWithError("the window could not be filled");
    } else {
        view = static_cast<QTreeView *>(ToolkitGetListView(gDataControl));
        int rowHeight = view->sizeHintForRow(0) > 0 ? view->sizeHintForRow(0) : 1;
        visibleRows = (view->viewport()->height() + rowHeight - 1) / rowHeight;
        if (visibleRows > kItemCount) {
            visibleRows = kItemCount;
        }
    }
    for (auto _ : state) {
        gCallbackCalls = 0;
        gAllocationCount = 0;
        view->viewport()->repaint();
        calls += gCallbackCalls;
        allocations += gAllocationCount;
        frames++;
    }
    if (view != nullptr) {
        double cells = (double)visibleRows * view->model()->columnCount();
        state.counters["visible_cells"] = cells;
        state.counters["calls_per_cell"] = frames > 0 ? (double)calls / frames / cells : 0;
        state.counters["allocs_in_callback"] = frames > 0 ? (double)allocations / frames : 0;
    }
}
BENCHMARK(BM_DrawVisibleCells)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Window().sandbox.reset();  // stops the agent it started
    return 0;
}
