#pragma once

#include <sys/types.h>

#include "base/link_names.h"
#include "settings/daemon_settings.h"

namespace quorlink::links {

constexpr unsigned watch_interval_seconds = 1;

// The first wanted link (use flag set) whose current name is not empty and
// differs, ignoring ASCII case, from the name the worker was started with:
// 0 for link 1, 1 for link 2, -1 for none.
int changed_link(const settings::DaemonSettings& settings, const base::LinkNames& current);

// What the thread of one run is started with: all it knows of the run.
struct WatcherArgument {
    const settings::DaemonSettings* settings;
    int cancel_fd;     // readable once the watcher is to end
    pid_t worker_pid;  // the run's worker (always a started one)
    int worker_fd;     // pidfd of the run's worker, or -1 where there are none
};

// The watcher's body. It starts from the names the run was started with, so
// that a slot a probe leaves as it was never holds an earlier run's name; it
// probes once a second, stop or no stop, for as long as the worker lives, and
// compares only passes made to their end. It ends after signalling the worker
// on a change, or as soon as cancel_fd becomes readable: cancellation is a
// request the watcher answers at its two waiting points (the sleep and a
// probe's wait on its command), never in the middle of logging or of starting
// a command, and an abandoned probe still ends and reaps its command before
// the thread ends.
void watch_links(const WatcherArgument& run);

// The thread entry: its argument is a WatcherArgument that outlives it.
void* watch_links(void* argument);

}  // namespace quorlink::links
