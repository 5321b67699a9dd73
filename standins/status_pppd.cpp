// A stand-in for the router's status tool "/usr/bin/status" that answers from
// real PPP links run by pppd, for the emulated boards of
// tests/stages/router-vm.sh. It answers the two questions the daemon asks:
//
//   status -v ppp      the first PPP connection (link 1)
//   status -v ppp 2    the second PPP connection (link 2)
//
// with a few lines, one of which reads "  Interface : NAME", NAME being the
// link's interface name or "N/A" when it has none, which is all the daemon
// takes from a status tool.
//
// Link N is the pppd started with "linkname linkN". That pppd keeps
// /var/run/ppp-linkN.pid while its link exists: the first line is pppd's pid,
// the second the name of the interface the kernel gave the link (ppp0, ppp1,
// ... the lowest free number, so the names change with the order in which
// the links come up). pppd removes the file when the link ends. The link
// counts as up when the file names an interface and that interface exists.
//
// Compiled, as a router's own tool is: a probe costs one process.

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "status_words.h"

namespace {

// The second line of the link's pid file, without its line end; empty when
// there is none.
void interface_name(int link, char* name, std::size_t size) {
    name[0] = '\0';
    char path[64];
    std::snprintf(path, sizeof path, "/var/run/ppp-link%d.pid", link);
    std::FILE* file = std::fopen(path, "re");
    if (!file) return;
    char line[256];
    if (std::fgets(line, sizeof line, file) && std::fgets(line, sizeof line, file)) {
        const std::size_t length = std::strcspn(line, "\r\n");
        if (length < size) {
            std::memcpy(name, line, length);
            name[length] = '\0';
        }
    }
    std::fclose(file);
    if (!name[0] || std::strchr(name, '/')) {
        name[0] = '\0';
        return;
    }
    // pppd writes the file as the unit is made; the interface is the proof.
    char device[300];
    std::snprintf(device, sizeof device, "/sys/class/net/%s", name);
    struct stat info;
    if (stat(device, &info) != 0) name[0] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
    const int link = asked_link(argc, argv);
    if (link == 0) {
        std::fputs("status: this stand-in only answers \"status -v ppp\" and \"status -v ppp 2\"\n", stderr);
        return 2;
    }
    char name[64];
    interface_name(link, name, sizeof name);
    std::printf("PPP connection %d\n", link);
    std::printf("  State     : %s\n", name[0] ? "up" : "down");
    std::printf("  Interface : %s\n", name[0] ? name : "N/A");
    return 0;
}
