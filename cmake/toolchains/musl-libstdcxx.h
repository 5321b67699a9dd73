/* Forced into every compile of the musl build (-include).
 *
 * Debian's libstdc++ headers are configured for glibc, and their
 * bits/os_defines.h asks glibc's __GLIBC_PREREQ macro which C library
 * behaviours to expect. musl has no such macro. Answering "yes" to every
 * version describes musl correctly for what those checks decide: gets() is not
 * offered, isinf/isnan are macros only, pthread_self() is a usable thread id,
 * and the thread functions live in the C library itself (no weak references
 * needed). */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 1
#endif
