#pragma once

// The test form of base/sys.h (selected by QUORLINK_FAKE_SYS): the same
// names, served by a fake world (fake_sys.cpp) with a clock of its own, fake
// processes and fake descriptors. Nothing here blocks: a wait moves the
// fake clock to the next thing that happens.

#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "base/child_start.h"
#include "base/process_scan.h"

namespace quorlink::sys {

int close(int fd);
int connect(int fd, const sockaddr* address, socklen_t length);
int eventfd(unsigned initial, int flags);
// F_SETFL alone: O_NONBLOCK on a pipe's read end.
int fcntl(int fd, int command, int flags);
int flock(int fd, int operation);
int kill(pid_t pid, int signal_number);
int nanosleep(const timespec* duration, timespec* left);
// Opened for real (the settings), but for the failures a test asks for.
int open(const char* path, int flags);
int pipe2(int fds[2], int flags);
int poll(pollfd* fds, nfds_t count, int timeout_ms);
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask);
int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*), void* argument);
int pthread_join(pthread_t thread, void** result);
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old);
ssize_t read(int fd, void* buffer, size_t size);
ssize_t send(int fd, const void* data, size_t size, int flags);
using signal_handler = void (*)(int);
signal_handler signal(int signal_number, signal_handler handler);
int socket(int domain, int type, int protocol);
int timerfd_create(int clock, int flags);
int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old);
void set_exact_timer_slack();
int waitid(idtype_t type, id_t id, siginfo_t* info, int options);
pid_t waitpid(pid_t pid, int* status, int options);
ssize_t write(int fd, const void* data, size_t size);
// The worker (its path) or the status tool (its path and words).
base::ChildStarted start_child(const base::ChildStart& child);
timespec monotonic_now();
int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal_number);
// The world's leftover workers; another daemon's claim.
long find_program_runs(const char* path, const char* const* first_words, pid_t only, base::ProcessSeen* out,
                       std::size_t most);
pid_t lock_holder(int fd);
// The note's file is a fake one.
int open_note(const char* path, struct stat& file);
ssize_t pread(int fd, void* buffer, size_t size, off_t offset);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
int process_identity(pid_t pid, base::ProcessIdentity& out);
int own_identity(base::ProcessIdentity& out);

}  // namespace quorlink::sys
