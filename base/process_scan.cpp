#include "base/process_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

bool short_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOLCK || error == EAGAIN;
}

}  // namespace quorlink::base

#ifndef QUORLINK_FAKE_SYS

namespace quorlink::sys {

namespace {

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
    const char* close_paren = std::strrchr(stat_line, ')');
    if (close_paren == nullptr) return 0;
    char state = 0;
    int parent = 0;
    if (std::sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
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
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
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
    // "1: FLOCK  ADVISORY  WRITE 1234 00:04:4026531840 0 EOF".
    struct stat locked {};
    if (::fstat(fd, &locked) != 0) return 0;
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    char line[256];
    pid_t holder = 0;
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        int pid = 0;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode = 0;
        // A lock someone waits for ("-> FLOCK ...") has no holder of its own.
        if (std::strstr(line, "->") != nullptr) continue;
        if (std::sscanf(line, "%*d: FLOCK %*s %*s %d %x:%x:%llu", &pid, &major_number, &minor_number, &inode) != 4)
            continue;
        if (inode == static_cast<unsigned long long>(locked.st_ino) && major_number == major(locked.st_dev) &&
            minor_number == minor(locked.st_dev))
            holder = static_cast<pid_t>(pid);
    }
    std::fclose(locks);
    return holder;
}

}  // namespace quorlink::sys

#endif
