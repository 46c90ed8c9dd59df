// The requests of the quarvel tool that the library's four calls do not make: remove
// exactly the item a person named, switch an item off without deleting it, and
// switch it on again. Shared by the agent, which serves them, and the tool.
//
// Every request is class kToolRequestClass with one of the IDs below, and holds
//   kToolParameterPath      'utf8', required: an absolute path without empty or "."
//                           components, what the item opens or its entry file (the
//                           user's or a system one);
//   kToolParameterPosition  'long', optional: the position, from 0, of the one item
//                           meant, which must still have that path (else the request
//                           fails with kAgentErrItemChanged and changes nothing).
// Without a position it names every item of that path (for enable: every entry of
// that path that is off). A request that names nothing fails with
// kAgentErrNoSuchItem. The reply carries, on success, kToolReplyCount ('long'): how
// many entries it changed; a failure answers its error number, as every request of
// the agent does.
#pragma once

#include <stdint.h>

enum : uint32_t {
    kToolRequestClass = 'qvtl',
    kToolRemove = 'remv',   // remove, as the library's removal does
    kToolDisable = 'disa',  // off: every session skips it; kept in its place
    kToolEnable = 'enab',   // on again, in its place (no position)

    kToolParameterPath = 'ppth',
    kToolParameterPosition = 'indx',
    kToolReplyCount = 'coun',
};
