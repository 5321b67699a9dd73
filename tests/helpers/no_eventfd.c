/* A preload library for tests: eventfd fails with EMFILE, as when the
 * process is out of descriptors, for as long as the file named by
 * QUORLINK_TEST_NO_EVENTFD_WHILE exists; the test removes the file to give
 * the descriptors back. Every other call is the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

int eventfd(unsigned int initial, int flags) {
    const char* while_there = getenv("QUORLINK_TEST_NO_EVENTFD_WHILE");
    if (while_there != NULL && access(while_there, F_OK) == 0) {
        errno = EMFILE;
        return -1;
    }
    int (*real)(unsigned int, int) = (int (*)(unsigned int, int))dlsym(RTLD_NEXT, "eventfd");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(initial, flags);
}
