/* fpu-count FILE PROGRAM [ARG...]: runs PROGRAM as its child with a kernel
 * counter of the floating point instructions that the kernel emulates for it
 * and for every thread and process it makes (the software event "emulation
 * faults", which the MIPS FPU emulator counts for the task it emulates for),
 * and writes the count into FILE, ten times a second and once more when
 * PROGRAM has ended. A core without an FPU traps on each floating point
 * instruction; the kernel's own statistics (debugfs, mips/fpuemustats) add
 * up every process's, while this counter holds one program's alone.
 *
 * FILE holds one line: the count, or "error TEXT" when the kernel gave no
 * counter (PROGRAM runs all the same). Exits with PROGRAM's status. Built
 * static for the board by tests/stages/router-vm.sh. */
#include <errno.h>
#include <linux/perf_event.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void put(const char *file, const char *text) {
    char temporary[256];
    snprintf(temporary, sizeof temporary, "%s.new", file);
    FILE *f = fopen(temporary, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
    rename(temporary, file);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("usage: fpu-count FILE PROGRAM [ARG...]\n", stderr);
        return 2;
    }
    const char *file = argv[1];
    int go[2];
    if (pipe(go) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        /* The counter is opened on this process before it execs. */
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(127);
        close(go[0]);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    close(go[0]);

    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_EMULATION_FAULTS;
    attr.inherit = 1;        /* its threads and children too */
    attr.disabled = 1;
    attr.enable_on_exec = 1; /* from PROGRAM's first instruction on */
    int counter = (int)syscall(SYS_perf_event_open, &attr, child, -1, -1, PERF_FLAG_FD_CLOEXEC);
    char line[128];
    if (counter < 0) {
        snprintf(line, sizeof line, "error %s\n", strerror(errno));
        put(file, line);
    }
    if (write(go[1], "g", 1) != 1) return 1;
    close(go[1]);

    int status = 0;
    for (;;) {
        pid_t ended = waitpid(child, &status, WNOHANG);
        uint64_t count = 0;
        if (counter >= 0 && read(counter, &count, sizeof count) == (ssize_t)sizeof count) {
            snprintf(line, sizeof line, "%llu\n", (unsigned long long)count);
            put(file, line);
        }
        if (ended == child || (ended < 0 && errno != EINTR)) break;
        struct timespec tenth = {0, 100 * 1000 * 1000};
        nanosleep(&tenth, NULL);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
