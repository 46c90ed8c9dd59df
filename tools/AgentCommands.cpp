// `quarvel agent status|stop`: the Tolvane agent as the process table names it.

#include "Tool.h"
#include "platform/process/Process.h"
#include "platform/process/RuntimeDirectory.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

struct RunningAgent {
    ProcessSerialNumber psn;
    pid_t pid;
    std::string program;
    bool programReplaced;  // the file at program is no longer what it runs (an upgrade)
};

// How long `agent stop` waits for an agent to end after SIGTERM: to give up, or,
// with --force, to send SIGKILL; and then for the kernel to end it.
enum {
    kStopWaitMilliseconds = 5000,
    kForceAfterMilliseconds = 2000,
    kKillWaitMilliseconds = 5000,
};

// Every live process of signature 'tolv' in the process table.
static OSStatus FindRunningAgents(std::vector<RunningAgent> *agents) {
    ProcessSerialNumber psn = {0, 0};
    std::vector<RunningAgent> found;
    OSStatus err = noErr;

    while ((err = GetNextProcess(&psn)) == noErr) {
        ProcessInfoRec info;
        FSRef program;
        memset(&info, 0, sizeof(info));
        info.processAppSpec = &program;
        if ((GetProcessInformation(&psn, &info) != noErr) || (info.processSignature != 'tolv')) {
            continue;  // ended meanwhile, or another kind of process
        }
        UInt8 path[PATH_MAX];
        std::string programPath = "(program unknown)";
        ProcessEntry entry;
        if (info.processProgramReplaced) {
            // No reference to a file that is gone: the path it was started from.
            if (ProcessTableLookupInRuntimeDirectory(psn.lowLongOfPSN, &entry) == noErr) {
                programPath = entry.executable;
            }
        } else if (FSRefMakePath(&program, path, sizeof(path)) == noErr) {
            programPath = (const char *)path;
        }
        found.push_back({psn, info.processIdentifier, programPath,
                         info.processProgramReplaced != 0});
    }
    if (err == kStatusNoSuchProcess) {
        err = noErr;
    }
    if (err == noErr) {
        *agents = std::move(found);
    }
    return err;
}

// An agent that has ended no longer holds its entry's lock; a process id alone
// could name a new process by now.
static bool IsStillRunning(const RunningAgent &agent) {
    ProcessInfoRec info;
    memset(&info, 0, sizeof(info));
    return (GetProcessInformation(&agent.psn, &info) == noErr) &&
           (info.processIdentifier == agent.pid);
}

// Whether the agent ended within the time given.
static bool WaitForEnd(const RunningAgent &agent, int milliseconds) {
    struct timespec pause = {0, 10 * 1000 * 1000};

    for (int waited = 0; (waited < milliseconds) && IsStillRunning(agent); waited += 10) {
        nanosleep(&pause, nullptr);
    }
    return !IsStillRunning(agent);
}

// A signal to the process an agent's entry names, never to this one or to init.
static bool SignalAgent(const RunningAgent &agent, int signalNumber) {
    bool sent = true;

    if ((agent.pid > 1) && (agent.pid != getpid()) && (kill(agent.pid, signalNumber) != 0) &&
        (errno != ESRCH)) {
        fprintf(stderr, "quarvel: cannot stop tolvane (pid %d): %s\n", (int)agent.pid,
                strerror(errno));
        sent = false;
    }
    return sent;
}

// One line of `agent status` for an agent.
static void AppendAgentStatus(std::string *out, const RunningAgent &agent) {
    out->append("tolvane is running: pid " + std::to_string(agent.pid) + ", serial " +
                std::to_string(agent.psn.lowLongOfPSN) + ", ");
    if (agent.programReplaced) {
        // Upgraded or removed since it started: the next request stops it.
        out->append("program replaced: ");
    }
    AppendDisplayPath(out, agent.program);
    out->push_back('\n');
}

static int ShowAgents(const std::vector<RunningAgent> &agents, bool quiet) {
    std::string out;

    for (const RunningAgent &agent : agents) {
        AppendAgentStatus(&out, agent);
    }
    if (agents.empty()) {
        out.append("tolvane is not running\n");
    }
    if (!quiet) {
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return FinishOutput(agents.empty() ? kExitNotRunning : kExitSuccess);
}

// SIGTERM to every agent, then a wait for each; with force, SIGKILL to one that
// has not ended after a short wait.
static int StopAgents(const std::vector<RunningAgent> &agents, bool force, bool quiet) {
    int status = kExitSuccess;
    std::vector<bool> signalled;
    std::string out;

    for (const RunningAgent &agent : agents) {
        signalled.push_back(SignalAgent(agent, SIGTERM));
    }
    for (size_t i = 0; i < agents.size(); i++) {
        const RunningAgent &agent = agents[i];
        std::string pid = std::to_string(agent.pid);
        if (!signalled[i]) {
            status = kExitFailure;
        } else if (WaitForEnd(agent, force ? kForceAfterMilliseconds : kStopWaitMilliseconds)) {
            out.append("stopped tolvane (pid " + pid + ")\n");
        } else if (!force) {
            fprintf(stderr,
                    "quarvel: tolvane (pid %s) did not end within %d s of SIGTERM; "
                    "'quarvel agent stop --force' ends it\n",
                    pid.c_str(), kStopWaitMilliseconds / 1000);
            status = kExitFailure;
        } else if (IsStillRunning(agent) && SignalAgent(agent, SIGKILL) &&
                   WaitForEnd(agent, kKillWaitMilliseconds)) {
            out.append("stopped tolvane (pid " + pid + ") with SIGKILL: it did not end within " +
                       std::to_string(kForceAfterMilliseconds / 1000) + " s of SIGTERM\n");
        } else if (!IsStillRunning(agent)) {
            out.append("stopped tolvane (pid " + pid + ")\n");
        } else {
            fprintf(stderr, "quarvel: tolvane (pid %s) did not end even after SIGKILL\n",
                    pid.c_str());
            status = kExitFailure;
        }
    }
    if (agents.empty()) {
        out.append("tolvane is not running\n");
    }
    if (!quiet) {
        fwrite(out.data(), 1, out.size(), stdout);
    }
    return FinishOutput(status);
}

int AgentCommand(int argc, char **argv) {
    bool quiet = false;
    bool force = false;
    const char *action = nullptr;
    std::vector<RunningAgent> agents;

    for (int i = 0; i < argc; i++) {
        if (IsHelp(argv[i])) {
            return ShowHelp(kAgentHelp);
        } else if (IsQuiet(argv[i])) {
            quiet = true;
        } else if (strcmp(argv[i], "--force") == 0) {
            force = true;
        } else if (argv[i][0] == '-') {
            return UsageUnknown("agent", "unknown option", argv[i], {"--force", "--quiet", "--help"});
        } else if (action == nullptr) {
            action = argv[i];
        } else {
            return Usage("agent", std::string("unexpected argument '") + DisplayPath(argv[i]) + "'");
        }
    }
    if (action == nullptr) {
        return Usage("agent", "give status or stop");
    }
    bool stop = strcmp(action, "stop") == 0;
    if (!stop && (strcmp(action, "status") != 0)) {
        return UsageUnknown("agent", "unknown action", action, {"status", "stop"});
    }
    if (force && !stop) {
        return Usage("agent", "--force goes with stop");
    }

    OSStatus err = FindRunningAgents(&agents);
    if (err != noErr) {
        ReportFailure("cannot read the process table", err);
        return kExitFailure;
    }
    return stop ? StopAgents(agents, force, quiet) : ShowAgents(agents, quiet);
}
