#include "links/startup_wait.h"

#include <cstdio>

#include "links/link_probe.h"
#include "base/daemon_log.h"
#include "base/waiting.h"
#include "supervisor/supervisor.h"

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

void wait_for_links(settings::DaemonSettings& settings, const WaitHooks& hooks) {
    hooks.log("Waiting for interfaces", hooks.context);
    bool partial_link = false;
    unsigned countdown = settle_countdown_start;
    for (;;) {
        hooks.probe(settings.link_names, hooks.context);
        // A stop cannot wait for a link that may never come: give up, and
        // the caller starts nothing.
        if (hooks.stop_requested(hooks.context)) return;
        const WaitStep step = next_wait_step(settings, partial_link);
        if (step == WaitStep::done) break;
        if (step == WaitStep::long_pause) {
            // A pause cut short still counts as a whole one.
            hooks.pause(long_wait_pause_seconds, hooks.context);
            if (hooks.stop_requested(hooks.context)) return;
            if (--countdown == 0) break;  // go ahead with the last probe's names
        } else {
            hooks.pause(short_wait_pause_seconds, hooks.context);
            if (hooks.stop_requested(hooks.context)) return;
        }
    }
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (!has_name(settings.link_names, link)) continue;
        char line[sizeof "Found " + link_name_size];
        std::snprintf(line, sizeof line, "Found %s", settings.link_names.name[link]);
        hooks.log(line, hooks.context);
    }
}

void wait_for_links(settings::DaemonSettings& settings) {
    const WaitHooks real{
        [](LinkNames& names, void*) { probe_link_names(names); },
        [](unsigned seconds, void*) { supervisor::pause_seconds(seconds); },
        [](const char* line, void*) { supervisor::log_notice("%s", line); },
        [](void*) { return supervisor::stop_requested(); },
        nullptr,
    };
    wait_for_links(settings, real);
}

}  // namespace quorlink::links
