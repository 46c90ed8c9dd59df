// Sending events, the server's dispatch, the launcher, and the server's
// behaviour towards clients that misbehave.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MessagingTestSupport.h"
#include "Responder.h"
#include "Sandbox.h"
#include "ScopedTimeouts.h"
#include "platform/process/Clock.h"
#include "platform/process/Launcher.h"
#include "platform/process/RuntimeDirectory.h"
#include "platform/transport/Transport.h"
#include "platform/transport/TransportInternal.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
        .count();
}

OSStatus Send(const ProcessSerialNumber &psn, OVDesc *reply, int32_t ticks = kOVTimeoutTicks) {
    OVDesc event = MakeEventFor(psn);
    OSStatus err = OVSendMessage(&event, reply, kOVWaitReply, ticks);
    OVDisposeDesc(&event);
    return err;
}

int32_t LongParameter(const OVDesc &reply, OVKeyword keyword, OSStatus *status) {
    int32_t value = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    *status =
        OVGetParamPtr(&reply, keyword, typeOVSInt32, &junkType, &value, sizeof value, &junkSize);
    return value;
}

// ---- through the launched responder ------------------------------------------------

TEST(Responder, AnswersEachStepOfItsScriptAndRecordsWhatItReceived) {
    TestSandbox sandbox;
    OVDesc fortyTwo = kOVNull;
    int32_t value = 42;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &value, sizeof value, &fortyTwo), noErr);
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::Reply, 0, fortyTwo},
                                                        {ResponderStep::ErrorNumber, -1234},
                                                        {ResponderStep::UnreadableErrorNumber},
                                                        {ResponderStep::NoErrorNumber}}));
    OVDisposeDesc(&fortyTwo);
    ProcessSerialNumber psn = {};
    ASSERT_EQ(LaunchResponder(&psn), noErr);

    struct Expected {
        OSStatus directObject;
        int32_t directValue;
        OSStatus errorNumber;
        int32_t errorValue;
    };
    const Expected expected[] = {
        {noErr, 42, kOVErrDescNotFound, 0},
        {kOVErrDescNotFound, 0, noErr, -1234},
        {kOVErrDescNotFound, 0, kOVErrCoercionFail, 0},
        {kOVErrDescNotFound, 0, kOVErrDescNotFound, 0},
        {kOVErrDescNotFound, 0, kOVErrDescNotFound, 0},  // the last step repeats
    };
    for (int index = 0; index < 5; index++) {
        SCOPED_TRACE(index);
        OVDesc event = MakeEventFor(psn, 'test', 'ping');
        int32_t sequence = index;
        ASSERT_EQ(OVPutParamPtr(&event, 'seqn', typeOVSInt32, &sequence, sizeof sequence), noErr);
        OVDesc reply = kOVNull;
        ASSERT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
        EXPECT_EQ(reply.descriptorType, (DescType)typeOVEvent);
        OSStatus status = noErr;
        int32_t direct = LongParameter(reply, keyOVDirectObject, &status);
        EXPECT_EQ(status, expected[index].directObject);
        if (status == noErr) {
            EXPECT_EQ(direct, expected[index].directValue);
        }
        int16_t errorNumber = 0;
        DescType junkType = 0;
        Size junkSize = 0;
        status = OVGetParamPtr(&reply, keyOVErrorNumber, typeOVSInt16, &junkType, &errorNumber,
                               sizeof errorNumber, &junkSize);
        EXPECT_EQ(status, expected[index].errorNumber);
        if (status == noErr) {
            EXPECT_EQ(errorNumber, expected[index].errorValue);
        }
        OVDisposeDesc(&reply);
        OVDisposeDesc(&event);
    }

    std::vector<OVDesc> recorded = ReadRecordedEvents(sandbox);
    ASSERT_EQ(recorded.size(), 5u);
    for (int index = 0; index < 5; index++) {
        OSStatus status = noErr;
        EXPECT_EQ(LongParameter(recorded[index], 'seqn', &status), index);
        EXPECT_EQ(status, noErr);
        OVEventID eventID = 0;
        DescType junkType = 0;
        Size junkSize = 0;
        EXPECT_EQ(OVGetAttributePtr(&recorded[index], keyOVEventIDAttr, typeOVType, &junkType,
                                    &eventID, sizeof eventID, &junkSize),
                  noErr);
        EXPECT_EQ(eventID, (OVEventID)'ping');
        OVDisposeDesc(&recorded[index]);
    }
}

TEST(Launcher, ConcurrentLaunchesConvergeOnOneServingProcess) {
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    const int clients = 32;
    std::atomic<int> waiting{clients};
    std::vector<OSStatus> results(clients, 1);
    std::vector<uint32_t> serials(clients, 0);
    std::vector<std::thread> threads;
    for (int index = 0; index < clients; index++) {
        threads.emplace_back([&, index] {
            waiting--;
            while (waiting > 0) {
                std::this_thread::yield();
            }
            ProcessSerialNumber psn = {};
            OSStatus err = FindServing('tolv', &psn);
            if (err == kStatusNoSuchProcess) {
                err = LaunchResponder(&psn);
            }
            OVDesc reply = kOVNull;
            if (err == noErr) {
                err = Send(psn, &reply);
            }
            OVDisposeDesc(&reply);
            results[index] = err;
            serials[index] = psn.lowLongOfPSN;
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int index = 0; index < clients; index++) {
        EXPECT_EQ(results[index], noErr) << "client " << index;
        EXPECT_EQ(serials[index], serials[0]) << "client " << index;
    }
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
    std::vector<OVDesc> recorded = ReadRecordedEvents(sandbox);
    EXPECT_EQ(recorded.size(), (size_t)clients);
    for (OVDesc &event : recorded) {
        OVDisposeDesc(&event);
    }
}

TEST(Launcher, LaunchesAgainAfterTheServingProcessWasKilled) {
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    ProcessSerialNumber first = {};
    ASSERT_EQ(LaunchResponder(&first), noErr);
    OVDesc reply = kOVNull;
    ASSERT_EQ(Send(first, &reply), noErr);
    OVDisposeDesc(&reply);

    sandbox.KillServing('tolv');
    ProcessSerialNumber psn = {};
    EXPECT_EQ(FindServing('tolv', &psn), kStatusNoSuchProcess);
    EXPECT_EQ(Send(first, &reply), kStatusNoSuchProcess);
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);

    ProcessSerialNumber second = {};
    ASSERT_EQ(LaunchResponder(&second), noErr);
    EXPECT_GT(second.lowLongOfPSN, first.lowLongOfPSN);
    ASSERT_EQ(Send(second, &reply), noErr);
    OVDisposeDesc(&reply);
    EXPECT_EQ(sandbox.ServingProcesses('tolv').size(), 1u);
}

TEST(Launcher, ReportsProgramsThatNeverBecomeReady) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    timeouts.LaunchMilliseconds(60000);
    struct Case {
        const char *name;
        const char *script;
        OSStatus expected;
    };
    const Case cases[] = {
        {"exits at once", "#!/bin/sh\nexit 3\n", kStatusLaunchExited},
        {"cannot be executed", "#!/nonexistent/interpreter\n", kStatusLaunchFailed},
        {"says something else", "#!/bin/sh\necho nonsense >&3\n", kStatusLaunchFailed},
    };
    for (const Case &program : cases) {
        SCOPED_TRACE(program.name);
        std::string path = sandbox.root + "/program";
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(program.script, file);
        fclose(file);
        chmod(path.c_str(), 0755);
        sandbox.RegisterApplication("program", 'tolv', path);
        FSRef application = {};
        ASSERT_EQ(RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr), noErr);
        RQApplicationParameters parameters = {};
        parameters.flags = kRQLaunchDefaults;
        parameters.application = &application;
        ProcessSerialNumber psn = {7, 7};
        Clock::time_point start = Clock::now();
        EXPECT_EQ(RQOpenApplication(&parameters, &psn), program.expected);
        EXPECT_LT(MillisecondsSince(start), 30000);  // not the launch deadline
        EXPECT_EQ(psn.lowLongOfPSN, 7u);            // untouched on failure
    }
    ProcessSerialNumber psn = {};
    EXPECT_EQ(RQOpenApplication(nullptr, &psn), kStatusParamError);
}

TEST(Launcher, StartsProgramsUnderALowDescriptorLimit) {
    for (rlim_t soft : {65, 64, 24}) {
        SCOPED_TRACE(soft);
        TestSandbox sandbox;
        sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
        struct rlimit saved = {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        struct rlimit low = {soft, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        ProcessSerialNumber psn = {};
        OSStatus launched = LaunchResponder(&psn);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(launched, noErr);
        OVDesc reply = kOVNull;
        EXPECT_EQ(Send(psn, &reply), noErr);
        OVDisposeDesc(&reply);
    }
}

TEST(Launcher, StartsTheProgramDetachedWithNothingInherited) {
    TestSandbox sandbox;
    std::string report = sandbox.root + "/report";
    std::string path = sandbox.root + "/program";
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Reports the shell's session, descriptors, readiness variable, parent and
    // signals, then exits without becoming ready. Everything is read into
    // variables first: a command substitution leaves the shell's own streams (what
    // $$ shows) alone. (A shell keeps the signals it was started ignoring.)
    fprintf(file,
            "#!/bin/sh\n"
            "session=$(cut -d' ' -f6 /proc/$$/stat)\n"
            "descriptors=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
            "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
            "parent=$(cut -d' ' -f4 /proc/$$/stat)\n"
            "signals=$(grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d ' \\t')\n"
            "r=%s\n"
            "printf '%%s\\n%%s\\n%%s\\nready=%%s\\n%%s %%s\\n%%s\\n' \"$session\" "
            "\"$descriptors\" \"$streams\" \"$QUARVEL_READY_FD\" $$ \"$parent\" \"$signals\" "
            "> $r.new\n"
            "mv $r.new $r\n",
            report.c_str());
    fclose(file);
    chmod(path.c_str(), 0755);
    sandbox.RegisterApplication("program", 'tolv', path);
    int plain = open("/dev/null", O_RDONLY);
    int leaked = fcntl(plain, F_DUPFD, 200);  // without close-on-exec on purpose
    close(plain);
    ASSERT_GE(leaked, 200);
    FSRef application = {};
    ASSERT_EQ(RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr), noErr);
    RQApplicationParameters parameters = {};
    parameters.flags = kRQLaunchDefaults;
    parameters.application = &application;
    // Launched from a process of its own, which ignores one signal and blocks
    // another: the program starts with neither, and is not that process's child
    // (this test's process adopts it, as a subreaper).
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        signal(SIGUSR1, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        ProcessSerialNumber psn = {};
        _exit(RQOpenApplication(&parameters, &psn) == kStatusLaunchExited ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(leaked);

    std::string text;
    for (int attempt = 0; attempt < 300 && text.empty(); attempt++) {
        FILE *input = fopen(report.c_str(), "r");
        if (input != nullptr) {
            char buffer[4096] = {};
            text.assign(buffer, fread(buffer, 1, sizeof buffer - 1, input));
            fclose(input);
        } else {
            usleep(10000);
        }
    }
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_NE(atoi(lines[0].c_str()), (int)getsid(0));  // a session of its own
    int program = 0;
    int parent = 0;
    ASSERT_EQ(sscanf(lines[6].c_str(), "%d %d", &program, &parent), 2) << lines[6];
    EXPECT_NE(atoi(lines[0].c_str()), program);  // not leading it: no controlling terminal
    EXPECT_NE(parent, (int)launcher);            // never the launcher's zombie
    EXPECT_EQ(lines[7], "SigBlk:0000000000000000");
    EXPECT_EQ(lines[8], "SigIgn:0000000000000000");
    std::string descriptors = " " + lines[1];
    EXPECT_NE(descriptors.find(" 3 "), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(" " + std::to_string(leaked) + " "), std::string::npos)
        << descriptors;
    for (int stream = 0; stream < 3; stream++) {
        EXPECT_EQ(lines[2 + stream], "/dev/null");
    }
    EXPECT_EQ(lines[5], "ready=3");
}

// ---- sending -----------------------------------------------------------------------

// A listener in place of a registered server's socket, which treats its one client
// as behaviour says.
struct FakePeer {
    int listener = -1;
    std::thread thread;
    ~FakePeer() {
        if (thread.joinable()) {
            thread.join();
        }
        if (listener >= 0) {
            close(listener);
        }
    }
};

void StartFakePeer(FakePeer *peer, const std::string &socketPath,
                   std::function<void(int client)> behaviour) {
    unlink(socketPath.c_str());
    peer->listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(peer->listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address),
              0);
    ASSERT_EQ(listen(peer->listener, 4), 0);
    int listener = peer->listener;
    peer->thread = std::thread([listener, behaviour] {
        int client = accept(listener, nullptr, nullptr);
        if (client >= 0) {
            char buffer[4096];
            struct pollfd wait = {client, POLLIN, 0};
            if (poll(&wait, 1, 2000) > 0) {
                ssize_t count = recv(client, buffer, sizeof buffer, 0);
                (void)count;
            }
            behaviour(client);
            close(client);
        }
    });
}

void SendBytes(int client, const std::string &bytes) {
    ssize_t written = send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    (void)written;
}

// A server registered under a signature of its own, whose socket a fake peer may
// take; disposed at the end of its scope.
struct FakeServer {
    OVServer *server = nullptr;
    ProcessSerialNumber psn = {};
    OSStatus created = OVServerCreate('fake', &server);
    FakeServer() {
        if (created == noErr) {
            OVServerGetSerialNumber(server, &psn);
        }
    }
    ~FakeServer() {
        if (created == noErr) {
            OVServerDispose(server);
        }
    }
};

TEST(Send, GivesEachFailureItsOwnStatusAndNoReply) {
    TestSandbox sandbox;
    OVDesc longValue = kOVNull;
    int32_t number = 5;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &number, sizeof number, &longValue), noErr);
    std::string notAnEventFrame = FrameOf(longValue);
    OVDisposeDesc(&longValue);
    // A reply that carries the busy number as its error number is only a reply.
    OVDesc busyReply = kOVNull;
    int16_t busyNumber = kOVErrServerBusy;
    ASSERT_EQ(OVCreateOstrelEvent(kOVReplyEventClass, kOVReplyEventID, &kOVNull, 1, 0, &busyReply),
              noErr);
    ASSERT_EQ(OVPutParamPtr(&busyReply, keyOVErrorNumber, typeOVSInt16, &busyNumber,
                            sizeof busyNumber),
              noErr);
    std::string busyReplyFrame = FrameOf(busyReply, 0);
    OVDisposeDesc(&busyReply);

    struct Case {
        const char *name;
        std::function<void(int)> peer;  // null: no listener at all
        OSStatus expected;
    };
    const Case cases[] = {
        {"nothing listens", nullptr, kOVErrConnectionRefused},
        {"closes without a reply", [](int) {}, kOVErrConnectionLost},
        {"half a reply, then closes",
         [](int client) { SendBytes(client, FrameHeaderOf(16, 0) + "abc"); },
         kOVErrConnectionLost},
        {"not our framing", [](int client) { SendBytes(client, "garbage bytes here"); },
         kOVErrBadReply},
        {"a frame over the limit",
         [](int client) { SendBytes(client, FrameHeaderOf(0xffffffff, 0)); },
         kOVErrBadReply},
        {"undecodable body",
         [](int client) { SendBytes(client, FrameHeaderOf(4, 0) + "\xff\xff\xff\xff"); },
         kOVErrBadReply},
        {"a descriptor that is no event", [&](int client) { SendBytes(client, notAnEventFrame); },
         kOVErrBadReply},
        {"the busy frame", [](int client) { SendBytes(client, FrameHeaderOf(0, 0, 'QVbz')); },
         kOVErrServerBusy},
        {"a busy frame announcing a body",
         [](int client) { SendBytes(client, FrameHeaderOf(4, 0, 'QVbz') + "abcd"); },
         kOVErrBadReply},
        {"an error number that happens to be busy",
         [&](int client) { SendBytes(client, busyReplyFrame); }, noErr},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        FakeServer served;
        ASSERT_EQ(served.created, noErr);
        std::string socketPath = SocketPathOf(served.psn);
        FakePeer peer;
        if (test.peer) {
            StartFakePeer(&peer, socketPath, test.peer);
        } else {
            unlink(socketPath.c_str());
        }
        OVDesc reply = kOVNull;
        EXPECT_EQ(Send(served.psn, &reply, 60), test.expected);
        if (test.expected == noErr) {
            OSStatus status = noErr;
            EXPECT_EQ(LongParameter(reply, keyOVErrorNumber, &status), kOVErrServerBusy);
        } else {
            EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
        }
        OVDisposeDesc(&reply);
    }
}

TEST(Send, RefusesRequestsItCannotAddress) {
    TestSandbox sandbox;
    FakeServer served;
    ASSERT_EQ(served.created, noErr);
    ProcessSerialNumber psn = served.psn;
    OVDesc reply = kOVNull;
    OVDesc event = MakeEventFor(psn);
    EXPECT_EQ(OVSendMessage(&event, &reply, 1, kOVTimeoutTicks), kOVErrBadSendMode);
    EXPECT_EQ(OVSendMessage(&event, &reply, 0, kOVTimeoutTicks), kOVErrBadSendMode);
    EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, 0), kStatusParamError);
    OVDisposeDesc(&event);

    ProcessSerialNumber missing = {0, psn.lowLongOfPSN + 100};
    EXPECT_EQ(Send(missing, &reply), kStatusNoSuchProcess);

    OVDesc wrongTarget = kOVNull;
    int32_t number = 1;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &number, sizeof number, &wrongTarget), noErr);
    ASSERT_EQ(OVCreateOstrelEvent('test', 'ping', &wrongTarget, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event),
              noErr);
    EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), kOVErrNoTarget);
    OVDisposeDesc(&event);
    OVDisposeDesc(&wrongTarget);
    EXPECT_EQ(OVSendMessage(&wrongTarget, &reply, kOVWaitReply, kOVTimeoutTicks), kOVErrNotAnEvent);
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
}

// ---- serving -------------------------------------------------------------------------

struct ServedState {
    OVServer *server = nullptr;
    std::atomic<int> watchCalls{0};
    std::vector<OSStatus> logged;
};

OSStatus AnswerPing(const OstrelEvent *, OstrelEvent *reply, void *) {
    int32_t value = 7;
    return OVPutParamPtr(reply, keyOVDirectObject, typeOVSInt32, &value, sizeof value);
}
OSStatus FailAnyTest(const OstrelEvent *, OstrelEvent *, void *) {
    return -1234;
}
OSStatus FailWide(const OstrelEvent *, OstrelEvent *, void *) {
    return 0x12345;
}
OSStatus StopServing(const OstrelEvent *, OstrelEvent *, void *refcon) {
    OVServerStop(static_cast<ServedState *>(refcon)->server);
    return noErr;
}
void CountWatch(int descriptor, void *refcon) {
    char byte = 0;
    ssize_t count = read(descriptor, &byte, 1);
    (void)count;
    static_cast<ServedState *>(refcon)->watchCalls++;
}
void LogRequest(const OstrelEvent *, OSStatus status, void *refcon) {
    static_cast<ServedState *>(refcon)->logged.push_back(status);
}

TEST(Server, DispatchesByClassAndIdAndPutsFailuresIntoTheReply) {
    TestSandbox sandbox;
    ServedState state;
    ASSERT_EQ(OVServerCreate('serv', &state.server), noErr);
    int watched[2];
    ASSERT_EQ(pipe(watched), 0);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'test', 'ping', AnswerPing, &state), noErr);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'test', typeOVWildCard, FailAnyTest, &state),
              noErr);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'wide', 'wide', FailWide, &state), noErr);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'stop', 'stop', StopServing, &state), noErr);
    ASSERT_EQ(OVServerAddWatch(state.server, watched[0], CountWatch, &state), noErr);
    OVServerSetLogger(state.server, LogRequest, &state);
    ProcessSerialNumber psn = {};
    OVServerGetSerialNumber(state.server, &psn);
    OSStatus runStatus = 1;
    std::thread serving([&] { runStatus = OVServerRun(state.server); });

    struct Case {
        OVEventClass eventClass;
        OVEventID eventID;
        OSStatus directObject;
        int32_t errorNumber;  // 0: none
    };
    const Case cases[] = {
        {'test', 'ping', noErr, 0},
        {'test', 'othr', kOVErrDescNotFound, -1234},
        {'none', 'none', kOVErrDescNotFound, kAgentErrUnknownEvent},
        {'wide', 'wide', kOVErrDescNotFound, 0x12345},
    };
    for (const Case &test : cases) {
        OVDesc event = MakeEventFor(psn, test.eventClass, test.eventID);
        OVDesc reply = kOVNull;
        ASSERT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
        OSStatus status = noErr;
        int32_t directObject = LongParameter(reply, keyOVDirectObject, &status);
        EXPECT_EQ(status, test.directObject);
        EXPECT_EQ(directObject, status == noErr ? 7 : 0);
        int32_t errorNumber = LongParameter(reply, keyOVErrorNumber, &status);
        EXPECT_EQ(status, test.errorNumber == 0 ? kOVErrDescNotFound : noErr);
        EXPECT_EQ(errorNumber, test.errorNumber);
        OVDisposeDesc(&reply);
        OVDisposeDesc(&event);
    }
    ASSERT_EQ(write(watched[1], "x", 1), 1);
    for (int attempt = 0; attempt < 2000 && state.watchCalls == 0; attempt++) {
        usleep(1000);
    }

    // The reply to the event that stops the server still goes out.
    OVDesc event = MakeEventFor(psn, 'stop', 'stop');
    OVDesc reply = kOVNull;
    EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    serving.join();
    EXPECT_EQ(runStatus, noErr);
    EXPECT_EQ(state.watchCalls, 1);
    EXPECT_EQ(state.logged,
              (std::vector<OSStatus>{noErr, -1234, kAgentErrUnknownEvent, 0x12345, noErr}));
    OVServerDispose(state.server);
    close(watched[0]);
    close(watched[1]);
}

struct QuietState {
    std::atomic<int> calls{0};
    std::atomic<int64_t> calledAt{0};
};
void NoteQuiet(void *refcon) {
    QuietState *state = static_cast<QuietState *>(refcon);
    state->calledAt = ClockNowMilliseconds();
    state->calls++;
}

TEST(Server, RunsTheQuietTaskOnceWhenRequestsAndClientsPause) {
    TestSandbox sandbox;
    ServedState served;
    QuietState quiet;
    const int quietMilliseconds = 400;
    ASSERT_EQ(OVServerCreate('serv', &served.server), noErr);
    ASSERT_EQ(OVServerInstallHandler(served.server, 'test', 'ping', AnswerPing, &served), noErr);
    ASSERT_EQ(OVServerInstallHandler(served.server, 'stop', 'stop', StopServing, &served), noErr);
    OVServerWhenQuiet(served.server, quietMilliseconds, NoteQuiet, &quiet);
    ProcessSerialNumber psn = {};
    OVServerGetSerialNumber(served.server, &psn);
    std::thread serving([&] { OVServerRun(served.server); });
    auto ping = [&](OVEventClass eventClass, OVEventID eventID) {
        OVDesc event = MakeEventFor(psn, eventClass, eventID);
        OVDesc reply = kOVNull;
        EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
        OVDisposeDesc(&reply);
        OVDisposeDesc(&event);
    };

    // A client held longer than the pause, sending nothing: not yet either (unless
    // this thread slept past the idle limit, when the server drops the client).
    const int64_t idleLimit = PlatformGetTimeouts().clientIdleMilliseconds;
    int64_t heldSince = ClockNowMilliseconds();
    int held = ConnectRaw(SocketPathOf(psn));
    ASSERT_GE(held, 0);
    usleep(3 * quietMilliseconds * 1000);
    if (ClockNowMilliseconds() - heldSince < idleLimit) {
        EXPECT_EQ(quiet.calls, 0);
    }
    // Requests closer together than the pause: not yet. The server sees each
    // request between the time taken before it is sent and the time taken after
    // its reply, and the client's leaving after the time taken before the close;
    // its longest pause is at most the longest span from one of those times to the
    // end of the next request (or to the look at the count). Only a thread held up for the pause (a loaded
    // machine) makes that span as long.
    int64_t before = ClockNowMilliseconds();
    close(held);
    int64_t longestSpan = 0;
    std::vector<int64_t> starts{before};
    std::vector<int64_t> ends{before};
    for (int64_t until = ClockNowMilliseconds() + 3 * quietMilliseconds;
         ClockNowMilliseconds() < until;) {
        starts.push_back(ClockNowMilliseconds());
        ping('test', 'ping');
        ends.push_back(ClockNowMilliseconds());
        longestSpan = std::max(longestSpan, ends.back() - starts[starts.size() - 2]);
        usleep(5000);
    }
    int callsThen = quiet.calls;  // read before the time is taken
    longestSpan = std::max(longestSpan, ClockNowMilliseconds() - starts.back());
    if (longestSpan < quietMilliseconds) {
        EXPECT_EQ(callsThen, 0) << longestSpan;
    }
    for (int attempt = 0; attempt < 4000 && quiet.calls == 0; attempt++) {
        usleep(1000);
    }
    ASSERT_EQ(quiet.calls, 1);
    // The pause before it: from the start of the last request answered before it,
    // or from the held client's leaving (dropped at the idle limit at the soonest).
    size_t last = 0;
    while (last + 1 < ends.size() && ends[last + 1] < quiet.calledAt) {
        last++;
    }
    int64_t pauseFrom = quiet.calledAt < before ? heldSince + idleLimit : starts[last];
    EXPECT_GE(quiet.calledAt - pauseFrom, quietMilliseconds - 1);
    // Once only.
    ping('test', 'ping');
    usleep(2 * quietMilliseconds * 1000);
    EXPECT_EQ(quiet.calls, 1);

    ping('stop', 'stop');
    serving.join();
    OVServerDispose(served.server);
}

TEST(Server, StopsCleanlyOnTerminationSignals) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        TestSandbox sandbox;
        OVServer *server = nullptr;
        ASSERT_EQ(OVServerCreate('serv', &server), noErr);
        ASSERT_EQ(OVServerInstallHandler(server, 'test', 'ping', AnswerPing, nullptr), noErr);
        ProcessSerialNumber psn = {};
        OVServerGetSerialNumber(server, &psn);
        OSStatus runStatus = 1;
        std::thread serving([&] { runStatus = OVServerRun(server); });
        OVDesc reply = kOVNull;
        ASSERT_EQ(Send(psn, &reply), noErr);  // it runs, with its handlers in place
        OVDisposeDesc(&reply);
        kill(getpid(), signalNumber);
        serving.join();
        EXPECT_EQ(runStatus, noErr);
        OVServerDispose(server);
        ProcessInfoRec info = {};
        EXPECT_EQ(GetProcessInformation(&psn, &info), kStatusNoSuchProcess);
    }
}

// True when the peer has closed the connection (and sent nothing before).
bool IsClosedNow(int descriptor) {
    char byte = 0;
    return recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A value kept encoded travels as if the handler had put it into the reply: the
// same parameters, a large one in several sends; a failure drops it, and a reply
// with parameters of its own carries it decoded.
struct KeptState {
    ServedState served;
    OVEncodedValueRef kept;
};
OSStatus AnswerKept(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
    KeptState *state = static_cast<KeptState *>(refcon);
    OVEventID eventID = 0;
    DescType junkType = 0;
    Size junkSize = 0;
    OVGetAttributePtr(event, keyOVEventIDAttr, typeOVType, &junkType, &eventID, sizeof eventID,
                      &junkSize);
    OVServerAnswerEncoded(state->served.server, state->kept);
    if (eventID == 'more') {
        int32_t value = 7;
        return OVPutParamPtr(reply, 'more', typeOVSInt32, &value, sizeof value);
    }
    return eventID == 'fail' ? -1234 : noErr;
}

// Made item by item, the list is the list encoded whole; an item the encoder refuses
// leaves the list as it was.
TEST(EncodedList, MadeItemByItemIsTheListEncodedWhole) {
    OVDesc tooDeep = kOVNull;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &tooDeep), noErr);
    // Lists in lists whose innermost lies one past the limit as an item of a kept
    // list (the kept list at depth 2, its items at 3).
    for (uint32_t depth = 3; depth <= kOVWireMaxDepth; depth++) {
        OVDesc outer = kOVNull;
        ASSERT_EQ(OVCreateList(nullptr, 0, false, &outer), noErr);
        ASSERT_EQ(OVPutDesc(&outer, 0, &tooDeep), noErr);
        OVDisposeDesc(&tooDeep);
        tooDeep = outer;
    }
    OVDesc null = kOVNull;
    OVDesc wrong = {typeOVSInt32, nullptr};  // no bytes for a 'long'
    for (int count : {0, 1, 1000}) {
        SCOPED_TRACE(count);
        OVDescList list = kOVNull;
        OVEncodedListBuilder *builder = nullptr;
        ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
        ASSERT_EQ(OVEncodedListBegin(&builder), noErr);
        EXPECT_EQ(OVEncodedListAppend(builder, &tooDeep), kOVErrMessageTooDeep);
        for (int index = 0; index < count; index++) {
            OVRecord record = kOVNull;
            std::string text(index % 40, 'p');
            Boolean flag = index % 2;
            ASSERT_EQ(OVCreateList(nullptr, 0, true, &record), noErr);
            ASSERT_EQ(OVPutParamPtr(&record, 'ppth', typeOVUTF8Text, text.data(), (Size)text.size()),
                      noErr);
            ASSERT_EQ(OVPutParamPtr(&record, 'hidn', typeOVBoolean, &flag, sizeof flag), noErr);
            ASSERT_EQ(OVPutDesc(&list, 0, &record), noErr);
            ASSERT_EQ(OVEncodedListAppend(builder, &record), noErr);
            OVDisposeDesc(&record);
        }
        EXPECT_EQ(OVEncodedListAppend(builder, &wrong), kOVErrWrongDataType);
        ASSERT_EQ(OVPutDesc(&list, 0, &null), noErr);
        ASSERT_EQ(OVEncodedListAppend(builder, &null), noErr);
        OVEncodedValueRef built, whole;
        ASSERT_EQ(OVEncodedListFinish(builder, &built), noErr);
        OVEncodedListDispose(builder);
        ASSERT_EQ(OVEncodedValueCreate(&list, &whole), noErr);
        OVDesc decoded = kOVNull;
        ASSERT_EQ(OVEncodedValueCopyValue(built.get(), &decoded), noErr);
        EXPECT_TRUE(WireBytes(decoded) == WireBytes(list));
        EXPECT_EQ(OVEncodedValueSize(built.get()), OVEncodedValueSize(whole.get()));
        OVDisposeDesc(&decoded);
        OVDisposeDesc(&list);
    }
    // Kept to travel as a reply's direct object: a value that would be too deep
    // there is refused when it is kept.
    OVEncodedValueRef kept;
    EXPECT_EQ(OVEncodedValueCreate(&tooDeep, &kept), noErr);  // itself at 2: within
    OVDesc deeper = kOVNull;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &deeper), noErr);
    ASSERT_EQ(OVPutDesc(&deeper, 0, &tooDeep), noErr);
    kept.reset();
    EXPECT_EQ(OVEncodedValueCreate(&deeper, &kept), kOVErrMessageTooDeep);
    EXPECT_EQ(kept, nullptr);
    EXPECT_EQ(OVEncodedListAppend(nullptr, &null), kStatusParamError);
    OVDisposeDesc(&deeper);
    OVDisposeDesc(&tooDeep);
}

// Serves state->kept and checks each kind of answer against list (see AnswerKept).
void ExpectKeptAnswered(KeptState *state, const OVDesc &list);

TEST(Server, AnswersWithAValueKeptEncodedAsWithTheValueItself) {
    TestSandbox sandbox;
    KeptState state;
    OVDescList list = kOVNull;
    ASSERT_EQ(OVCreateList(nullptr, 0, false, &list), noErr);
    std::string text(100, 'x');
    for (int index = 0; index < 20000; index++) {  // about 2.6 MB: many sends
        text[0] = (char)('a' + index % 26);
        ASSERT_EQ(OVPutPtr(&list, 0, typeOVUTF8Text, text.data(), (Size)text.size()), noErr);
    }
    ASSERT_EQ(OVEncodedValueCreate(&list, &state.kept), noErr);
    EXPECT_EQ(OVEncodedValueSize(state.kept.get()) + 8, WireBytes(list).size());
    ExpectKeptAnswered(&state, list);
    // The same list made item by item answers the same.
    OVEncodedListBuilder *builder = nullptr;
    ASSERT_EQ(OVEncodedListBegin(&builder), noErr);
    for (int index = 1; index <= 20000; index++) {
        OVDesc item = kOVNull;
        OVKeyword keyword = 0;
        ASSERT_EQ(OVGetNthDesc(&list, index, typeOVWildCard, &keyword, &item), noErr);
        ASSERT_EQ(OVEncodedListAppend(builder, &item), noErr);
        OVDisposeDesc(&item);
    }
    state.kept.reset();
    ASSERT_EQ(OVEncodedListFinish(builder, &state.kept), noErr);
    OVEncodedListDispose(builder);
    EXPECT_EQ(OVEncodedValueSize(state.kept.get()) + 8, WireBytes(list).size());
    ExpectKeptAnswered(&state, list);
    OVDisposeDesc(&list);
}

void ExpectKeptAnswered(KeptState *state, const OVDesc &list) {
    ASSERT_EQ(OVServerCreate('kept', &state->served.server), noErr);
    ASSERT_EQ(OVServerInstallHandler(state->served.server, 'kept', typeOVWildCard, AnswerKept,
                                     state),
              noErr);
    ASSERT_EQ(
        OVServerInstallHandler(state->served.server, 'stop', 'stop', StopServing, &state->served),
        noErr);
    ProcessSerialNumber psn = {};
    OVServerGetSerialNumber(state->served.server, &psn);
    std::thread serving([&] { OVServerRun(state->served.server); });

    for (OVEventID eventID : {(OVEventID)'list', (OVEventID)'fail', (OVEventID)'more'}) {
        SCOPED_TRACE(eventID);
        OVDesc event = MakeEventFor(psn, 'kept', eventID);
        OVDesc reply = kOVNull;
        OVDesc answer = kOVNull;
        ASSERT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
        OSStatus status = noErr;
        int32_t errorNumber = LongParameter(reply, keyOVErrorNumber, &status);
        EXPECT_EQ(errorNumber, eventID == 'fail' ? -1234 : 0);
        OSStatus found = OVGetParamDesc(&reply, keyOVDirectObject, typeOVWildCard, &answer);
        if (eventID == 'fail') {
            EXPECT_EQ(found, kOVErrDescNotFound);
        } else {
            ASSERT_EQ(found, noErr);
            EXPECT_TRUE(WireBytes(answer) == WireBytes(list));
        }
        EXPECT_EQ(LongParameter(reply, 'more', &status), eventID == 'more' ? 7 : 0);
        OVDisposeDesc(&answer);
        OVDisposeDesc(&reply);
        OVDisposeDesc(&event);
    }
    OVDesc event = MakeEventFor(psn, 'stop', 'stop');
    OVDesc reply = kOVNull;
    EXPECT_EQ(OVSendMessage(&event, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&event);
    serving.join();
    OVServerDispose(state->served.server);
}

struct BadClient {
    const char *name;
    std::string bytes;
    bool droppedAtOnce;  // else only after the idle limit
};

TEST(Server, KeepsServingWhileDroppingClientsThatMisbehave) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    // An idle limit far beyond the waits below: a client closed during them was
    // refused, not timed out.
    timeouts.ClientIdleMilliseconds(120000);
    ServedState state;
    ASSERT_EQ(OVServerCreate('serv', &state.server), noErr);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'test', 'ping', AnswerPing, nullptr), noErr);
    ASSERT_EQ(OVServerInstallHandler(state.server, 'stop', 'stop', StopServing, &state), noErr);
    ProcessSerialNumber psn = {};
    OVServerGetSerialNumber(state.server, &psn);
    std::thread serving([&] { OVServerRun(state.server); });
    std::string socketPath = SocketPathOf(psn);
    OVDesc longValue = kOVNull;
    int32_t number = 5;
    ASSERT_EQ(OVCreateDesc(typeOVSInt32, &number, sizeof number, &longValue), noErr);
    OVDesc event = MakeEventFor(psn);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&event);

    const BadClient clients[] = {
        {"garbage", "this is not a frame at all", true},
        {"a frame over the size limit", FrameHeaderOf(kOVRequestMaxSize + 1, DeadlineInAMinute()),
         true},
        {"an undecodable body", FrameHeaderOf(4, DeadlineInAMinute()) + "\xff\xff\xff\xff", true},
        {"a descriptor that is no event", FrameOf(longValue), true},
        {"the busy frame, which only a server sends", FrameHeaderOf(0, 0, 'QVbz'), true},
        {"a truncated frame", frame.substr(0, frame.size() - 3), false},
        {"half a header", frame.substr(0, 5), false},
        {"nothing at all", "", false},
    };
    OVDisposeDesc(&longValue);
    // Those dropped at once, one by one; the stalled ones stay until the idle limit.
    std::vector<int> stalled;
    for (const BadClient &client : clients) {
        SCOPED_TRACE(client.name);
        int descriptor = ConnectRaw(socketPath);
        ASSERT_GE(descriptor, 0);
        SendBytes(descriptor, client.bytes);
        if (client.droppedAtOnce) {
            EXPECT_TRUE(ClosedWithin(descriptor, 30000));
            close(descriptor);
        } else {
            stalled.push_back(descriptor);
        }
        // Another client is served, whatever the ones before it do.
        OVDesc reply = kOVNull;
        EXPECT_EQ(Send(psn, &reply), noErr);
        OVDisposeDesc(&reply);
    }
    for (int descriptor : stalled) {
        EXPECT_FALSE(IsClosedNow(descriptor));
    }
    // Past the idle limit they go; the request wakes the loop to the new limit.
    timeouts.ClientIdleMilliseconds(100);
    OVDesc reply = kOVNull;
    EXPECT_EQ(Send(psn, &reply), noErr);
    OVDisposeDesc(&reply);
    for (int descriptor : stalled) {
        EXPECT_TRUE(ClosedWithin(descriptor, 30000));
        close(descriptor);
    }
    OVDesc stop = MakeEventFor(psn, 'stop', 'stop');
    EXPECT_EQ(OVSendMessage(&stop, &reply, kOVWaitReply, kOVTimeoutTicks), noErr);
    OVDisposeDesc(&reply);
    OVDisposeDesc(&stop);
    serving.join();
    OVServerDispose(state.server);
}

// A server of this process on a thread of its own: 'test' 'ping' answers 7 and
// counts, 'stop' 'stop' ends it.
struct PingServer {
    ServedState state;
    std::atomic<int> pings{0};
    ProcessSerialNumber psn = {};
    std::string socketPath;
    std::thread serving;

    std::atomic<bool> holding{false};  // while set, a ping waits in its handler

    static OSStatus Ping(const OstrelEvent *event, OstrelEvent *reply, void *refcon) {
        PingServer *self = static_cast<PingServer *>(refcon);
        self->pings++;
        while (self->holding) {
            usleep(1000);
        }
        return AnswerPing(event, reply, nullptr);
    }
    void Start() {
        ASSERT_EQ(OVServerCreate('ping', &state.server), noErr);
        ASSERT_EQ(OVServerInstallHandler(state.server, 'test', 'ping', Ping, this), noErr);
        ASSERT_EQ(OVServerInstallHandler(state.server, 'stop', 'stop', StopServing, &state), noErr);
        OVServerSetLogger(state.server, LogRequest, &state);
        OVServerGetSerialNumber(state.server, &psn);
        socketPath = SocketPathOf(psn);
        serving = std::thread([this] { OVServerRun(state.server); });
    }
    ~PingServer() {
        if (serving.joinable()) {
            // Until the stop is taken: a server still full answers that it is.
            OSStatus answer = kOVErrServerBusy;
            for (int attempt = 0; attempt < 500 && answer == kOVErrServerBusy; attempt++) {
                OVDesc stop = MakeEventFor(psn, 'stop', 'stop');
                OVDesc reply = kOVNull;
                answer = OVSendMessage(&stop, &reply, kOVWaitReply, kOVTimeoutTicks);
                OVDisposeDesc(&reply);
                OVDisposeDesc(&stop);
                if (answer == kOVErrServerBusy) {
                    usleep(10000);
                }
            }
            EXPECT_EQ(answer, noErr);
            serving.join();
        }
        OVServerDispose(state.server);
    }
};

// The body length a frame header announces.
uint32_t FrameLength(const std::string &frame) {
    uint32_t length = 0;
    memcpy(&length, frame.data() + 4, sizeof length);
    return length;
}

TEST(Server, ClosesEachConnectionAsSoonAsItsOneReplyIsOut) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    timeouts.ClientIdleMilliseconds(120000);  // closing is not the idle limit at work
    PingServer server;
    server.Start();
    OVDesc event = MakeEventFor(server.psn);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&event);
    int descriptor = ConnectRaw(server.socketPath);
    ASSERT_GE(descriptor, 0);
    SendBytes(descriptor, frame + frame);  // the second request is never read
    std::string received;
    EXPECT_TRUE(ReadUntilClosed(descriptor, 10000, &received));
    close(descriptor);
    ASSERT_GE(received.size(), 16u);
    EXPECT_EQ(received.size(), 16u + FrameLength(received));  // one reply, nothing after it
    EXPECT_EQ(server.pings, 1);
}

TEST(Server, AnswersTheNewestClientThatItIsFullWhenItHoldsAsManyAsItMay) {
    TestSandbox sandbox;
    ScopedTimeouts timeouts;
    timeouts.ClientIdleMilliseconds(120000);
    PingServer server;
    server.Start();
    std::vector<int> held;
    for (int index = 0; index < (int)kOVServerMostClients; index++) {
        held.push_back(ConnectRaw(server.socketPath));  // each sends nothing
        ASSERT_GE(held.back(), 0);
    }
    OVDesc reply = kOVNull;
    EXPECT_EQ(Send(server.psn, &reply), kOVErrServerBusy);
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
    EXPECT_EQ(server.pings, 0);
    // The busy frame comes before anything is read, and nothing follows it.
    int refused = ConnectRaw(server.socketPath);
    ASSERT_GE(refused, 0);
    std::string received;
    EXPECT_TRUE(ReadUntilClosed(refused, 10000, &received));
    close(refused);
    EXPECT_EQ(received, FrameHeaderOf(0, 0, 'QVbz'));

    // One leaves: the next client is served.
    close(held.back());
    held.pop_back();
    OSStatus answer = kOVErrServerBusy;
    for (int attempt = 0; attempt < 500 && answer == kOVErrServerBusy; attempt++) {
        answer = Send(server.psn, &reply);
        OVDisposeDesc(&reply);
        if (answer == kOVErrServerBusy) {
            usleep(10000);
        }
    }
    EXPECT_EQ(answer, noErr);
    EXPECT_EQ(server.pings, 1);
    for (int descriptor : held) {
        close(descriptor);
    }
}

// Clients answered at once count no more: twice as many as the server may hold,
// all queued while it is busy, are each served in turn, none turned away.
TEST(Server, ServesMoreQueuedClientsThanItMayHoldWhenEachIsAnsweredAtOnce) {
    TestSandbox sandbox;
    PingServer server;
    server.Start();
    OVDesc event = MakeEventFor(server.psn);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&event);
    server.holding = true;
    int first = ConnectRaw(server.socketPath);
    ASSERT_GE(first, 0);
    SendBytes(first, frame);
    for (int attempt = 0; attempt < 10000 && server.pings == 0; attempt++) {
        usleep(1000);
    }
    ASSERT_EQ(server.pings, 1);
    std::vector<int> queued;
    for (int index = 0; index < 2 * (int)kOVServerMostClients; index++) {
        queued.push_back(ConnectRaw(server.socketPath));
        ASSERT_GE(queued.back(), 0);
        SendBytes(queued.back(), frame);
    }
    server.holding = false;
    queued.push_back(first);
    int busy = 0;
    for (int descriptor : queued) {
        std::string received;
        EXPECT_TRUE(ReadUntilClosed(descriptor, 10000, &received));
        close(descriptor);
        OVDesc reply = kOVNull;
        busy += received == FrameHeaderOf(0, 0, 'QVbz');
        ASSERT_GE(received.size(), 16u);
        EXPECT_EQ(OVWireDecode(reinterpret_cast<const UInt8 *>(received.data()) + 16,
                               received.size() - 16, &reply),
                  noErr);
        OVDisposeDesc(&reply);
    }
    EXPECT_EQ(busy, 0);
    EXPECT_EQ(server.pings, 2 * (int)kOVServerMostClients + 1);
}

// Clients that ask one request after another, fewer than the server may hold, are
// never turned away: a connection whose reply went out, which the same client
// follows at once with the next, no longer counts.
TEST(Server, NeverAnswersBusyWhileFewerClientsThanItMayHoldAskInALoop) {
    TestSandbox sandbox;
    PingServer server;
    server.Start();
    constexpr int kClients = 60;
    static_assert(kClients < (int)kOVServerMostClients, "below the cap");
    std::atomic<int> answered{0}, busy{0}, failed{0};
    std::atomic<bool> going{true};
    std::vector<std::thread> clients;
    for (int index = 0; index < kClients; index++) {
        clients.emplace_back([&] {
            while (going) {
                OVDesc reply = kOVNull;
                OSStatus err = Send(server.psn, &reply);
                OVDisposeDesc(&reply);
                (err == noErr ? answered : err == kOVErrServerBusy ? busy : failed)++;
            }
        });
    }
    usleep(3000000);
    going = false;
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(busy, 0) << "of " << answered + busy + failed;
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, kClients);
    RecordProperty("requests_answered", answered.load());
}

TEST(Server, DropsARequestWhoseSenderNoLongerWaitsWithoutCarryingItOut) {
    TestSandbox sandbox;
    PingServer server;
    server.Start();
    struct Case {
        const char *name;
        int64_t deadline;
        bool answered;
    };
    const Case cases[] = {
        {"a deadline that has passed", MonotonicMilliseconds() - 1, false},
        {"no deadline", 0, false},
        {"a deadline to come", DeadlineInAMinute(), true},
    };
    int expectedPings = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        OVDesc event = MakeEventFor(server.psn);
        std::string frame = FrameOf(event, test.deadline);
        OVDisposeDesc(&event);
        int descriptor = ConnectRaw(server.socketPath);
        ASSERT_GE(descriptor, 0);
        SendBytes(descriptor, frame);
        std::string received;
        EXPECT_TRUE(ReadUntilClosed(descriptor, 10000, &received));
        close(descriptor);
        EXPECT_EQ(received.empty(), !test.answered);
        expectedPings += test.answered ? 1 : 0;
        EXPECT_EQ(server.pings, expectedPings);
    }
}

// The descriptor numbers a process has open.
std::vector<int> OpenDescriptors(pid_t process) {
    std::vector<int> numbers;
    std::string path = "/proc/" + std::to_string(process) + "/fd";
    DIR *listing = opendir(path.c_str());
    for (struct dirent *item = listing ? readdir(listing) : nullptr; item != nullptr;
         item = readdir(listing)) {
        if (item->d_name[0] != '.') {
            numbers.push_back(atoi(item->d_name));
        }
    }
    if (listing != nullptr) {
        closedir(listing);
    }
    return numbers;
}

// The processor time a process has used, in clock ticks.
long ProcessorTicks(pid_t process) {
    std::string path = "/proc/" + std::to_string(process) + "/stat";
    FILE *file = fopen(path.c_str(), "r");
    char text[1024] = {};
    size_t length = file != nullptr ? fread(text, 1, sizeof text - 1, file) : 0;
    if (file != nullptr) {
        fclose(file);
    }
    text[length] = '\0';
    const char *fields = strrchr(text, ')');  // after the command name
    long user = 0;
    long system = 0;
    if (fields == nullptr ||
        sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user,
               &system) != 2) {
        return -1;
    }
    return user + system;
}

// Forks a child serving 'test'/'ping' under signature, its idle clients kept for two
// minutes: setUp runs in the child before the server is made, made once it is.
// The child, with its serial number in *psn, or -1.
pid_t ForkPingServer(OSType signature, ProcessSerialNumber *psn,
                     const std::function<bool()> &setUp = {},
                     const std::function<void()> &made = {}) {
    int report = -1;
    pid_t child = ForkReporting(&report, [&](int writeEnd) {
        ScopedTimeouts timeouts;
        timeouts.ClientIdleMilliseconds(120000);
        OVServer *server = nullptr;
        ProcessSerialNumber served = {};
        if ((setUp && !setUp()) || OVServerCreate(signature, &server) != noErr ||
            OVServerInstallHandler(server, 'test', 'ping', AnswerPing, nullptr) != noErr) {
            _exit(2);
        }
        if (made) {
            made();
        }
        OVServerGetSerialNumber(server, &served);
        ssize_t written = write(writeEnd, &served, sizeof served);
        close(writeEnd);
        OSStatus run = written == (ssize_t)sizeof served ? OVServerRun(server) : kStatusParamError;
        OVServerDispose(server);
        return run == noErr ? 0 : 3;
    });
    if (child < 0) {
        return -1;
    }
    ssize_t count = read(report, psn, sizeof *psn);
    close(report);
    if (count != (ssize_t)sizeof *psn) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Stops a child of ForkPingServer, which should end cleanly.
void StopPingServer(pid_t child) {
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Server, WaitsForADescriptorInsteadOfSpinningAndServesTheClientsItHolds) {
    TestSandbox sandbox;
    ProcessSerialNumber psn = {};
    pid_t child = ForkPingServer('lowf', &psn);
    ASSERT_GE(child, 0);
    std::string socketPath = SocketPathOf(psn);
    int held = ConnectRaw(socketPath);
    ASSERT_GE(held, 0);
    OVDesc reply = kOVNull;
    ASSERT_EQ(Send(psn, &reply), noErr);  // answered after the held client was taken
    OVDisposeDesc(&reply);

    // Not one descriptor left for the server to open: every number below the
    // limit is taken.
    std::vector<int> open = OpenDescriptors(child);
    rlim_t lowest = 0;
    while (std::find(open.begin(), open.end(), (int)lowest) != open.end()) {
        lowest++;
    }
    struct rlimit saved = {};
    ASSERT_EQ(prlimit(child, RLIMIT_NOFILE, nullptr, &saved), 0);
    struct rlimit none = {lowest, saved.rlim_max};
    ASSERT_EQ(prlimit(child, RLIMIT_NOFILE, &none, nullptr), 0);
    std::vector<int> waiting;
    for (int index = 0; index < 20; index++) {
        waiting.push_back(ConnectRaw(socketPath));  // queued: accept cannot take them
    }
    long before = ProcessorTicks(child);
    usleep(1000000);
    long used = ProcessorTicks(child) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "processor time in one second of waiting";
    RecordProperty("processor_ticks_in_one_second", (int)used);

    // The client it holds is served all the same.
    OVDesc event = MakeEventFor(psn);
    SendBytes(held, FrameOf(event));
    OVDisposeDesc(&event);
    std::string received;
    EXPECT_TRUE(ReadUntilClosed(held, 10000, &received));
    EXPECT_GT(received.size(), 16u);
    close(held);

    ASSERT_EQ(prlimit(child, RLIMIT_NOFILE, &saved, nullptr), 0);
    for (int descriptor : waiting) {
        close(descriptor);
    }
    ASSERT_EQ(Send(psn, &reply), noErr);  // listening again
    OVDisposeDesc(&reply);
    StopPingServer(child);
}

// A held client answered in the same turn as a newcomer is accepted no longer
// counts: with the server full, one held client sends its request and another
// connects while the server is stopped, so that both are ready at its next turn.
// Whether process waits in poll (its kernel wait channel says so) within 5 s.
static bool WaitUntilWaitingInPoll(pid_t process) {
    std::string path = "/proc/" + std::to_string(process) + "/wchan";
    for (int attempt = 0; attempt < 5000; attempt++) {
        char channel[64] = {};
        int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t count = descriptor >= 0 ? read(descriptor, channel, sizeof(channel) - 1) : -1;
        if (descriptor >= 0) {
            close(descriptor);
        }
        if (count > 0 && strstr(channel, "poll") != nullptr) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

TEST(Server, LetsGoOfAnAnsweredClientBeforeCountingANewcomer) {
    TestSandbox sandbox;
    ProcessSerialNumber psn = {};
    pid_t child = ForkPingServer('capc', &psn);
    ASSERT_GE(child, 0);
    std::string socketPath = SocketPathOf(psn);
    std::vector<int> held;
    for (int index = 0; index < (int)kOVServerMostClients; index++) {
        held.push_back(ConnectRaw(socketPath));  // each sends nothing yet
        ASSERT_GE(held.back(), 0);
    }
    OVDesc reply = kOVNull;
    ASSERT_EQ(Send(psn, &reply), kOVErrServerBusy);  // all of them taken: full
    OVDesc event = MakeEventFor(psn);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&event);

    // Stopped while it waits in poll, so that the held client's request and the
    // newcomer are both ready in the one turn that follows, whatever the load.
    ASSERT_TRUE(WaitUntilWaitingInPoll(child));
    ASSERT_EQ(kill(child, SIGSTOP), 0);
    SendBytes(held.back(), frame);
    int newcomer = ConnectRaw(socketPath);
    ASSERT_GE(newcomer, 0);
    SendBytes(newcomer, frame);
    ASSERT_EQ(kill(child, SIGCONT), 0);
    for (int descriptor : {held.back(), newcomer}) {
        std::string received;
        EXPECT_TRUE(ReadUntilClosed(descriptor, 10000, &received));
        close(descriptor);
        EXPECT_NE(received, FrameHeaderOf(0, 0, 'QVbz'));
        EXPECT_EQ(received.size(), 16u + FrameLength(received));  // a reply
    }
    held.pop_back();
    for (int descriptor : held) {
        close(descriptor);
    }
    StopPingServer(child);
}

// Under a low descriptor limit, the descriptors the server holds itself (here six
// files of its own besides the listener and its pipes) are not counted as room for
// clients: a newcomer beyond those held is answered busy, not left in the backlog.
TEST(Server, LeavesRoomForItsOwnDescriptorsUnderALowLimitAndAnswersNewcomersBusy) {
    TestSandbox sandbox;
    ProcessSerialNumber psn = {};
    pid_t child = ForkPingServer(
        'lowc', &psn,
        [] {
            struct rlimit limit = {};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = 20;
            return setrlimit(RLIMIT_NOFILE, &limit) == 0;
        },
        [] {
            for (int index = 0; index < 6; index++) {
                open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
        });
    ASSERT_GE(child, 0);
    std::string socketPath = SocketPathOf(psn);
    std::vector<int> held;
    for (int index = 0; index < 12; index++) {
        held.push_back(ConnectRaw(socketPath));  // each sends nothing
        ASSERT_GE(held.back(), 0);
    }
    OVDesc reply = kOVNull;
    auto start = Clock::now();
    EXPECT_EQ(Send(psn, &reply, 300), kOVErrServerBusy);
    EXPECT_LT(MillisecondsSince(start), 4000);  // at once, not the backlog's wait
    OVDisposeDesc(&reply);
    for (int descriptor : held) {
        close(descriptor);
    }
    StopPingServer(child);
}

// ---- peers of another user -------------------------------------------------------------

// In a forked child of root: become another user but keep the right to reach
// root's private directory, so that only the peer check stands in the way.
bool BecomeOtherUserKeepingAccess() {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
        return false;
    }
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(Peers, OfAnotherUserAreRefusedOnBothSides) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    TestSandbox sandbox;
    sandbox.UseResponder(WriteResponderScript(sandbox, {{ResponderStep::NoErrorNumber}}));
    ProcessSerialNumber psn = {};
    ASSERT_EQ(LaunchResponder(&psn), noErr);
    std::string socketPath = SocketPathOf(psn);
    OVDesc event = MakeEventFor(psn);
    std::string frame = FrameOf(event);
    OVDisposeDesc(&event);

    // The server drops a client of another user without an answer.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!BecomeOtherUserKeepingAccess()) {
            _exit(2);
        }
        int descriptor = ConnectRaw(socketPath);
        if (descriptor < 0) {
            _exit(3);
        }
        SendBytes(descriptor, frame);
        char byte = 0;
        _exit(recv(descriptor, &byte, 1, 0) <= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A sender refuses a server of another user.
    std::string directory = sandbox.runtimeDir + "/quarvel";
    std::string foreignSocket = directory + "/foreign-socket";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!BecomeOtherUserKeepingAccess()) {
            _exit(2);
        }
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, foreignSocket.c_str());
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0) {
            _exit(3);
        }
        ssize_t written = write(ready[1], "y", 1);
        (void)written;
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ProcessEntry entry;
    ASSERT_EQ(RuntimeDirectoryNextSerial(directory, &entry.serial), noErr);
    entry.processIdentifier = child;
    entry.signature = 'frgn';
    entry.socketPath = foreignSocket;
    entry.executable = "/bin/true";
    int lock = -1;
    ASSERT_EQ(ProcessTableRegister(directory, entry, &lock), noErr);
    OVDesc reply = kOVNull;
    EXPECT_EQ(Send({0, entry.serial}, &reply), kOVErrPeerNotTrusted);
    EXPECT_EQ(reply.descriptorType, (DescType)typeNull);
    ProcessTableUnregister(directory, entry.serial, lock);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
