#include "links/startup_wait.h"

#include "base/daemon_log.h"
#include "base/stop_latch.h"
#include "base/waiting.h"
#include "links/link_probe.h"

namespace quorlink::links {

namespace {

bool has_name(const LinkNames& names, int link_index) { return names.name[link_index][0] != '\0'; }

}  // namespace

bool link_wanted_at_start(const settings::DaemonSettings& settings, int link_index) {
    const bool neither = settings.use_link1 == 0 && settings.use_link2 == 0;
    if (neither) return true;
    return (link_index == 0 ? settings.use_link1 : settings.use_link2) != 0;
}

WaitStep next_wait_step(const settings::DaemonSettings& settings, bool& partial_link) {
    const LinkNames& names = settings.link_names;
    bool all_wanted_named = true;
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (link_wanted_at_start(settings, link) && !has_name(names, link)) all_wanted_named = false;
    }
    if (all_wanted_named) return WaitStep::done;
    // With both links wanted and one of them up, the other gets a settling
    // time rather than an endless wait.
    if (settings.use_link1 != 0 && settings.use_link2 != 0 && has_name(names, 0) != has_name(names, 1))
        partial_link = true;
    return partial_link ? WaitStep::long_pause : WaitStep::short_pause;
}

void wait_for_links(settings::DaemonSettings& settings) {
    base::log_notice("Waiting for interfaces");
    bool partial_link = false;
    unsigned countdown = settle_countdown_start;
    for (;;) {
        probe_link_names(settings.link_names);
        // A stop cannot wait for a link that may never come: give up, and
        // the caller starts nothing.
        if (base::stop_requested()) return;
        const WaitStep step = next_wait_step(settings, partial_link);
        if (step == WaitStep::done) break;
        if (step == WaitStep::long_pause) {
            // A pause cut short still counts as a whole one.
            base::pause_seconds(long_wait_pause_seconds);
            if (base::stop_requested()) return;
            if (--countdown == 0) break;  // go ahead with the last probe's names
        } else {
            base::pause_seconds(short_wait_pause_seconds);
            if (base::stop_requested()) return;
        }
    }
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (!has_name(settings.link_names, link)) continue;
        base::log_notice("Found %s", settings.link_names.name[link]);
    }
}

}  // namespace quorlink::links
