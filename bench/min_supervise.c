/* The floor of the benchmark's supervision figures (bench/run builds it,
 * bench/measure.py runs it in a column of its own): a supervisor that does
 * the work itself and nothing more. It starts the worker (vfork and exec, as
 * the daemon does), passes SIGTERM on to it from its handler, sleeps in
 * waitpid until the worker ends, exits 0 then if a stop came and otherwise
 * starts it again one second later.
 *
 *   min-supervise WORKER [ARG...]
 *
 * No settings, no log, no status tool, no second thread: whatever a real
 * supervisor spends beyond this on the same events is its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping;
static volatile sig_atomic_t worker;

static void on_term(int signal_number) {
    (void)signal_number;
    stopping = 1;
    if (worker > 0) kill((pid_t)worker, SIGTERM);
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: min-supervise WORKER [ARG...]\n");
        return 2;
    }
    struct sigaction action = {0};
    action.sa_handler = on_term;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    for (;;) {
        /* SIGTERM waits from before the start until the pid is stored, so
         * the handler never misses a worker that has started. */
        sigprocmask(SIG_BLOCK, &term, &old);
        if (stopping) return 0;
        pid_t pid = vfork();
        if (pid == 0) {
            /* The child has a table of handlers of its own (no CLONE_SIGHAND),
             * so this leaves the parent's handler alone. */
            signal(SIGTERM, SIG_DFL);
            sigprocmask(SIG_SETMASK, &old, NULL);
            execv(argv[1], argv + 1);
            _exit(127);
        }
        worker = pid;
        sigprocmask(SIG_SETMASK, &old, NULL);
        if (pid > 0) {
            while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
            }
            worker = 0;
        }
        if (stopping) return 0;
        /* A pause that a stop cuts short (nanosleep ends on the handler). */
        struct timespec pause = {1, 0};
        nanosleep(&pause, NULL);
    }
}
