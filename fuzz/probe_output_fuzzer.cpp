// The whole road from a status command's output to a link's slot, fed
// arbitrary bytes as that output: the probe's reader (a real pipe, a real
// shell, whatever chunks the pipe delivers, output without a line end,
// output far past the pipe's buffer) and then its line rule.
//
// The command here is "cat" of a file holding the input, standing in for the
// status tool and its awk filter. Each run must end with the slot the line
// rule gives for the first probe_line_size - 1 bytes, and with no descriptor
// and no child left behind.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "links/link_probe.h"

namespace {

using quorlink::links::link_name_size;
using quorlink::links::probe_line_size;

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "probe: %s\n", what);
    std::abort();
}

std::string expected_slot(const std::uint8_t* data, std::size_t size) {
    const std::size_t looked_at = size < probe_line_size - 1 ? size : probe_line_size - 1;
    std::string text(reinterpret_cast<const char*>(data), looked_at);
    text.resize(std::strlen(text.c_str()));
    for (char end : {'\r', '\n'}) {
        const std::size_t at = text.find(end);
        if (at != std::string::npos) text.resize(at);
    }
    if (text.empty() || text.find("N/A") != std::string::npos || text.size() >= link_name_size) return "";
    return text;
}

// The lowest free descriptor number: it moves up if a run leaks one.
int lowest_free_descriptor() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) finding("cannot open /dev/null");
    close(fd);
    return fd;
}

struct OutputFile {
    char directory[64];
    char path[96];
    char command[160];
};

OutputFile& output_file() {
    static OutputFile file = [] {
        OutputFile f{};
        std::snprintf(f.directory, sizeof f.directory, "/tmp/quorlink-probe-fuzz.XXXXXX");
        if (mkdtemp(f.directory) == nullptr) finding("cannot make a scratch directory");
        std::snprintf(f.path, sizeof f.path, "%s/output", f.directory);
        std::snprintf(f.command, sizeof f.command, "exec cat %s", f.path);
        std::atexit([] {
            unlink(output_file().path);
            rmdir(output_file().directory);
        });
        return f;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OutputFile& file = output_file();
    const int out = open(file.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) finding("cannot write the scratch file");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(out, data + done, size - done);
        if (n <= 0) finding("cannot write the scratch file");
        done += static_cast<std::size_t>(n);
    }
    close(out);

    const int free_before = lowest_free_descriptor();
    char line[probe_line_size];
    std::memset(line, 'X', sizeof line);
    if (!quorlink::links::read_command_first_line(file.command, line)) finding("the command could not be started");
    if (std::memchr(line, '\0', sizeof line) == nullptr) finding("the line is not terminated");

    char slot[link_name_size];
    std::memset(slot, 'S', sizeof slot - 1);
    slot[sizeof slot - 1] = '\0';
    quorlink::links::apply_probe_line(slot, line);
    if (expected_slot(data, size) != slot) {
        std::fprintf(stderr, "probe: slot holds \"%s\", the rule gives \"%s\"\n", slot,
                     expected_slot(data, size).c_str());
        std::abort();
    }

    if (lowest_free_descriptor() != free_before) finding("a descriptor was left open");
    errno = 0;
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) finding("a child was left behind");
    return 0;
}
