#pragma once

// The system calls and the clock that the supervision loop, the worker
// launch, the probe, the waits and the log sender make, under one name. The
// daemon's own build gets the C library's functions themselves (a
// using-declaration is the very function, so nothing is added to a call);
// the unit build of the loop (QUORLINK_FAKE_SYS) gets a fake that records
// the calls and moves a clock of its own, so that "worker ended, three
// seconds, restart" runs in microseconds without a real process.
//
// Only what these paths call is here: adding a call means adding it to the
// fake as well. Starting a child (start_child, base/child_start.cpp) is one
// call of the seam: the fake tells the worker from the status tool by what
// is started, and needs none of the calls the real one makes. So is each
// look through /proc (base/process_scan.cpp): the fake holds the processes
// and locks that other daemons leave.

#include <cstddef>

#include "base/child_start.h"
#include "base/process_scan.h"

#ifdef QUORLINK_FAKE_SYS
#include "fake_sys/fake_sys.h"
#else

#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 36)
// Its declarations lack C linkage in glibc 2.36.
extern "C" {
#include <sys/pidfd.h>
}
#define QUORLINK_HAVE_PIDFD_WRAPPERS 1
#endif
#endif

namespace quorlink::sys {

using ::close;
using ::connect;
using ::eventfd;
using ::fcntl;
using ::flock;
using ::kill;
using ::nanosleep;
using ::open;
using ::pipe2;
using ::poll;
using ::pread;
using ::pwrite;
using ::ppoll;
using ::pthread_create;
using ::pthread_join;
using ::pthread_sigmask;
using ::read;
using ::send;
using ::signal;
using ::socket;
using ::timerfd_create;
using ::timerfd_settime;
using ::waitid;
using ::waitpid;
using ::write;

using signal_handler = void (*)(int);

// Starts a child as described (see base/child_start.h).
base::ChildStarted start_child(const base::ChildStart& child);

// The processes of this mount namespace, other than this one, that run the
// program at path (see base::command_line_runs): at most most of them in
// out, their number returned; -1 when /proc cannot be read (errno says why).
// With only > 0, that one process alone is looked at.
long find_program_runs(const char* path, const char* const* first_words, pid_t only, base::ProcessSeen* out,
                       std::size_t most);

// The process that holds an flock on the file open at fd, from /proc/locks;
// 0 when none can be named.
pid_t lock_holder(int fd);

// The identity of a running process (see base::ProcessIdentity), from
// /proc: 0, or -1 with errno ESRCH when it is not there (or has ended, a
// zombie) or a shortage (EMFILE, ENFILE, ENOMEM) that left it unknown.
int process_identity(pid_t pid, base::ProcessIdentity& out);
// This process's own; -1 with errno EXDEV when /proc is not of this
// process's pid namespace, so that no number read there names a process
// here.
int own_identity(base::ProcessIdentity& out);

// Opens (making it if need be, mode 0600) the file that holds the claim and
// the note of the worker, never through a symlink, and says what it is.
int open_note(const char* path, struct stat& file);

#ifdef QUORLINK_FORK_FOR_TSAN
// ThreadSanitizer cannot follow a child that borrows the parent's memory;
// that one build copies it instead. fork returns twice like vfork, so a
// wrapper is safe here (a wrapper around vfork would not be: the child would
// return from it into a frame the parent still needs).
inline pid_t vfork() { return ::fork(); }
#else
using ::vfork;
#endif

// The calling thread's timers end when they are due, not up to the
// kernel's default 50 us (or, for a poll's timeout, 0.1 % of it) later.
inline void set_exact_timer_slack() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

inline timespec monotonic_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// glibc 2.36 and later wrap both calls; the wrappers are also what a test
// can replace (a preload library that fails them, as an old kernel does).
// Elsewhere (musl, older glibc) the system call is made directly.
inline int pidfd_open(pid_t pid) {
#if defined(QUORLINK_HAVE_PIDFD_WRAPPERS)
    return ::pidfd_open(pid, 0);
#elif defined(SYS_pidfd_open)
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

inline int pidfd_send_signal(int pidfd, int signal_number) {
#if defined(QUORLINK_HAVE_PIDFD_WRAPPERS)
    return ::pidfd_send_signal(pidfd, signal_number, nullptr, 0);
#elif defined(SYS_pidfd_send_signal)
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
#else
    (void)pidfd;
    (void)signal_number;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace quorlink::sys

#endif
