// The requests of the quarvel tool that the library's four calls do not make: remove
// exactly the items a person named, switch items off without deleting them, and
// switch them on again. Shared by the agent, which serves them, and the tool.
//
// Every request is class kToolRequestClass with one of the IDs below, and names its
// targets in two lists of the same length:
//   kToolParameterPaths      'list' of 'utf8': absolute paths without empty or "."
//                            components, each what an item opens or its entry file
//                            (the user's or a system one);
//   kToolParameterPositions  'list' of 'long': for each path, the position from 0 of
//                            the one item meant, which must still have that path, or
//                            -1 for every item of that path (for enable: every
//                            entry of that path that is off; enable takes no
//                            position).
// Every target is resolved before anything changes: when one names nothing
// (kAgentErrNoSuchItem) or its position holds another item now
// (kAgentErrItemChanged), nothing changes and the reply's kToolReplyFailedTarget
// ('long') is that target's index from 0. Then each entry named is changed once,
// from the highest position down. The reply lists what was changed, also when a
// later change failed: kToolReplyPaths ('list' of 'utf8') and kToolReplyPositions
// ('list' of 'long', the position each had before the request, -1 for one that was
// off). A failure answers its error number, as every request of the agent does.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kToolRequestClass = 'qvtl',
    kToolRemove = 'remv',   // remove, as the library's removal does
    kToolDisable = 'disa',  // off: every session skips it; kept in its place
    kToolEnable = 'enab',   // on again, in its place

    kToolParameterPaths = 'ppth',
    kToolParameterPositions = 'indx',
    kToolReplyPaths = 'ppth',
    kToolReplyPositions = 'indx',
    kToolReplyFailedTarget = 'ftgt',
};
