/* The floor of the benchmark's client-mode figures (bench/run builds it,
 * bench/measure.py runs it in a column of its own): once a second it asks
 * the status tool about both links, as the daemon's watcher does, and does
 * nothing else. Each question is a pipe, a vfork and exec of the tool, a
 * read of its output to the end and a reap; the answer is not even looked
 * at.
 *
 *   min-probe STATUS_TOOL
 *
 * It runs until a signal ends it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
        char buffer[512];
        for (;;) {
            ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) break;
        }
        while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
        }
    }
    close(ends[0]);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: min-probe STATUS_TOOL\n");
        return 2;
    }
    char *link1[] = {argv[1], "-v", "ppp", NULL};
    char *link2[] = {argv[1], "-v", "ppp", "2", NULL};
    for (;;) {
        ask(link1);
        ask(link2);
        struct timespec pause = {1, 0};
        nanosleep(&pause, NULL);
    }
}
