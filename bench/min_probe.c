/* The floors of the benchmark's client-mode figures (bench/run builds it
 * with each C library, bench/measure.py runs it in columns of its own): once
 * a second it asks the status tool about both links, as the daemon's
 * watcher does, and does nothing else. The answer is not even looked at.
 *
 *   min-probe STATUS_TOOL            the fewest system calls: a pipe, a
 *       vfork and exec of the tool, blocking reads of its output to the end
 *       and a blocking reap (three waits a question: the vfork, the read,
 *       the reap)
 *   min-probe --one-wait STATUS_TOOL the fewest wake-ups: the tool started
 *       with a pidfd (clone, CLONE_PIDFD), then one poll on the pidfd alone,
 *       after which the output is read and the tool reaped without waiting
 *       (two waits a question: the vfork and the poll). It reads nothing
 *       before the tool has ended, so it is only a floor for tools whose
 *       output fits in the pipe, as the stand-in's does. (A poll on the
 *       pipe's hang-up as well would wake up once more: the tool's
 *       descriptors close before its pidfd turns readable.)
 *
 * It runs until a signal ends it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

struct start {
    char *const *words;
    int output;
};

static int run_tool(void *argument) {
    const struct start *start = argument;
    dup2(start->output, 1);
    execv(start->words[0], start->words);
    _exit(127);
}

static void read_to_end(int fd) {
    char buffer[512];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
}

static void ask(char *const *words) {
    int ends[2];
    /* Close-on-exec: the tool gets the write end as its standard output
     * only, and its end of the pipe is the last one, so the read below sees
     * the end of the output when the tool exits. */
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_t pid = vfork();
    if (pid == 0) {
        dup2(ends[1], 1);
        execv(words[0], words);
        _exit(127);
    }
    close(ends[1]);
    if (pid > 0) {
        read_to_end(ends[0]);
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    close(ends[0]);
}

static void ask_in_one_wait(char *const *words) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    /* The child runs on a stack of its own in this memory, and this thread
     * waits until it has exec'd (CLONE_VFORK), as vfork does. */
    static char stack[16384] __attribute__((aligned(16)));
    struct start start = {words, ends[1]};
    int pidfd = -1;
    pid_t pid = clone(run_tool, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start,
                      &pidfd);
    close(ends[1]);
    if (pid > 0 && pidfd >= 0) {
        struct pollfd end = {pidfd, POLLIN, 0};
        while (poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
        read_to_end(ends[0]);
        siginfo_t info;
        while (waitid(P_PID, (id_t)pid, &info, WEXITED) < 0 && errno == EINTR) {
        }
    }
    if (pidfd >= 0) close(pidfd);
    close(ends[0]);
}

int main(int argc, char **argv) {
    int one_wait = argc == 3 && strcmp(argv[1], "--one-wait") == 0;
    if (argc != 2 && !one_wait) {
        fprintf(stderr, "usage: min-probe [--one-wait] STATUS_TOOL\n");
        return 2;
    }
    char *tool = argv[argc - 1];
    char *link1[] = {tool, "-v", "ppp", NULL};
    char *link2[] = {tool, "-v", "ppp", "2", NULL};
    for (;;) {
        if (one_wait) {
            ask_in_one_wait(link1);
            ask_in_one_wait(link2);
        } else {
            ask(link1);
            ask(link2);
        }
        struct timespec pause = {1, 0};
        nanosleep(&pause, NULL);
    }
}
