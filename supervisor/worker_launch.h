#pragma once

#include <sys/types.h>

#include "settings/daemon_settings.h"

namespace quorlink::supervisor {

// Logs "Starting loadbalance", in client mode waits for the links, builds the
// command line and starts the worker. Returns the worker's pid, or -1 when no
// child could be created or a stop was requested during the link wait.
pid_t launch_worker(settings::DaemonSettings& settings);

}  // namespace quorlink::supervisor
