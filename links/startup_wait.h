#pragma once

#include "base/link_names.h"
#include "settings/daemon_settings.h"

namespace quorlink::links {

constexpr unsigned short_wait_pause_seconds = 1;
constexpr unsigned long_wait_pause_seconds = 5;
constexpr unsigned settle_countdown_start = 3;

// Which links a start waits for: those whose use flag is set, or both when
// neither is.
bool link_wanted_at_start(const settings::DaemonSettings& settings, int link_index);

enum class WaitStep { done, short_pause, long_pause };

// What the wait does after a probe. partial_link is the call's partial-link
// flag: set here once both flags are set and exactly one link has a name, and
// never cleared.
WaitStep next_wait_step(const settings::DaemonSettings& settings, bool& partial_link);

// The effects of the wait, so that tests can script the probe and the clock.
struct WaitHooks {
    void (*probe)(LinkNames& names, void* context);
    void (*pause)(unsigned seconds, void* context);
    void (*log)(const char* line, void* context);
    bool (*stop_requested)(void* context);
    void* context;
};

void wait_for_links(settings::DaemonSettings& settings, const WaitHooks& hooks);

// The real one: probes the status tool, sleeps, logs to the system log and
// gives up at once when a stop has been requested.
void wait_for_links(settings::DaemonSettings& settings);

}  // namespace quorlink::links
