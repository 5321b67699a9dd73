// A stand-in for the router's status tool "/usr/bin/status", for the sandbox,
// the end-to-end tests and the benchmark. It answers the two questions the
// daemon asks:
//
//   status -v ppp      the first PPP connection (link 1)
//   status -v ppp 2    the second PPP connection (link 2)
//
// with a few lines, one of which reads "  Interface : NAME", NAME being the
// link's interface name or "N/A" when it has none. A compiled program, as the
// router's own tool is: a probe then costs what it costs on a router, one
// process and no shell.
//
// The answers come from a state directory that can be changed while the
// daemon runs: the first line of the file "link1" (or "link2") is the
// interface name; a missing or empty file, or one holding "N/A", means the
// link is down. The name is printed as it stands, so a CR in the file reaches
// the daemon as a CR. The directory is /opt/status-standin (where the sandbox
// binds it), or $STATUS_STANDIN_DIR.
//
// For tests: every call appends "LINK SECONDS.NANOSECONDS" (the wall clock)
// to the file "calls" there when it can, and a file "delay" holding a number
// of seconds makes each call sleep that long before it answers (a slow or
// hanging router tool).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "status_words.h"

namespace {

// The first line of a file, without its line end; empty when there is none.
void first_line(const char* dir, const char* name, char* line, std::size_t size) {
    line[0] = '\0';
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    std::FILE* file = std::fopen(path, "re");
    if (!file) return;
    if (std::fgets(line, static_cast<int>(size), file)) line[std::strcspn(line, "\n")] = '\0';
    std::fclose(file);
}

void record_call(const char* dir, int link) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/calls", dir);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char entry[64];
    const int length = std::snprintf(entry, sizeof entry, "%d %lld.%09ld\n", link,
                                     static_cast<long long>(now.tv_sec), now.tv_nsec);
    // One write with O_APPEND: calls made side by side never mix their lines.
    ssize_t written = write(fd, entry, static_cast<std::size_t>(length));
    (void)written;
    close(fd);
}

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    timespec left{};
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int link = asked_link(argc, argv);
    if (link == 0) {
        std::fputs("status: this stand-in only answers \"status -v ppp\" and \"status -v ppp 2\"\n", stderr);
        return 2;
    }
    const char* dir = std::getenv("STATUS_STANDIN_DIR");
    if (!dir || !*dir) dir = "/opt/status-standin";

    record_call(dir, link);

    char delay[64];
    first_line(dir, "delay", delay, sizeof delay);
    if (delay[0]) sleep_seconds(std::strtod(delay, nullptr));

    char name[256];
    first_line(dir, link == 1 ? "link1" : "link2", name, sizeof name);
    if (!name[0]) std::snprintf(name, sizeof name, "N/A");

    std::printf("PPP connection %d\n", link);
    std::printf("  State     : %s\n", std::strcmp(name, "N/A") == 0 ? "down" : "up");
    std::printf("  Interface : %s\n", name);
    std::printf("  Uptime    : 0 s\n");
    return 0;
}
