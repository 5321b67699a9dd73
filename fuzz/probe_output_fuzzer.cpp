// The whole road from the status tool's output to a link's slot, fed
// arbitrary bytes as that output: the probe's reader (a real pipe, a real
// process, whatever chunks the pipe delivers, output without a line end,
// output far past the pipe's buffer), its filter and then its line rule.
//
// The tool here is "cat" of a file holding the input. Each run must end with
// the slot that a plain restatement of the filter (the first record, ended by
// LF or NUL, that contains "Interface" gives its third blank-separated field,
// at most probe_line_size - 1 characters of it) and the line rule give, and
// with no descriptor and no child left behind.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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

std::string expected_answer(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find_first_of(std::string("\n\0", 2), start);
        if (end == std::string::npos) end = output.size();
        const std::string record = output.substr(start, end - start);
        if (record.find("Interface") != std::string::npos) {
            const char* blanks = " \t\r\v\f";
            std::size_t at = 0;
            for (int field = 1;; ++field) {
                at = record.find_first_not_of(blanks, at);
                if (at == std::string::npos) return "";
                const std::size_t field_end = std::min(record.find_first_of(blanks, at), record.size());
                if (field == 3) return record.substr(at, std::min(field_end - at, probe_line_size - 1));
                at = field_end;
            }
        }
        start = end + 1;
    }
    return "";
}

std::string expected_slot(const std::uint8_t* data, std::size_t size) {
    std::string text = expected_answer(data, size);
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
};

OutputFile& output_file() {
    static OutputFile file = [] {
        OutputFile f{};
        std::snprintf(f.directory, sizeof f.directory, "/tmp/quorlink-probe-fuzz.XXXXXX");
        if (mkdtemp(f.directory) == nullptr) finding("cannot make a scratch directory");
        std::snprintf(f.path, sizeof f.path, "%s/output", f.directory);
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
    const char* const words[] = {"cat", file.path, nullptr};
    if (!quorlink::links::read_status_answer("/bin/cat", words, line)) finding("cat could not be started");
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
