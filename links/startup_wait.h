#pragma once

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

// Probes until every wanted link has a name, or until the settling time
// after a partial find has run out, leaving the names in
// settings.link_names; logs "Waiting for interfaces" and what it found. A
// latched stop ends it at once, without the "Found" lines: a stop cannot
// wait for a link that may never come.
void wait_for_links(settings::DaemonSettings& settings);

}  // namespace quorlink::links
