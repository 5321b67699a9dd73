#include "base/process_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "base/sys.h"

namespace quorlink::base {

namespace {

// The word at index in a NUL-separated command line, or nullptr.
const char* word_at(const char* command_line, std::size_t length, std::size_t index) {
    std::size_t at = 0;
    for (std::size_t word = 0; at < length; ++word) {
        const char* start = command_line + at;
        const std::size_t size = strnlen(start, length - at);
        if (at + size == length) return nullptr;  // a word cut off by the read: not a whole one
        if (word == index) return start;
        at += size + 1;
    }
    return nullptr;
}

bool is_one_of(const char* word, const char* const* words) {
    if (word == nullptr) return false;
    for (; *words != nullptr; ++words) {
        if (std::strcmp(word, *words) == 0) return true;
    }
    return false;
}

}  // namespace

bool command_line_runs(const char* command_line, std::size_t length, const char* path,
                       const char* const* first_words) {
    // The path itself, or after an interpreter ("/bin/sh path ..."), or after
    // an interpreter and the one option a "#!" line may give it
    // ("/bin/sh -e path ...").
    for (std::size_t index = 0; index < 3; ++index) {
        const char* word = word_at(command_line, length, index);
        if (word == nullptr) return false;
        if (index == 2) {
            const char* option = word_at(command_line, length, 1);
            if (option == nullptr || option[0] != '-') return false;
        }
        if (std::strcmp(word, path) == 0) return is_one_of(word_at(command_line, length, index + 1), first_words);
    }
    return false;
}

}  // namespace quorlink::base

#ifndef QUORLINK_FAKE_SYS

namespace quorlink::sys {

namespace {

// A decimal number at p (after any blanks), or -1; p is moved past it. By
// hand, not with scanf: the router build has no room for the C library's
// scanning.
long long read_number(const char*& p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return -1;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return value;
}

long long read_hex_number(const char*& p) {
    long long value = 0;
    const char* start = p;
    for (;; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + digit;
    }
    return p == start ? -1 : value;
}

// Moves p past the next blank-separated field.
void skip_field(const char*& p) {
    while (*p == ' ' || *p == '\t') ++p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
}

// Reads at most size - 1 bytes of a small /proc file; -1 when it cannot be
// opened (the process has gone, or is not ours to look at).
long read_small_file(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t length = 0;
    while (length + 1 < size) {
        const ssize_t got = ::read(fd, buffer + length, size - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buffer[length] = '\0';
    return static_cast<long>(length);
}

bool same_file(const char* path, const struct stat& file) {
    struct stat other {};
    return ::stat(path, &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino;
}

// The parent from /proc/PID/stat: the fourth field, after the name in
// parentheses (which may hold anything, so the last ")" ends it).
pid_t parent_of(pid_t pid) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char stat_line[512];
    if (read_small_file(path, stat_line, sizeof stat_line) <= 0) return 0;
    const char* p = std::strrchr(stat_line, ')');
    if (p == nullptr) return 0;
    ++p;
    skip_field(p);  // the state
    const long long parent = read_number(p);
    return parent > 0 ? static_cast<pid_t>(parent) : 0;
}

bool process_runs(pid_t pid, const struct stat& own_namespace, const char* path, const char* const* first_words) {
    char file[40];
    std::snprintf(file, sizeof file, "/proc/%d/ns/mnt", static_cast<int>(pid));
    // Only this mount namespace counts: the daemons of other sandboxes and
    // tests share the pid namespace, never the mounts.
    if (!same_file(file, own_namespace)) return false;
    std::snprintf(file, sizeof file, "/proc/%d/cmdline", static_cast<int>(pid));
    // The interpreter, its option, the path and the mode word fit in far
    // less; a longer interpreter path is not one the daemon's worker has.
    char command_line[1024];
    const long length = read_small_file(file, command_line, sizeof command_line);
    return length > 0 && base::command_line_runs(command_line, static_cast<std::size_t>(length), path, first_words);
}

}  // namespace

long find_program_runs(const char* path, const char* const* first_words, pid_t only, base::ProcessSeen* out,
                       std::size_t most) {
    struct stat own_namespace {};
    if (::stat("/proc/self/ns/mnt", &own_namespace) != 0) return -1;
    const pid_t self = ::getpid();
    if (only > 0) {
        if (only == self || !process_runs(only, own_namespace, path, first_words)) return 0;
        if (most > 0) out[0] = base::ProcessSeen{only, parent_of(only)};
        return 1;
    }
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    std::size_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const char* end = entry->d_name;
        const long long number = read_number(end);
        if (number <= 0 || *end != '\0' || number == self) continue;
        const pid_t pid = static_cast<pid_t>(number);
        if (!process_runs(pid, own_namespace, path, first_words)) continue;
        if (found < most) out[found] = base::ProcessSeen{pid, parent_of(pid)};
        ++found;
    }
    ::closedir(proc);
    return static_cast<long>(found < most ? found : most);
}

pid_t lock_holder(int fd) {
    // /proc/locks names each lock's holder by the device and inode locked:
    // "1: FLOCK  ADVISORY  WRITE 1234 00:04:4026531840 0 EOF". A lock someone
    // waits for ("1: -> FLOCK ...") has no holder of its own.
    struct stat locked {};
    if (::fstat(fd, &locked) != 0) return 0;
    // Far more locks than a router holds fit; a lock past them goes unnamed.
    // On the stack: read once, when the daemon says why it waits.
    char locks[16384];
    if (read_small_file("/proc/locks", locks, sizeof locks) <= 0) return 0;
    for (const char* line = locks; *line != '\0';) {
        const char* next = std::strchr(line, '\n');
        const char* p = line;
        skip_field(p);  // "1:"
        while (*p == ' ') ++p;
        if (std::strncmp(p, "FLOCK", 5) == 0) {
            skip_field(p);  // FLOCK
            skip_field(p);  // ADVISORY
            skip_field(p);  // WRITE
            const long long pid = read_number(p);
            while (*p == ' ') ++p;
            const long long major_number = read_hex_number(p);
            const long long minor_number = *p == ':' ? read_hex_number(++p) : -1;
            const long long inode = *p == ':' ? read_number(++p) : -1;
            if (pid > 0 && inode == static_cast<long long>(locked.st_ino) &&
                major_number == static_cast<long long>(major(locked.st_dev)) &&
                minor_number == static_cast<long long>(minor(locked.st_dev)))
                return static_cast<pid_t>(pid);
        }
        if (next == nullptr) break;
        line = next + 1;
    }
    return 0;
}

}  // namespace quorlink::sys

#endif
