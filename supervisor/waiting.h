#pragma once

#include <ctime>

#include <sys/types.h>

namespace quorlink::supervisor {

// Deadlines on the monotonic clock, which wall-clock changes do not move.
timespec deadline_after(unsigned seconds);
// Time left until deadline; zero once it has passed.
timespec time_left(const timespec& deadline);
int milliseconds_left(const timespec& deadline);

// A descriptor that becomes readable when the process ends (it stays
// unreaped), or -1 where the kernel has no pidfds. Always close-on-exec.
int open_pidfd(pid_t pid);

}  // namespace quorlink::supervisor
