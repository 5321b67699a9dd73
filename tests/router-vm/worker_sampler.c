/* worker-sampler
 *
 * Looks at the board's processes every 10 ms until SIGTERM and keeps track
 * of the workers among them: the processes whose command line starts with the
 * worker's path (an ended one, a zombie, has no command line and is not
 * counted). Each time the set of workers differs from the sample before, it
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
 * (so that a board too slow to keep the beat shows why). The scenario tests/router-vm/scenario.sh
 * reads these lines; each is flushed as it is made, so the first one shows
 * that sampling has begun.
 *
 * A BusyBox shell loop over /proc takes far longer than 10 ms on an emulated
 * board; this is built static for each board by tests/stages/router-vm.sh,
 * as tests/router-vm/no_pidfd_seccomp.c is. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define WORKER_PATH "/opt/quorLink/bin/loadbalance"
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

/* Whether the process runs the worker: its first word is the worker's path,
 * or its second (a script run by an interpreter). */
static int is_worker(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    static const char worker[] = WORKER_PATH;
    if (strcmp(text, worker) == 0) return 1;
    const ssize_t second = (ssize_t)strlen(text) + 1;
    return second < length && strcmp(text + second, worker) == 0;
}

/* The workers of one sample, in the order /proc lists them; their count
 * (which may be more than it keeps). */
static int sample(long pids[MOST_WORKERS_KEPT]) {
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL) {
        long pid = 0;
        const char* p = entry->d_name;
        for (; *p >= '0' && *p <= '9' && pid < 100000000L; ++p) pid = pid * 10 + (*p - '0');
        if (*p || pid <= 0 || !is_worker(pid)) continue;
        if (found < MOST_WORKERS_KEPT) pids[found] = pid;
        ++found;
    }
    closedir(proc);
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
