// The cost of messaging: the round trip of an empty event to a running responder,
// beside a plain Unix-socket round trip of the same bytes in the same run, and a
// first request that must launch the responder. Each reports the median of its
// iterations as the counter median_us.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MessagingTestSupport.h"
#include "Responder.h"
#include "Sandbox.h"
#include "platform/events/Events.h"

namespace {

// Times single requests with the monotonic clock, keeps one microsecond sample per iteration and
// publishes the middle one next to the averages the benchmark library computes itself. The event
// benchmark launches its responder before the loop, the socket benchmark forks a child to answer
// it, and the launch benchmark kills the responder before each sample. A sample is stored only for
// an iteration that succeeded; a failure marks the run as skipped and leaves the loop.
double NowMicroseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

// Sorts the caller's samples in place and takes the element at size / 2: for 30 samples that is
// index 15, the upper of the two middle values, with no averaging. If the first iteration failed
// there are no samples, and no counter is set.
void ReportMedian(benchmark::State &state, std::vector<double> &samples) {
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
    }
}

// A stream socket may hand over a message in pieces, so this reads on until size bytes have
// arrived. End of stream (0) and an error (-1) both count as failure.
bool ReadExactly(int descriptor, char *buffer, size_t size) {
    size_t offset = 0;
    while (offset < size) {
        ssize_t count = read(descriptor, buffer + offset, size - offset);
        if (count <= 0) {
            return false;
        }
        offset += (size_t)count;
    }
    return true;
}

void BM_EventRoundTrip(benchmark::State &state) {
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    ProcessSerialNumber psn = {};
    if (LaunchResponder(&psn) != noErr) {
        state.SkipWithError("the responder did not start");
        return;
    }
    OVDesc event = MakeEventFor(psn);
    std::vector<double> samples;
    for (auto _ : state) {
        double start = NowMicroseconds();
        OVDesc reply = kOVNull;
        if (OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks) != noErr) {
            state.SkipWithError("a send failed");
            break;
        }
        OVDisposeDesc(&reply);
        samples.push_back(NowMicroseconds() - start);
    }
    OVDisposeDesc(&event);
    ReportMedian(state, samples);
}
BENCHMARK(BM_EventRoundTrip)->Unit(benchmark::kMicrosecond);

// The same bytes as an event and its reply, over a plain socket with the same
// connection per request, to a child that answers without decoding anything.
void BM_PlainSocketRoundTrip(benchmark::State &state) {
    TestSandbox sandbox;
    // No responder runs here: the event and its reply are built just to learn their frame sizes,
    // and filler bytes of those lengths travel instead.
    ProcessSerialNumber psn = {0, 1};
    OVDesc event = MakeEventFor(psn);
    OVDesc reply = kOVNull;
    OVCreateReplyEvent(&event, &reply);
    std::string request(FrameOf(event).size(), 'q');
    std::string answer(FrameOf(reply).size(), 'a');
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);

    std::string path = sandbox.root + "/plain-socket";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        state.SkipWithError("cannot listen");
        close(listener);
        return;
    }
    // The socket already listens before the fork, so the parent may connect at once; the
    // connection waits in the backlog until the child accepts it.
    pid_t child = fork();
    if (child == 0) {
        std::vector<char> buffer(request.size());
        for (;;) {
            int client = accept(listener, nullptr, nullptr);
            if (client >= 0 && ReadExactly(client, buffer.data(), buffer.size())) {
                // The result needs no check here: after a short write the close below ends the
                // stream, and the parent's ReadExactly reports the failure.
                ssize_t written = write(client, answer.data(), answer.size());
                (void)written;
            }
            close(client);
        }
    }
    close(listener);
    std::vector<char> buffer(answer.size());
    std::vector<double> samples;
    for (auto _ : state) {
        double start = NowMicroseconds();
        int descriptor = ConnectRaw(path);
        bool good = descriptor >= 0 &&
                    write(descriptor, request.data(), request.size()) == (ssize_t)request.size() &&
                    ReadExactly(descriptor, buffer.data(), buffer.size());
        close(descriptor);
        if (!good) {
            state.SkipWithError("a plain round trip failed");
            break;
        }
        samples.push_back(NowMicroseconds() - start);
    }
    // The child loops forever, so it has to be killed; waitpid then reaps it so that no zombie is
    // left.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ReportMedian(state, samples);
}
BENCHMARK(BM_PlainSocketRoundTrip)->Unit(benchmark::kMicrosecond);

// A request with nothing running: the walk, the locator, the launch and the send.
void BM_FirstRequestWithLaunch(benchmark::State &state) {
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    std::vector<double> samples;
    for (auto _ : state) {
        // Stopping the old responder is preparation, kept out of both the library's timer and the
        // sample, whose start is read afterwards.
        state.PauseTiming();
        sandbox.KillServing('tolv');
        state.ResumeTiming();
        double start = NowMicroseconds();
        ProcessSerialNumber psn = {};
        OSStatus err = FindServing('tolv', &psn);
        // Only a missing process leads to a launch; another lookup error skips both launch and
        // send and ends the run below.
        if (err == kStatusNoSuchProcess) {
            err = LaunchResponder(&psn);
        }
        OVDesc event = MakeEventFor(psn);
        OVDesc reply = kOVNull;
        if (err == noErr) {
            err = OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks);
        }
        OVDisposeDesc(&reply);
        OVDisposeDesc(&event);
        if (err != noErr) {
            state.SkipWithError("the first request failed");
            break;
        }
        samples.push_back(NowMicroseconds() - start);
    }
    ReportMedian(state, samples);
}
BENCHMARK(BM_FirstRequestWithLaunch)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
