#include "base/child_start.h"

#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fcntl.h>
#include <pthread.h>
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

}  // namespace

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
    if (child.standard_output >= 0) {
        // dup2 of a descriptor onto itself would leave it close-on-exec.
        if (child.standard_output != STDOUT_FILENO) {
            dup2(child.standard_output, STDOUT_FILENO);
        } else {
            fcntl(STDOUT_FILENO, F_SETFD, 0);
        }
        // The daemon reads its end without blocking; the program writes as
        // programs expect to.
        fcntl(STDOUT_FILENO, F_SETFL, 0);
    }
    // The stop signals are blocked here (the parent saw to it). Their
    // handlers would run in the parent's memory and latch a stop there, so
    // they go back to their defaults before the mask the daemon was given
    // lets them in. Every other disposition, SIG_IGN included, is inherited.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int signal_number : base::stop_signals) sigaction(signal_number, &default_action, nullptr);
    // So does SIGCHLD's (kernels without pidfds), back to what the starter
    // gave: ignored stays ignored. Should it run meanwhile, it finds none of
    // the children it looks for here (they are the parent's), and does
    // nothing.
    if (base::child_end_signals_on()) {
        default_action.sa_handler = base::child_signal_ignored_at_start() ? SIG_IGN : SIG_DFL;
        sigaction(SIGCHLD, &default_action, nullptr);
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
    // vfork: nothing is copied, and whatever the child reads on this frame
    // stays valid because the parent is suspended until the child has
    // exec'd or exited. (The TSan build forks instead; see base/sys.h.)
    const pid_t pid = sys::vfork();
    if (pid == 0) run_child(child, shell_words, &exec_error);
    const int start_error = errno;
    if (!child.stop_signals_blocked) pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    errno = start_error;
    return base::ChildStarted{pid, pid > 0 ? exec_error : 0};
}

}  // namespace quorlink::sys

#endif
