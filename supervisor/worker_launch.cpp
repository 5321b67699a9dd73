#include "supervisor/worker_launch.h"

#include <csignal>

#include "base/child_start.h"
#include "base/daemon_log.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "links/startup_wait.h"
#include "supervisor/worker_argv.h"

namespace quorlink::supervisor {

namespace {

pid_t start_worker(const WorkerArgv& argv) {
    // The worker stays in the daemon's session and process group and
    // inherits its descriptors, environment and signal dispositions; its
    // mask is the one the daemon was given. Should the daemon die for any
    // reason (SIGKILL, a SIGHUP it does not catch), the worker gets SIGTERM
    // and runs its cleanup, so a restarted daemon never finds an old worker
    // beside its new one. The signal follows the thread that made the child,
    // the main thread, which lives as long as the process. A worker that
    // cannot be run ends at once with status 1, an end like any other.
    const base::ChildStart worker{argv.entry[0], argv.entry, -1, false, SIGTERM, false, false};
    return sys::start_child(worker).pid;
}

}  // namespace

pid_t launch_worker(settings::DaemonSettings& settings) {
    base::log_notice("Starting loadbalance");
    if (settings::is_client_mode(settings)) {
        links::wait_for_links(settings);
        // A stop requested while the links were awaited: start nothing.
        if (base::stop_requested()) return -1;
    }
    WorkerArgv argv;
    build_worker_argv(settings, argv);
    return start_worker(argv);
}

}  // namespace quorlink::supervisor
