// The benchmark's driver for the instruction count of one probe (bench/run
// builds it, bench/measure.py runs it under callgrind with the children
// traced):
//
//   probe-once STATUS_TOOL [COUNT]
//
// asks STATUS_TOOL about link 1 once, as the daemon does (the daemon's own
// read_status_answer), and prints the answer. Under callgrind only the probe
// itself is counted in this process (its cost is zeroed before and dumped
// after it), so the program's own start and end do not count; the status
// tool, a child, is counted whole. With COUNT it asks COUNT times and prints
// this process's own CPU time per probe (its children's not included).

#include <cstdio>
#include <cstdlib>
#include <ctime>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(what)
#endif

#include "links/link_probe.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: probe-once STATUS_TOOL [COUNT]\n");
        return 2;
    }
    const char* const words[] = {argv[1], "-v", "ppp", nullptr};
    char answer[quorlink::links::probe_line_size];
    if (argc == 3) {
        const long count = std::atol(argv[2]);
        timespec start{};
        timespec end{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        for (long i = 0; i < count; ++i) quorlink::links::read_status_answer(argv[1], words, answer);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        const double us = (static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                           static_cast<double>(end.tv_nsec - start.tv_nsec)) / 1e3;
        std::printf("%.1f us of own CPU per probe (%ld probes, answer %s)\n", us / static_cast<double>(count),
                    count, answer);
        return 0;
    }
    CALLGRIND_ZERO_STATS;
    const bool answered = quorlink::links::read_status_answer(argv[1], words, answer);
    CALLGRIND_DUMP_STATS_AT("probe");
    std::printf("%s\n", answered ? answer : "(no answer)");
    return answered ? 0 : 1;
}
