#include "base/process_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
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


bool read_decimal(const char*& p, std::uint64_t& value) {
    const char* start = p;
    value = 0;
    bool fits = true;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (value > (UINT64_MAX - digit) / 10) fits = false;
        if (fits) value = value * 10 + digit;
    }
    return p != start && fits;
}

namespace {

bool read_hex(const char*& p, std::uint64_t& value) {
    const char* start = p;
    value = 0;
    bool fits = true;
    for (;; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) break;
        if (value > (UINT64_MAX >> 4)) fits = false;
        if (fits) value = value * 16 + static_cast<unsigned>(digit);
    }
    return p != start && fits;
}

void skip_blanks(const char*& p) {
    while (*p == ' ' || *p == '\t') ++p;
}

// Moves p past the next blank-separated field.
void skip_one_field(const char*& p) {
    skip_blanks(p);
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
}

}  // namespace

bool stat_start_time(const char* stat_line, std::size_t length, std::uint64_t& start_time, char& state) {
    std::size_t close = length;
    for (std::size_t i = 0; i < length; ++i)
        if (stat_line[i] == ')') close = i;
    if (close == length) return false;
    // A copy that ends in NUL, so that the readers below stop at its end.
    char rest[512];
    const std::size_t size = length - close - 1 < sizeof rest - 1 ? length - close - 1 : sizeof rest - 1;
    std::memcpy(rest, stat_line + close + 1, size);
    rest[size] = '\0';
    const char* p = rest;
    skip_blanks(p);
    if (*p == '\0') return false;
    state = *p;
    // Fields 3 (the state) to 21 come before the start time.
    for (int field = 3; field <= 21; ++field) skip_one_field(p);
    skip_blanks(p);
    return read_decimal(p, start_time) && (*p == ' ' || *p == '\n' || *p == '\0');
}

pid_t lock_holder_in(const char* locks, std::uint64_t major_number, std::uint64_t minor_number,
                     std::uint64_t inode) {
    // A lock someone waits for ("1: -> FLOCK ...") has no holder of its own.
    for (const char* line = locks; *line != '\0';) {
        const char* next = std::strchr(line, '\n');
        const char* p = line;
        skip_one_field(p);  // "1:"
        skip_blanks(p);
        if (std::strncmp(p, "FLOCK", 5) == 0) {
            skip_one_field(p);  // FLOCK
            skip_one_field(p);  // ADVISORY
            skip_one_field(p);  // WRITE
            skip_blanks(p);
            std::uint64_t pid = 0, major_seen = 0, minor_seen = 0, inode_seen = 0;
            if (read_decimal(p, pid) && *p == ' ') {
                skip_blanks(p);
                if (read_hex(p, major_seen) && *p == ':' && read_hex(++p, minor_seen) && *p == ':' &&
                    read_decimal(++p, inode_seen) && pid > 0 && pid <= 0x7fffffff && inode_seen == inode &&
                    major_seen == major_number && minor_seen == minor_number)
                    return static_cast<pid_t>(pid);
            }
        }
        if (next == nullptr) break;
        line = next + 1;
    }
    return 0;
}

}  // namespace quorlink::base

#ifndef QUORLINK_FAKE_SYS

namespace quorlink::sys {

namespace {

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
    while (*p == ' ') ++p;
    std::uint64_t parent = 0;
    return base::read_decimal(p, parent) && parent <= 0x7fffffff ? static_cast<pid_t>(parent) : 0;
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
        std::uint64_t number = 0;
        if (!base::read_decimal(end, number) || *end != '\0' || number == 0 || number > 0x7fffffff ||
            static_cast<pid_t>(number) == self)
            continue;
        const pid_t pid = static_cast<pid_t>(number);
        if (!process_runs(pid, own_namespace, path, first_words)) continue;
        if (found < most) out[found] = base::ProcessSeen{pid, parent_of(pid)};
        ++found;
    }
    ::closedir(proc);
    return static_cast<long>(found < most ? found : most);
}

pid_t lock_holder(int fd) {
    struct stat locked {};
    if (::fstat(fd, &locked) != 0) return 0;
    // Far more locks than a router holds fit; a lock past them goes unnamed.
    // On the stack: read once, when the daemon says why it waits.
    char locks[16384];
    if (read_small_file("/proc/locks", locks, sizeof locks) <= 0) return 0;
    return base::lock_holder_in(locks, major(locked.st_dev), minor(locked.st_dev), locked.st_ino);
}

namespace {

// The inode of a /proc/.../ns/pid link; 0 when it cannot be looked at.
std::uint64_t pid_namespace_of(const char* path) {
    struct stat file {};
    return ::stat(path, &file) == 0 ? static_cast<std::uint64_t>(file.st_ino) : 0;
}

}  // namespace

int process_identity(pid_t pid, base::ProcessIdentity& out) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    char stat_line[512];
    const long length = read_small_file(path, stat_line, sizeof stat_line);
    if (length < 0) {
        // Gone (ENOENT; ESRCH while it is being taken down), or a shortage
        // the caller tries again.
        if (errno == ENOENT) errno = ESRCH;
        return -1;
    }
    std::uint64_t start_time = 0;
    char state = 0;
    // Empty or cut short: it was being taken down as it was read.
    if (!base::stat_start_time(stat_line, static_cast<std::size_t>(length), start_time, state)) {
        errno = ESRCH;
        return -1;
    }
    // A zombie has ended; its parent (init, for a leftover) reaps it.
    if (state == 'Z' || state == 'X') {
        errno = ESRCH;
        return -1;
    }
    std::snprintf(path, sizeof path, "/proc/%d/ns/pid", static_cast<int>(pid));
    const std::uint64_t pid_namespace = pid_namespace_of(path);
    if (pid_namespace == 0) {
        if (errno != ENOMEM && errno != EMFILE && errno != ENFILE) errno = ESRCH;
        return -1;
    }
    out = base::ProcessIdentity{pid, start_time, pid_namespace};
    return 0;
}

int own_identity(base::ProcessIdentity& out) {
    // /proc may be another pid namespace's (a container that shows the
    // host's, "unshare -p -f" without a /proc of its own): its numbers are
    // not this process's to signal. The kernel names "self" by the number
    // this process has in /proc's namespace.
    char self[24];
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    if (length < 0) return -1;
    self[length] = '\0';
    const char* p = self;
    std::uint64_t number = 0;
    if (!base::read_decimal(p, number) || *p != '\0' || number != static_cast<std::uint64_t>(::getpid())) {
        errno = EXDEV;
        return -1;
    }
    return process_identity(::getpid(), out);
}

int open_note(const char* path, struct stat& file) {
    // O_NOFOLLOW: a symlink there is refused, never followed to a file of
    // someone's choosing; O_NOCTTY: whatever it is, it never becomes the
    // daemon's terminal.
    const int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (::fstat(fd, &file) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace quorlink::sys

#endif
