/* A preload library for tests: opening a process's /proc/PID/stat or
 * /proc/PID/cmdline fails with EMFILE, as when the process is out of
 * descriptors, for as long as the file named by
 * QUORLINK_TEST_NO_PROC_READS_WHILE exists; the test removes the file to
 * give the descriptors back. Every other call is the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int refused(const char* path) {
    const char* while_there = getenv("QUORLINK_TEST_NO_PROC_READS_WHILE");
    if (while_there == NULL || strncmp(path, "/proc/", 6) != 0) return 0;
    const char* p = path + 6;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') ++p;
    if (strcmp(p, "/stat") != 0 && strcmp(p, "/cmdline") != 0) return 0;
    return access(while_there, F_OK) == 0;
}

static int open_with(const char* name, const char* path, int flags, mode_t mode) {
    if (refused(path)) {
        errno = EMFILE;
        return -1;
    }
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_with("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return open_with("open64", path, flags, mode);
}

int __open_2(const char* path, int flags) { return open_with("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return open_with("open64", path, flags, 0); }
