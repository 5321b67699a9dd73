#include "base/child_end.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/sys.h"

namespace quorlink::base {

namespace {

// One per thread that waits for children: the main thread's, then the
// watcher's. The descriptor lives as long as the handler; the pid is what
// the handler looks at, 0 when nothing is watched.
struct EndSlot {
    std::atomic<pid_t> pid{0};
    int fd = -1;
};
static_assert(std::atomic<pid_t>::is_always_lock_free);

EndSlot end_slots[2];
// Written by the main thread before any other thread or child exists (or
// after they have all gone), then only read.
bool handler_on = false;
bool no_pidfds = false;
bool ignored_at_start = false;
sys::signal_handler given_disposition = SIG_DFL;
pthread_t main_thread;

void on_child_signal(int) {
    const int saved_errno = errno;
    for (EndSlot& slot : end_slots) {
        const pid_t pid = slot.pid.load(std::memory_order_acquire);
        if (pid <= 0) continue;
        siginfo_t info{};
        if (sys::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) continue;
        if (info.si_pid != pid) continue;
        const std::uint64_t one = 1;
        const ssize_t written = sys::write(slot.fd, &one, sizeof one);
        (void)written;
    }
    errno = saved_errno;
}

EndSlot& own_slot() { return end_slots[pthread_equal(pthread_self(), main_thread) ? 0 : 1]; }

void close_slots() {
    for (EndSlot& slot : end_slots) {
        if (slot.fd >= 0) sys::close(slot.fd);
        slot.fd = -1;
        slot.pid.store(0);
    }
}

}  // namespace

bool start_child_end_signals() {
    handler_on = false;
    const int probe = sys::pidfd_open(getpid());
    const bool pidfds = probe >= 0;
    if (pidfds) sys::close(probe);
    // A kernel without them is not asked again for each child.
    no_pidfds = !pidfds && errno == ENOSYS;
    // BSD semantics: the calls it interrupts restart where they can; the
    // waits (ppoll) never do, and are woken by the descriptor anyway.
    given_disposition = sys::signal(SIGCHLD, on_child_signal);
    ignored_at_start = given_disposition == SIG_IGN;
    // Where pidfds work they carry every end, and SIGCHLD stays as given,
    // unless the starter ignored it: the kernel would then reap each child
    // the moment it ends and free its pid while the daemon may still signal
    // it by that pid (the stop's SIGTERM). Caught, the children stay the
    // daemon's to reap, and each gets SIGCHLD ignored back (child_start.cpp).
    if (pidfds && !ignored_at_start) {
        sys::signal(SIGCHLD, given_disposition);
        return false;
    }
    for (EndSlot& slot : end_slots) {
        slot.fd = sys::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (slot.fd >= 0) continue;
        // Short of descriptors at start: the ends are looked for instead,
        // and SIGCHLD stays as given unless it was ignored (the handler
        // still keeps the children from the kernel's reaping then).
        close_slots();
        if (!ignored_at_start) {
            sys::signal(SIGCHLD, given_disposition);
            return false;
        }
        break;
    }
    main_thread = pthread_self();
    handler_on = true;
    sigset_t child_signal;
    sigemptyset(&child_signal);
    sigaddset(&child_signal, SIGCHLD);
    sys::pthread_sigmask(SIG_UNBLOCK, &child_signal, nullptr);
    return true;
}

void stop_child_end_signals() {
    no_pidfds = false;
    if (!handler_on) return;
    sys::signal(SIGCHLD, given_disposition);
    handler_on = false;
    close_slots();
}

bool child_end_signals_on() { return handler_on; }

bool kernel_has_no_pidfds() { return no_pidfds; }

bool child_signal_ignored_at_start() { return ignored_at_start; }

int watch_child_end(pid_t pid) {
    if (!handler_on || end_slots[0].fd < 0) return -1;
    EndSlot& slot = own_slot();
    clear_child_end(slot.fd);
    slot.pid.store(pid, std::memory_order_release);
    return slot.fd;
}

void unwatch_child_end() {
    if (!handler_on || end_slots[0].fd < 0) return;
    own_slot().pid.store(0, std::memory_order_release);
}

void clear_child_end(int end_fd) {
    std::uint64_t count = 0;
    while (sys::read(end_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool is_child_end_fd(int fd) {
    for (const EndSlot& slot : end_slots) {
        if (fd >= 0 && slot.fd == fd) return true;
    }
    return false;
}

}  // namespace quorlink::base
