// Reaching the Tolvane agent: finding it among the running processes or launching
// it, sending it one event and turning the error number of its reply into the
// status of the request. Nothing is kept between calls.

#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "QuarvelPrivate.h"
#include "platform/process/Launcher.h"
#include "platform/process/Process.h"

// How long a client turned away as busy waits before it asks once more: about
// the time the agent takes to answer the clients it holds.
enum { kBusyRetryMicroseconds = 20 * 1000 };

void QVAssertionFailed(const char *file, unsigned line, const char *expression) {
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    fflush(stderr);
    abort();
}

void QVDeferCancellation(int *callerStatePtr) {
    int junk;

    junk = pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, callerStatePtr);
    QVCheck(junk == 0);
}

void QVRestoreCancellation(int callerState) {
    int junk;

    junk = pthread_setcancelstate(callerState, NULL);
    QVCheck(junk == 0);
}

void OVDisposeDescQ(OVDesc *descPtr) {
    OSStatus junk;

    junk = OVDisposeDesc(descPtr);
    QVCheck(junk == noErr);
    *descPtr = kOVNull;
}

void PLQRelease(PLTypeRef cf) {
    if (cf != NULL) {
        PLRelease(cf);
    }
}

OSStatus LaunchTolvane(ProcessSerialNumber *psnPtr) {
    OSStatus err;
    FSRef appRef;
    RQApplicationParameters appParams;

    QVCheck(psnPtr != NULL);

    err = RQFindApplicationForInfo(kTolvaneSignature, NULL, NULL, &appRef, NULL);

    if (err == noErr) {
        memset(&appParams, 0, sizeof(appParams));
        appParams.version = 0;
        appParams.flags = kRQLaunchDefaults;
        appParams.application = &appRef;
        err = RQOpenApplication(&appParams, psnPtr);
    }

    return err;
}

OSStatus FindTolvane(ProcessSerialNumber *psnPtr) {
    OSStatus err;
    Boolean found;
    ProcessInfoRec info;

    QVCheck(psnPtr != NULL);

    psnPtr->highLongOfPSN = 0;
    psnPtr->lowLongOfPSN = 0;
    found = false;
    do {
        err = GetNextProcess(psnPtr);
        if (err == noErr) {
            memset(&info, 0, sizeof(info));
            err = GetProcessInformation(psnPtr, &info);
        }
        if (err == noErr) {
            found = (info.processSignature == kTolvaneSignature);
        }
    } while ((err == noErr) && !found);

    // An agent whose program file was replaced or removed (its package upgraded or
    // taken away) is asked to end, and the installed one is launched instead.
    if ((err == noErr) && info.processProgramReplaced) {
        err = StopProcessAndWait(psnPtr);
        if (err == noErr) {
            err = kStatusNoSuchProcess;
        }
    }

    // The walk ran past the last process, or the one just reached has gone.
    if (err == kStatusNoSuchProcess) {
        err = LaunchTolvane(psnPtr);
    }

    return err;
}

// Sends once, handing the items of the reply's list to list's receiver when there
// is one.
static OSStatus SendOnce(const OVDesc *event, OVDesc *reply, QVListReceiver *list) {
    OSStatus err;

    if (list == NULL) {
        err = OVSendMessage(event, reply, kOVWaitReply, kOVTimeoutTicks);
    } else {
        err = OVSendMessageReceivingList(event, reply, kOVWaitReply, kOVTimeoutTicks,
                                         list->keyword, list->receiver, list->refcon,
                                         &list->status);
    }

    return err;
}

static OSStatus SendOstrelEventReceiving(const OVDesc *event, OVDesc *reply,
                                         QVListReceiver *list) {
    OSStatus err;
    OSErr replyErr;
    DescType junkType;
    Size junkSize;

    QVCheck(event != NULL);
    QVCheck(reply != NULL);

    err = SendOnce(event, reply, list);

    // The transport answers busy only when a full agent turned the connection
    // away before reading the request, so the request was never begun: asking
    // once more, a moment later, cannot do it twice. An error number in a reply
    // (busy among them) comes from an agent that read the request, and is passed
    // on as it is.
    if (err == kOVErrServerBusy) {
        OVDisposeDescQ(reply);
        usleep(kBusyRetryMicroseconds);
        err = SendOnce(event, reply, list);
    }

    if ((err == noErr) && (reply->descriptorType != typeNull)) {
        replyErr = 0;
        err = OVGetParamPtr(reply, keyOVErrorNumber, typeOVSInt16, &junkType, &replyErr,
                            sizeof(replyErr), &junkSize);
        if (err == kOVErrDescNotFound) {
            err = noErr;
        } else if (err == noErr) {
            err = replyErr;
        }
    }

    return err;
}

OSStatus SendOstrelEvent(const OVDesc *event, OVDesc *reply) {
    return SendOstrelEventReceiving(event, reply, NULL);
}

static OSStatus SendEventToTolvane(OVEventClass theClass, OVEventID theEvent, OstrelEvent *reply,
                                   QVListReceiver *list, va_list pairs) {
    OSStatus err;
    ProcessSerialNumber psn;
    OVAddressDesc target;
    OstrelEvent event;
    OstrelEvent localReply;
    OVKeyword thisKeyword;
    const OVDesc *thisDesc;

    QVCheck((reply == NULL) || (reply->descriptorType == typeNull));

    target = kOVNull;
    event = kOVNull;
    localReply = kOVNull;

    // Finding the agent and sending to it look its entry up more than once: the
    // process table reads it once for the whole request.
    ProcessTableBeginRequest();

    err = FindTolvane(&psn);

    if (err == noErr) {
        err = OVCreateDesc(typeOVProcessSerialNumber, &psn, sizeof(psn), &target);
    }

    if (err == noErr) {
        err = OVCreateOstrelEvent(theClass, theEvent, &target, kOVAutoGenerateReturnID,
                                  kOVAnyTransactionID, &event);
    }

    if (err == noErr) {
        do {
            thisKeyword = va_arg(pairs, unsigned int);
            if (thisKeyword != 0) {
                thisDesc = va_arg(pairs, const OVDesc *);
                QVCheck(thisDesc != NULL);
                err = OVPutParamDesc(&event, thisKeyword, thisDesc);
            }
        } while ((err == noErr) && (thisKeyword != 0));
    }

    if (err == noErr) {
        err = SendOstrelEventReceiving(&event, &localReply, list);
    }

    if ((reply != NULL) && (err == noErr)) {
        *reply = localReply;
        localReply = kOVNull;
    } else {
        OVDisposeDescQ(&localReply);
    }

    OVDisposeDescQ(&event);
    OVDisposeDescQ(&target);

    ProcessTableEndRequest();

    QVCheck((reply == NULL) || ((err == noErr) == (reply->descriptorType != typeNull)));

    return err;
}

OSStatus SendEventToTolvaneWithParameters(OVEventClass theClass, OVEventID theEvent,
                                          OstrelEvent *reply, ...) {
    OSStatus err;
    va_list pairs;

    va_start(pairs, reply);
    err = SendEventToTolvane(theClass, theEvent, reply, NULL, pairs);
    va_end(pairs);

    return err;
}

OSStatus SendEventToTolvaneReceivingList(OVEventClass theClass, OVEventID theEvent,
                                         OstrelEvent *reply, OVKeyword listKeyword,
                                         OVWireItemReceiver receiver, void *refcon,
                                         OSStatus *receiverStatus, ...) {
    OSStatus err;
    va_list pairs;
    QVListReceiver list;

    QVCheck(reply != NULL);
    QVCheck(receiver != NULL);
    QVCheck(receiverStatus != NULL);

    list.keyword = listKeyword;
    list.receiver = receiver;
    list.refcon = refcon;
    list.status = noErr;

    va_start(pairs, receiverStatus);
    err = SendEventToTolvane(theClass, theEvent, reply, &list, pairs);
    va_end(pairs);

    if (err == noErr) {
        *receiverStatus = list.status;
    }

    return err;
}
