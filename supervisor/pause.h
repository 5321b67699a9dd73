#pragma once

namespace quorlink::supervisor {

// Sleeps for the given number of seconds. The pause ends early when a stop is
// latched during it (a delivered stop signal cuts it short) or when wake_fd,
// if given, becomes readable. Stop signals that arrive once a stop is already
// latched do not shorten it, so a burst of signals cannot turn a
// once-a-second cadence into a flood. A cancellation point.
void pause_seconds(unsigned seconds, int wake_fd = -1);

}  // namespace quorlink::supervisor
