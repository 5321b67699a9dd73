/* no-pidfd PROGRAM [ARGUMENT...]
 *
 * Runs PROGRAM as on a kernel older than 5.3, which has no pidfds: a seccomp
 * filter makes pidfd_open, pidfd_send_signal and pidfd_getfd fail with
 * ENOSYS, the answer such a kernel gives, and lets every other system call
 * through. The filter stays with the process through exec and is inherited
 * by its children, so the daemon, its worker and its status tools all see
 * the old kernel. The preload library tests/helpers/no_pidfd.c does the same
 * for a dynamic build; a static router build needs the kernel's own filter.
 *
 * Built static for each board of tests/stages/router-vm.sh. The filter checks
 * the system call's architecture first: the numbers below are this one's,
 * and a call made under another calling convention is refused outright
 * rather than matched against the wrong numbers. */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#if defined(__x86_64__)
#define BOARD_AUDIT_ARCH AUDIT_ARCH_X86_64
#define BOARD_SYSCALL_BASE 0
#elif defined(__aarch64__)
#define BOARD_AUDIT_ARCH AUDIT_ARCH_AARCH64
#define BOARD_SYSCALL_BASE 0
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
#define BOARD_AUDIT_ARCH AUDIT_ARCH_ARM
#define BOARD_SYSCALL_BASE 0
#elif defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
#define BOARD_AUDIT_ARCH AUDIT_ARCH_MIPSEL
/* o32 numbers start at 4000. */
#define BOARD_SYSCALL_BASE 4000
#elif defined(__mips__) && defined(__MIPSEB__) && _MIPS_SIM == _ABIO32
/* The same CPU in the other byte order is another architecture to seccomp. */
#define BOARD_AUDIT_ARCH AUDIT_ARCH_MIPS
#define BOARD_SYSCALL_BASE 4000
#else
#error "no seccomp architecture known for this CPU"
#endif

/* The numbers were given alike to every architecture in 5.1 (pidfd_send_signal),
 * 5.3 (pidfd_open) and 5.6 (pidfd_getfd); the headers must agree. */
#if !defined(__NR_pidfd_open) || !defined(__NR_pidfd_send_signal) || !defined(__NR_pidfd_getfd)
#error "the kernel headers name no pidfd system calls"
#endif
_Static_assert(__NR_pidfd_send_signal == BOARD_SYSCALL_BASE + 424, "pidfd_send_signal number");
_Static_assert(__NR_pidfd_open == BOARD_SYSCALL_BASE + 434, "pidfd_open number");
_Static_assert(__NR_pidfd_getfd == BOARD_SYSCALL_BASE + 438, "pidfd_getfd number");

#define DENY_WITH_ENOSYS(number)                                 \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (number), 0, 1),         \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA))

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs("usage: no-pidfd PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BOARD_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        DENY_WITH_ENOSYS(__NR_pidfd_open),
        DENY_WITH_ENOSYS(__NR_pidfd_send_signal),
        DENY_WITH_ENOSYS(__NR_pidfd_getfd),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    /* No new privileges: a filter may then be installed without
     * CAP_SYS_ADMIN, and nothing run under it can drop it by a set-id exec. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
        fprintf(stderr, "no-pidfd: cannot install the seccomp filter: %s\n", strerror(errno));
        return 1;
    }
    execv(argv[1], argv + 1);
    fprintf(stderr, "no-pidfd: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
