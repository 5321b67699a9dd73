#include "links/link_watcher.h"

#include <csignal>


#include "links/link_probe.h"
#include "supervisor/daemon_log.h"
#include "supervisor/waiting.h"
#include "supervisor/supervisor.h"

namespace quorlink::links {

LinkNames current_link_names;

namespace {

bool link_changed(const settings::DaemonSettings& settings, const LinkNames& current, int link_index) {
    const std::uint32_t use = link_index == 0 ? settings.use_link1 : settings.use_link2;
    const char* now = current.name[link_index];
    // A link without a name is down, not renamed; one that had no name at
    // start and has one now is a change, so it joins the next run.
    return use != 0 && now[0] != '\0' && !link_name_equal(now, settings.link_names.name[link_index]);
}

const char* const change_message[link_count] = {
    "change of ppp interface name was detected",
    "change of usb interface name was detected",
};

}  // namespace

int changed_link(const settings::DaemonSettings& settings, const LinkNames& current) {
    for (int link = 0; link < static_cast<int>(link_count); ++link) {
        if (link_changed(settings, current, link)) return link;
    }
    return -1;
}

void watch_links(settings::DaemonSettings& settings, int cancel_fd) {
    for (;;) {
        probe_link_names(current_link_names, cancel_fd);
        if (supervisor::is_readable(cancel_fd)) return;
        for (int link = 0; link < static_cast<int>(link_count); ++link) {
            if (!link_changed(settings, current_link_names, link)) continue;
            supervisor::log_notice("%s", change_message[link]);
            if (supervisor::worker_pid > 0) {
                // The text is what operators know; the signal is SIGTERM, so
                // that the worker runs its cleanup before it ends.
                supervisor::log_notice("sending SIGKILL to loadbalance");
                kill(supervisor::worker_pid, SIGTERM);
                return;
            }
        }
        supervisor::pause_seconds(watch_interval_seconds, cancel_fd);
        if (supervisor::is_readable(cancel_fd)) return;
    }
}

void* watch_links(void* argument) {
    const WatcherArgument& start = *static_cast<WatcherArgument*>(argument);
    watch_links(*start.settings, start.cancel_fd);
    return nullptr;
}

}  // namespace quorlink::links
