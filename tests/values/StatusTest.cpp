// Status texts.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "Status.h"

TEST(Status, EveryStatusHasItsOwnText) {
    const OSStatus named[] = {
        noErr,
        kStatusFileNotFound,
        kStatusOutOfMemory,
        kStatusUserCancelled,
        kStatusNoSuchProcess,
        kOVErrDescNotFound,
        kStatusPropertyListFailed,
        kStatusEventNotHandled,
        kStatusParamError,
        kStatusBufferTooSmall,
        kStatusPathNotFound,
        kStatusPathInvalid,
        kStatusIOError,
        kOVErrCoercionFail,
        kOVErrWrongDataType,
        kOVErrBadListItem,
        kOVErrNotAnEvent,
        kOVErrDataTooLarge,
        kOVErrMalformedMessage,
        kOVErrMessageTooLarge,
        kOVErrMessageTooDeep,
        kOVErrUnknownType,
        kOVErrTimeout,
        kOVErrConnectionRefused,
        kOVErrConnectionLost,
        kOVErrBadReply,
        kOVErrPeerNotTrusted,
        kOVErrNoTarget,
        kOVErrBadSendMode,
        kStatusRuntimeDirUnsafe,
        kStatusRuntimeDirFailed,
        kStatusRegistrationFailed,
        kStatusApplicationNotFound,
        kStatusLaunchFailed,
        kStatusLaunchTimeout,
        kStatusLaunchExited,
        kStatusAlreadyRunning,
        kAgentErrUnknownEvent,
        kAgentErrNoSuchItem,
        kAgentErrBadObject,
        kAgentErrBadProperties,
        kAgentErrPathNotAbsolute,
        kAgentErrPathNotFound,
        kAgentErrPathNotWritable,
        kAgentErrStorage,
        kAgentErrWrongClass,
        kAgentErrWrongLocation,
    };
    std::set<std::string> texts;
    for (OSStatus status : named) {
        const char *text = StatusDescription(status);
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "unknown status") << status;
        EXPECT_GT(strlen(text), 0u) << status;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(named));

    EXPECT_STREQ(StatusDescription(kStatusNoSuchProcess), "no such process");
    EXPECT_STREQ(StatusDescription(kOVErrTimeout), "the agent did not answer in time");
    EXPECT_STREQ(StatusDescription(-1), "unknown status");
    EXPECT_STREQ(StatusDescription(INT32_MIN), "unknown status");
    EXPECT_STREQ(StatusDescription(12345), "unknown status");
}
