#pragma once

#include <cerrno>

namespace quorlink::base {

// Whether errno says that the machine (or the process) is short of a
// resource for now: processes, descriptors, memory, locks (the man pages
// count EMFILE and ENFILE among them). Such a failure is tried again later,
// or leaves things as they were; any other is taken as it is (a tool that is
// missing, a file that is not there).
inline bool short_of_resources(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE || error == ENOLCK;
}

}  // namespace quorlink::base
