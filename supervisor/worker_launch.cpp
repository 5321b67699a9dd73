#include "supervisor/worker_launch.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

#include "base/daemon_log.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "links/startup_wait.h"
#include "supervisor/worker_argv.h"

namespace quorlink::supervisor {

namespace {

pid_t start_worker(const WorkerArgv& argv) {
    char* const* vector = const_cast<char* const*>(argv.entry);
    const pid_t daemon = getpid();
    // vfork: nothing is copied, and the vector on this frame stays valid
    // because the parent is suspended until the child has exec'd or exited.
    // (The TSan build forks instead; see base/sys.h.)
    pid_t pid = sys::vfork();
    if (pid == 0) {
        // Should the daemon die for any reason (SIGKILL, a SIGHUP it does not
        // catch), the worker gets SIGTERM and runs its cleanup, so a
        // restarted daemon never finds an old worker beside its new one. The
        // signal follows the thread that made the child, which is the main
        // thread, and that lives as long as the process. If the daemon has
        // already gone, the child has been handed to another parent and the
        // signal will never come: end as a failed exec does.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != daemon) _exit(1);
        // Otherwise the worker inherits signals, descriptors and environment
        // unchanged.
        execvp(vector[0], vector);
        // _exit, not exit: the child must not run the parent's exit handlers
        // or flush its stdio buffers.
        _exit(1);
    }
    return pid;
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
