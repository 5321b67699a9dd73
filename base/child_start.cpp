#include "base/child_start.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "base/child_end.h"
#include "base/stop_latch.h"
#include "base/sys.h"

extern char** environ;

namespace quorlink::base {

namespace {

// Written once, before any thread exists (or by the first start, in a test
// that never called remember_child_signal_mask), then only read.
sigset_t child_signal_mask;
pid_t daemon_pid = 0;

// Non-zero while this thread starts a child, which it does with the stop
// signals blocked: a stop signal handler that runs with this thread's
// memory then can only be running in that child, before its exec (a vfork
// child shares the thread's memory, thread-local storage included).
thread_local volatile sig_atomic_t starting_child = 0;

}  // namespace

bool stop_signal_is_for_child(int signal_number) {
    if (starting_child == 0) return false;
    // The child's own: the handler stays installed until the exec, which
    // puts every caught signal back to its default. So the child does what
    // the default would: the signal is put back to it and sent again, to
    // arrive (it is blocked while its handler runs) as soon as this returns.
    const int saved_errno = errno;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    ::kill(::getpid(), signal_number);
    errno = saved_errno;
    return true;
}

void remember_child_signal_mask() {
    pthread_sigmask(SIG_BLOCK, nullptr, &child_signal_mask);
    for (const int signal_number : stop_signals) sigdelset(&child_signal_mask, signal_number);
    daemon_pid = getpid();
}

}  // namespace quorlink::base

#ifndef QUORLINK_FAKE_SYS

namespace quorlink::sys {

namespace {

using base::ChildStart;

// The child, up to its exec. It runs in the parent's memory (vfork) on the
// parent's stack below the caller's frame, so it only makes system calls and
// never returns: _exit, not exit, so that no exit handler runs and no stdio
// buffer of the parent is flushed.
[[noreturn]] void run_child(const ChildStart& child, const char* const* shell_words, volatile int* exec_error) {
    if (child.own_process_group) setpgid(0, 0);
    // dup2 of a descriptor onto itself would leave it close-on-exec.
    if (child.standard_output >= 0 && child.standard_output != STDOUT_FILENO) {
        dup2(child.standard_output, STDOUT_FILENO);
    } else if (child.standard_output == STDOUT_FILENO) {
        fcntl(STDOUT_FILENO, F_SETFD, 0);
    }
    // The stop signals are blocked here (the parent saw to it) and their
    // handlers stay installed until the exec resets them; one that comes
    // once the daemon's mask lets them in is taken by the handler as the
    // child's own (base::stop_signal_is_for_child), never latched in the
    // daemon's memory. Every other disposition, SIG_IGN included, is
    // inherited.
    // SIGCHLD's handler (kernels without pidfds, or a starter that left it
    // ignored) is put back to its default by the exec as well; one the
    // starter left ignored is made ignored again here, so that it stays
    // ignored in the program. Should the handler run meanwhile, it finds
    // none of the children it looks for (they are the parent's), and does
    // nothing.
    if (base::child_end_signals_on() && base::child_signal_ignored_at_start()) {
        struct sigaction ignore_action {};
        ignore_action.sa_handler = SIG_IGN;
        sigemptyset(&ignore_action.sa_mask);
        sigaction(SIGCHLD, &ignore_action, nullptr);
    }
    sigprocmask(SIG_SETMASK, &base::child_signal_mask, nullptr);
    // Should the thread that started it end (for the main thread: should the
    // daemon die, by SIGKILL or a SIGHUP it does not catch), the child gets
    // this signal, so that no child outlives the daemon. If the daemon has
    // already gone, the child has another parent and the signal will never
    // come: end as a failed exec does.
    prctl(PR_SET_PDEATHSIG, child.parent_death_signal);
    if (getppid() != base::daemon_pid) _exit(1);
    execve(child.path, const_cast<char* const*>(child.arguments), environ);
    // A script without a "#!" line: a shell runs it with itself, and so does
    // this (no shell words: its command line is longer than they can hold).
    if (errno == ENOEXEC) {
        if (shell_words[0] != nullptr) {
            execve(base::script_shell_path, const_cast<char* const*>(shell_words), environ);
        } else {
            errno = E2BIG;
        }
    }
    *exec_error = errno;
    _exit(1);
}

// The words /bin/sh gets for a script without "#!", as execvp gives them:
// "sh", the script's path, then every argument after arguments[0]. Made by
// the parent, before the child exists, so that the child only makes system
// calls. An empty list (shell_words[0] null) when the arguments do not fit.
void make_shell_words(const ChildStart& child, const char* (&shell_words)[base::most_script_arguments + 2]) {
    std::size_t entries = 0;
    while (child.arguments[entries] != nullptr) ++entries;
    shell_words[0] = nullptr;
    if (entries > base::most_script_arguments) return;
    shell_words[0] = "sh";
    shell_words[1] = child.path;
    std::size_t count = 2;
    for (std::size_t i = 1; i < entries; ++i) shell_words[count++] = child.arguments[i];
    shell_words[count] = nullptr;
}

// AddressSanitizer keeps vfork: a clone child's frames on the caller's stack
// would leave poisoned shadow there. GCC says it builds with it by
// __SANITIZE_ADDRESS__, clang by __has_feature (the fuzzers' build).
#if defined(__SANITIZE_ADDRESS__)
#define QUORLINK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLINK_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(QUORLINK_FORK_FOR_TSAN) && !defined(QUORLINK_ADDRESS_SANITIZER) && defined(CLONE_PIDFD)
#define QUORLINK_CLONE_WITH_PIDFD 1

struct ChildRun {
    const ChildStart* child;
    const char* const* shell_words;
    volatile int* exec_error;
};

int child_entry(void* argument) {
    const ChildRun& run = *static_cast<const ChildRun*>(argument);
    run_child(*run.child, run.shell_words, run.exec_error);
}

// Whether a start can make the child's pidfd itself: -1 until the first
// start that wants one has found out. Only where pidfd_open works too: the
// pidfds of the one kernel that had CLONE_PIDFD but not pidfd_open (5.2)
// cannot be waited on.
std::atomic<int> clone_makes_pidfd{-1};

bool clone_can_make_pidfd() {
    int known = clone_makes_pidfd.load();
    if (known < 0) {
        const int probe = sys::pidfd_open(getpid());
        known = probe >= 0 ? 1 : 0;
        if (probe >= 0) sys::close(probe);
        clone_makes_pidfd.store(known);
    }
    return known == 1;
}

// How far below this frame the child's stack begins: room for the frames of
// the clone call, which stay in use while the caller is suspended in it.
constexpr std::uintptr_t clone_frames_room = 1024;

// As vfork, with the pidfd made by the same call: the child runs in the
// caller's memory, and the caller is suspended until it has exec'd or
// exited. Its stack is the caller's own, below the clone call's frames, as
// a vfork child's is: no stack of its own to set aside, and no page of
// memory touched that a vfork child would not touch. -2 when the kernel (or
// an emulator) refuses the flags: the caller starts the child another way,
// and later starts do so at once.
pid_t clone_with_pidfd(ChildRun& run, int& pidfd) {
    const std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    void* const stack_top = reinterpret_cast<void*>((frame - clone_frames_room) & ~static_cast<std::uintptr_t>(15));
    const pid_t pid =
        ::clone(child_entry, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &run, &pidfd);
    if (pid < 0 && (errno == EINVAL || errno == ENOSYS)) {
        clone_makes_pidfd.store(0);
        return -2;
    }
    return pid;
}
#endif

}  // namespace

base::ChildStarted start_child(const ChildStart& child) {
    if (base::daemon_pid == 0) base::remember_child_signal_mask();
    const char* shell_words[base::most_script_arguments + 2];
    make_shell_words(child, shell_words);

    // No handler may run in the child before it has reset them (see
    // run_child). The watcher blocks the stop signals for its whole life;
    // the main thread blocks them for this moment. Nothing else is blocked:
    // a SIGCHLD of an earlier child arriving now is discarded as ever
    // instead of being held for another thread.
    sigset_t caller_mask;
    if (!child.stop_signals_blocked) base::block_stop_signals(caller_mask);
    volatile int exec_error = 0;
    int pidfd = -1;
    base::starting_child = 1;
    pid_t pid = -2;
#ifdef QUORLINK_CLONE_WITH_PIDFD
    ChildRun run{&child, shell_words, &exec_error};
    if (child.want_pidfd && clone_can_make_pidfd()) pid = clone_with_pidfd(run, pidfd);
#endif
    if (pid == -2) {
        // vfork: nothing is copied, and whatever the child reads on this
        // frame stays valid because the parent is suspended until the child
        // has exec'd or exited. (The TSan build forks instead; see
        // base/sys.h.)
        pid = sys::vfork();
        if (pid == 0) run_child(child, shell_words, &exec_error);
    }
    const int start_error = errno;
    base::starting_child = 0;
    if (!child.stop_signals_blocked) pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    if (pid <= 0 && pidfd >= 0) {
        sys::close(pidfd);
        pidfd = -1;
    }
    errno = start_error;
    base::ChildStarted started{pid, pid > 0 ? exec_error : 0};
    started.pidfd = pidfd;
    return started;
}

}  // namespace quorlink::sys

#endif
