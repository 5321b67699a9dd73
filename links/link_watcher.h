#pragma once

#include "links/link_names.h"
#include "settings/daemon_settings.h"

namespace quorlink::links {

constexpr unsigned watch_interval_seconds = 1;

// Written only by the watcher's probes.
extern LinkNames current_link_names;

// The first wanted link (use flag set) whose current name is not empty and
// differs, ignoring ASCII case, from the name the worker was started with:
// 0 for link 1, 1 for link 2, -1 for none.
int changed_link(const settings::DaemonSettings& settings, const LinkNames& current);

// The watcher's body. It probes once a second and ends after signalling the
// worker on a change, or as soon as cancel_fd becomes readable: cancellation
// is a request the watcher answers at its two waiting points (the sleep and
// a probe's wait on its command), never in the middle of logging or of
// starting a command, and an abandoned probe still ends and reaps its
// command before the thread ends.
void watch_links(settings::DaemonSettings& settings, int cancel_fd);

// What the thread is started with.
struct WatcherArgument {
    settings::DaemonSettings* settings;
    int cancel_fd;
};

// The thread entry: its argument is a WatcherArgument that outlives it.
void* watch_links(void* argument);

}  // namespace quorlink::links
