#pragma once

#include "base/link_names.h"
#include "settings/daemon_settings.h"

namespace quorlink::links {

constexpr unsigned watch_interval_seconds = 1;

// Written only by the watcher's probes.
extern LinkNames current_link_names;

// The first wanted link (use flag set) whose current name is not empty and
// differs, ignoring ASCII case, from the name the worker was started with:
// 0 for link 1, 1 for link 2, -1 for none.
int changed_link(const settings::DaemonSettings& settings, const LinkNames& current);

// The effects of the watcher, so that tests can script its probes.
struct WatchHooks {
    // One probe pass into names; false when it was abandoned (cancelled).
    bool (*probe)(LinkNames& names, void* context);
    void (*log)(const char* line, void* context);
    // Whether a worker was started (its pid is greater than 0).
    bool (*has_worker)(void* context);
    void (*signal_worker)(void* context);
    // The one-second sleep; false when the watcher is to end (cancelled).
    bool (*pause)(void* context);
    bool (*cancelled)(void* context);
    void* context;
};

// The watcher's loop over current: it starts from the names the run was
// started with, so that a slot a probe leaves as it was never holds an
// earlier run's name; a pass that was abandoned compares nothing. Ends after
// signalling the worker on a change, or when cancelled.
void watch_links(const settings::DaemonSettings& settings, LinkNames& current, const WatchHooks& hooks);

// The watcher's body. It probes once a second, stop or no stop, for as long
// as the worker lives, and ends after signalling the worker on a change, or
// as soon as cancel_fd becomes readable: cancellation is a request the
// watcher answers at its two waiting points (the sleep and a probe's wait on
// its command), never in the middle of logging or of starting a command, and
// an abandoned probe still ends and reaps its command before the thread
// ends. worker_fd is a pidfd of the worker, or -1 where there are none.
void watch_links(settings::DaemonSettings& settings, int cancel_fd, int worker_fd);

// What the thread is started with.
struct WatcherArgument {
    settings::DaemonSettings* settings;
    int cancel_fd;
    int worker_fd;  // pidfd of the run's worker, or -1
};

// The thread entry: its argument is a WatcherArgument that outlives it.
void* watch_links(void* argument);

}  // namespace quorlink::links
