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

// The watcher thread's body; its argument is the DaemonSettings. It ends its
// thread after signalling the worker, or is cancelled by the supervisor.
// Cancellation only takes effect inside its sleep and while a probe waits for
// output, and a cancelled probe still ends and reaps its command.
void* watch_links(void* settings);
void watch_links(settings::DaemonSettings& settings);

}  // namespace quorlink::links
