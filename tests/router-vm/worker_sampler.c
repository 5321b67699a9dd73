/* worker-sampler
 *
 * Looks at the board's processes every 10 ms until SIGTERM and keeps track
 * of the workers among them: the processes whose command line starts with the
 * worker's path or with the stand-in's own (what a script worker at the
 * worker's path execs), or has the worker's path as its second or third word
 * (that script, before its exec: "/bin/busybox sh PATH ..."); an ended one,
 * a zombie, has no command line and is not counted. Each time the set of workers differs from the sample before, it
 * prints
 *
 *   at MS: PID...        (MS since its start; "at MS: none" for no worker)
 *
 * and after SIGTERM one last line:
 *
 *   samples N most M over_ms D longest_gap_ms G cpu_ms C
 *
 * N samples were taken over D ms, M is the most workers one sample saw, G
 * the longest time from one sample to the next, C the sampler's own CPU time
 * (so that a board too slow to keep the beat shows why). The scenario
 * tests/router-vm/scenario.sh reads these lines; each is flushed as it is
 * made, so the first one shows that sampling has begun.
 *
 * A BusyBox shell loop over /proc takes far longer than 10 ms on an emulated
 * board; this is built static for each board by tests/stages/router-vm.sh,
 * as tests/router-vm/no_pidfd_seccomp.c is. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define WORKER_PATH "/opt/quorLink/bin/loadbalance"
#define STANDIN_PATH "/opt/quorLink/standin/loadbalance"
#define SAMPLE_INTERVAL_NS 10000000L
#define MOST_WORKERS_KEPT 16

static volatile sig_atomic_t ended;

static void on_term(int number) {
    (void)number;
    ended = 1;
}

static long long now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

enum kind { absent, other, worker, may_become_worker };

/* Whether the process is one of the kernel's threads (PF_KTHREAD in the flags
 * of /proc/PID/stat, the ninth field, counted from the end of the name). */
static int is_kernel_thread(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    const char* end_of_name = strrchr(text, ')');
    unsigned long flags = 0;
    if (!end_of_name || sscanf(end_of_name + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) return 0;
    return (flags & 0x00200000UL) != 0;
}

/* What the process runs: the worker (its first word is the worker's path, or
 * its second, a script run by an interpreter); the daemon, or a child of it
 * that has not exec'd yet, which may become a worker; or anything else. */
static enum kind kind_of(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return absent;
    char text[256];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    /* No command line: a kernel thread; or a process that has ended, or one
     * inside an exec, whose new command line is not there yet (it may be the
     * worker's). */
    if (length <= 0) return is_kernel_thread(pid) ? other : may_become_worker;
    text[length] = '\0';
    static const char worker_path[] = WORKER_PATH;
    if (strcmp(text, worker_path) == 0 || strcmp(text, STANDIN_PATH) == 0) return worker;
    const ssize_t second = (ssize_t)strlen(text) + 1;
    if (second < length && strcmp(text + second, worker_path) == 0) return worker;
    const ssize_t third = second < length ? second + (ssize_t)strlen(text + second) + 1 : length;
    if (third < length && strcmp(text + third, worker_path) == 0) return worker;
    const char* name = strrchr(text, '/');
    return strcmp(name ? name + 1 : text, "quorLinkd") == 0 ? may_become_worker : other;
}

/* The pid the kernel gave last: the last field of /proc/loadavg. -1 if
 * unreadable. */
static long last_pid(void) {
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[128];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    const char* field = strrchr(text, ' ');
    return field ? strtol(field + 1, NULL, 10) : -1;
}

/* Whether the pid is a thread of a process that is not itself (its Tgid in
 * /proc/PID/status): /proc/PID opens for any thread's id, and a thread is not
 * a process of its own. */
static int is_other_thread(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE* status = fopen(path, "re");
    if (!status) return 0;
    char line[128];
    long group = pid;
    while (fgets(line, sizeof line, status)) {
        if (sscanf(line, "Tgid: %ld", &group) == 1) break;
    }
    fclose(status);
    return group != pid;
}

/* Listing /proc takes about 8 ms of an emulated armhf board's CPU, and
 * reading every process's command line tens more, so neither is done at each
 * sample. A worker is what a child of the daemon execs: the processes that
 * may run one are looked at at every sample (the workers, the daemon and its
 * children before their exec, processes inside an exec), the new ones once
 * (every pid the kernel has given since the sample before, from
 * /proc/loadavg), and a process seen running anything else (a kernel thread
 * included) is taken to go on doing so. Only the first sample, and one after
 * the pids have wrapped around, lists /proc.
 *
 * The kernel gives a pid a moment before /proc shows its process (and a
 * throttled group may be held back in that moment for most of its period),
 * so a new pid that is not there yet is looked for again at each sample for
 * a second before it is taken to have ended. */
#define MOST_TRACKED 1024
#define ABSENT_SAMPLES 100
struct tracked_pid {
    long pid;
    int absent_left; /* not seen yet: samples to look for it still */
};
static struct tracked_pid tracked[MOST_TRACKED];
static int tracked_count;
static long newest_pid = -1;

static void track(long pid, int absent_left) {
    if (tracked_count < MOST_TRACKED) {
        tracked[tracked_count].pid = pid;
        tracked[tracked_count].absent_left = absent_left;
        ++tracked_count;
    } else {
        fprintf(stderr, "worker-sampler: more than %d processes to follow\n", MOST_TRACKED);
    }
}

static void list_all(void) {
    tracked_count = 0;
    newest_pid = last_pid();
    DIR* proc = opendir("/proc");
    if (!proc) return;
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL) {
        char* end = NULL;
        const long pid = strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && kind_of(pid) != other) track(pid, 0);
    }
    closedir(proc);
}

/* The workers of one sample; their count (which may be more than it keeps). */
static int sample(long pids[MOST_WORKERS_KEPT]) {
    const long newest = last_pid();
    if (newest_pid < 0 || newest < newest_pid || newest - newest_pid > MOST_TRACKED) {
        list_all();
    } else {
        for (long pid = newest_pid + 1; pid <= newest; ++pid) track(pid, ABSENT_SAMPLES);
        newest_pid = newest;
    }
    int found = 0, kept = 0;
    for (int i = 0; i < tracked_count; ++i) {
        struct tracked_pid entry = tracked[i];
        const enum kind kind = kind_of(entry.pid);
        if (kind == absent) {
            /* Ended; or, a new pid, not shown yet. */
            if (entry.absent_left == 0 || --entry.absent_left == 0) continue;
        } else {
            /* A thread's id shows its process, which is looked at by its own. */
            if (entry.absent_left > 0 && is_other_thread(entry.pid)) continue;
            entry.absent_left = 0;
            if (kind == other) continue; /* runs something else, or exec'd it */
        }
        tracked[kept++] = entry;
        if (kind != worker) continue;
        if (found < MOST_WORKERS_KEPT) pids[found] = entry.pid;
        ++found;
    }
    tracked_count = kept;
    return found;
}

static int same_set(const long* a, int a_count, const long* b, int b_count) {
    if (a_count != b_count) return 0;
    for (int i = 0; i < a_count && i < MOST_WORKERS_KEPT; ++i) {
        int seen = 0;
        for (int j = 0; j < b_count && j < MOST_WORKERS_KEPT; ++j) seen |= a[i] == b[j];
        if (!seen) return 0;
    }
    return 1;
}

int main(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_term;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    const long long started = now_ns();
    long long next = started, first_at = -1, last = -1, longest_gap = 0;
    long samples = 0;
    int most = 0, before_count = -1;
    long before[MOST_WORKERS_KEPT];
    while (!ended) {
        long pids[MOST_WORKERS_KEPT];
        const int count = sample(pids);
        const long long at = now_ns();
        ++samples;
        if (last >= 0 && at - last > longest_gap) longest_gap = at - last;
        last = at;
        if (first_at < 0) first_at = at;
        if (count > most) most = count;
        if (!same_set(pids, count, before, before_count)) {
            printf("at %lld:", (at - started) / 1000000);
            if (count == 0) printf(" none");
            for (int i = 0; i < count && i < MOST_WORKERS_KEPT; ++i) printf(" %ld", pids[i]);
            if (count > MOST_WORKERS_KEPT) printf(" ...");
            printf("\n");
            fflush(stdout);
            memcpy(before, pids, sizeof before);
            before_count = count;
        }
        /* On a fixed beat: a late sample does not push the later ones back. */
        next += SAMPLE_INTERVAL_NS;
        if (next < at) next = at;
        struct timespec until = {(time_t)(next / 1000000000LL), (long)(next % 1000000000LL)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const long cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000L +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000L;
    printf("samples %ld most %d over_ms %lld longest_gap_ms %lld cpu_ms %ld\n", samples, most,
           last >= 0 ? (last - first_at) / 1000000 : 0, longest_gap / 1000000, cpu_ms);
    return 0;
}
