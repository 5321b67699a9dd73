/*
 * Turns a WorkerNote into fixed-size text and back, and judges from a stat result whether a file
 * may hold it. Both directions share one layout, the daemon's half first and the worker's second.
 * The formatter writes no terminating null; the parser works on a terminated copy and changes the
 * caller's note only when both halves parse.
 */
#include "supervisor/worker_note.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quorlink::supervisor {

namespace {

constexpr std::size_t line_size = note_size / 2;

void format_line(const char* who, const base::ProcessIdentity& process, char* out) {
    char line[line_size + 1];
    int n;
    if (process.pid > 0) {
        n = std::snprintf(line, sizeof line, "%s %d %" PRIu64 " %" PRIu64, who, static_cast<int>(process.pid),
                          process.start_time, process.pid_namespace);
    } else {
        n = std::snprintf(line, sizeof line, "%s none", who);
    }
    // snprintf returns the length it wanted, so it is clamped to leave the last byte for the
    // newline. The longest worker line takes 11+1+10+1+20+1+20 = 64 of the 79 bytes.
    std::size_t used = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (used > line_size - 1) used = line_size - 1;
    std::memcpy(out, line, used);
    std::memset(out + used, ' ', line_size - 1 - used);
    out[line_size - 1] = '\n';
}

// Needs null-terminated text; on false, process may be left partly filled.
bool parse_line(const char* line, const char* who, base::ProcessIdentity& process) {
    const std::size_t who_length = std::strlen(who);
    if (std::strncmp(line, who, who_length) != 0 || line[who_length] != ' ') return false;
    const char* p = line + who_length + 1;
    process = base::ProcessIdentity{};
    if (std::strncmp(p, "none", 4) == 0) {
        p += 4;
    } else {
        std::uint64_t pid = 0;
        // The range is checked in 64 bits, before the cast to pid_t could change the value.
        if (!base::read_decimal(p, pid) || pid == 0 || pid > 0x7fffffff || *p++ != ' ') return false;
        if (!base::read_decimal(p, process.start_time) || *p++ != ' ') return false;
        if (!base::read_decimal(p, process.pid_namespace)) return false;
        process.pid = static_cast<pid_t>(pid);
    }
    while (*p == ' ') ++p;
    return *p == '\n';
}

}  // namespace

void format_note(const WorkerNote& note, char (&out)[note_size]) {
    format_line("quorLinkd", note.daemon, out);
    format_line("loadbalance", note.worker, out + line_size);
}

bool parse_note(const char* text, std::size_t length, WorkerNote& note) {
    if (length != note_size) return false;
    char copy[note_size + 1];
    std::memcpy(copy, text, note_size);
    copy[note_size] = '\0';
    // A null inside the text would end the string comparisons early, so the added terminator must
    // be the only one.
    if (std::memchr(copy, '\0', note_size) != nullptr) return false;
    WorkerNote read{};
    if (!parse_line(copy, "quorLinkd", read.daemon) || !parse_line(copy + line_size, "loadbalance", read.worker))
        return false;
    note = read;
    return true;
}

const char* note_file_refusal(const struct stat& file) {
    if (!S_ISREG(file.st_mode)) return "not a regular file";
    if (file.st_uid != 0) return "not owned by root";
    // Read permission does not matter here: 0644 passes, 0620 is refused.
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by others than root";
    // A hard link made to a file of root's elsewhere: not the daemon's own.
    if (file.st_nlink != 1) return "a file with other names";
    return nullptr;
}

}  // namespace quorlink::supervisor
