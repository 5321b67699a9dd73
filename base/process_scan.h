#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

namespace quorlink::base {

// A process another process found running: what the check tool shows of a
// worker it finds by its command line.
struct ProcessSeen {
    pid_t pid;
    pid_t parent;
};

// What names one process and never another: its pid, the moment it was
// made (field 22 of /proc/PID/stat, in clock ticks since boot: a pid reused
// later has a later one), and the pid namespace the pid is a number of (the
// inode of /proc/PID/ns/pid). A command line is no identity: any user can
// write one, and real workers change theirs. pid 0: no process.
struct ProcessIdentity {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint64_t pid_namespace = 0;
};

inline bool same_process(const ProcessIdentity& a, const ProcessIdentity& b) {
    return a.pid == b.pid && a.start_time == b.start_time && a.pid_namespace == b.pid_namespace;
}

// An unsigned decimal at p: false when there is none or it does not fit in
// 64 bits (value is then not to be used); p is moved past the digits.
bool read_decimal(const char*& p, std::uint64_t& value);

// A /proc/PID/stat line's start time (field 22) and state (field 3), from
// what follows the last ")" (the name before it may hold anything). False
// for a line that has no such fields or a number too big for 64 bits. Pure.
bool stat_start_time(const char* stat_line, std::size_t length, std::uint64_t& start_time, char& state);

// The holder's pid of the flock on the file (device major:minor, inode)
// in a /proc/locks text ("1: FLOCK  ADVISORY  WRITE 1234 00:04:4026531840 0
// EOF"); 0 when none is named there. Pure: numbers of any size are read
// without overflow, and one that does not fit matches nothing.
pid_t lock_holder_in(const char* locks, std::uint64_t major_number, std::uint64_t minor_number,
                     std::uint64_t inode);

// Whether a command line runs the program at path with one of first_words
// (a null-terminated list) as the word after the path: the path as
// the first word (a binary), or as the second or third word after an
// interpreter and at most one option of its (a script, "#!" or not). Pure,
// for the tests: command_line holds NUL-separated words, length bytes. Only
// the check tool uses it, to show workers that no daemon noted.
bool command_line_runs(const char* command_line, std::size_t length, const char* path,
                       const char* const* first_words);

}  // namespace quorlink::base
