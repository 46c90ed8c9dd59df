#include "MessagingTestSupport.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "platform/process/Launcher.h"
#include "platform/process/RuntimeDirectory.h"

OVDesc MakeEventFor(const ProcessSerialNumber &psn, OVEventClass eventClass, OVEventID eventID) {
    OVDesc target = kOVNull;
    OVDesc event = kOVNull;
    OSStatus err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof psn, &target);
    if (err == noErr) {
        err = OVCreateOstrelEvent(eventClass, eventID, &target, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event);
    }
    OVDisposeDesc(&target);
    return event;
}

OSStatus LaunchResponder(ProcessSerialNumber *psn) {
    FSRef application = {};
    OSStatus err = RQFindApplicationForInfo('tolv', nullptr, nullptr, &application, nullptr);
    if (err == noErr) {
        RQApplicationParameters parameters = {};
        parameters.flags = kRQLaunchDefaults;
        parameters.application = &application;
        err = RQOpenApplication(&parameters, psn);
    }
    return err;
}

OSStatus FindServing(OSType signature, ProcessSerialNumber *psn) {
    ProcessSerialNumber walk = {0, 0};
    OSStatus err = noErr;
    bool found = false;
    // An entry whose information cannot be read does not end the walk, because the next step
    // overwrites err. *psn is written only on a match.
    while (!found && (err = GetNextProcess(&walk)) == noErr) {
        ProcessInfoRec info = {};
        err = GetProcessInformation(&walk, &info);
        found = err == noErr && info.processSignature == signature;
    }
    if (found) {
        *psn = walk;
    }
    return err;
}


pid_t ForkReporting(int *report, const std::function<int(int writeEnd)> &body) {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
        // inherited from the parent.
        _exit(body(ends[1]));
    }
    // The parent must give up its write end, or a read would never see end of file after the child
    // dies.
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return -1;
    }
    *report = ends[0];
    return child;
}
