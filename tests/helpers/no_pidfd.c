/* A preload library for tests: the process it is loaded into behaves as on a
 * kernel without pidfds (before 5.3), where pidfd_open and pidfd_send_signal
 * fail with ENOSYS. The daemon reaches them through the C library's wrapper
 * functions (glibc 2.36 and later) or through syscall(); both are functions a
 * preload library can stand in for, so both are covered here. Every other
 * system call goes on to the C library's syscall(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>

int pidfd_open(pid_t pid, unsigned int flags) {
    (void)pid;
    (void)flags;
    errno = ENOSYS;
    return -1;
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
    (void)pidfd;
    (void)sig;
    (void)info;
    (void)flags;
    errno = ENOSYS;
    return -1;
}

long syscall(long number, ...) {
#ifdef SYS_pidfd_open
    if (number == SYS_pidfd_open || number == SYS_pidfd_send_signal || number == SYS_pidfd_getfd) {
        errno = ENOSYS;
        return -1;
    }
#endif
    va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(arguments, long);
    va_end(arguments);
    long (*real)(long, ...) = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    if (real == 0) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
