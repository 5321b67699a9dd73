/* The benchmark's crowd (bench/run builds it, bench/measure.py runs it): N
 * processes that only sleep, so that the daemon's restart can be measured
 * with that many more processes on the machine.
 *
 *   idle-processes N
 *
 * It forks N children that each wait in pause(), prints "ready" on standard
 * output once all exist, and waits too; ending its process group ends them
 * all. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: idle-processes N\n");
        return 2;
    }
    long count = atol(argv[1]);
    pid_t parent = getpid();
    for (long i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("idle-processes: fork");
            return 1;
        }
        if (pid == 0) {
            /* Gone with the parent, however it ends. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            for (;;) pause();
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
