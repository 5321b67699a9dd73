// The note of the worker and what names a process: the pure readers and
// writers behind them, by tables.

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process_scan.h"
#include "supervisor/worker_note.h"

namespace {

using namespace std::string_literals;
using quorlink::base::ProcessIdentity;
using quorlink::supervisor::WorkerNote;

std::string formatted(const WorkerNote& note) {
    char text[quorlink::supervisor::note_size];
    quorlink::supervisor::format_note(note, text);
    return std::string(text, sizeof text);
}

TEST(WorkerNote, ReadsBackWhatWasWritten) {
    const ProcessIdentity largest{0x7fffffff, UINT64_MAX, UINT64_MAX};
    const WorkerNote notes[] = {
        {{1234, 5678, 4026531836ULL}, {1240, 5680, 4026531836ULL}},
        {{1234, 5678, 4026531836ULL}, {}},
        {{}, {}},
        {largest, largest},
    };
    for (const WorkerNote& note : notes) {
        const std::string text = formatted(note);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.size(), quorlink::supervisor::note_size);
        WorkerNote read{};
        ASSERT_TRUE(quorlink::supervisor::parse_note(text.data(), text.size(), read));
        EXPECT_TRUE(quorlink::base::same_process(read.daemon, note.daemon));
        EXPECT_TRUE(quorlink::base::same_process(read.worker, note.worker));
    }
}

TEST(WorkerNote, AnythingElseNotesNoOne) {
    const std::string good = formatted({{1234, 5678, 99}, {1240, 5680, 99}});
    std::string cut = good.substr(0, good.size() - 1);
    std::string nul = good;
    nul[30] = '\0';
    std::string huge = good;
    // A start time past 64 bits.
    const std::size_t at = huge.find("5680");
    huge.replace(at, 4, "99999999999999999999");
    huge.erase(huge.find('\n', at) - 16, 16);
    std::string no_pid = good;
    no_pid.replace(no_pid.find("1240"), 4, "0000");
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty (a fresh file)", ""},
        {"cut short", cut},
        {"a NUL in it", nul},
        {"a number past 64 bits", huge},
        {"pid 0", no_pid},
        {"another program's text", std::string(quorlink::supervisor::note_size, 'x')},
        {"the lines swapped", good.substr(80) + good.substr(0, 80)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(huge.size(), good.size());
        WorkerNote read{{1, 1, 1}, {1, 1, 1}};
        EXPECT_FALSE(quorlink::supervisor::parse_note(c.text.data(), c.text.size(), read));
        EXPECT_EQ(read.worker.pid, 1) << "a refused note changed what was there";
    }
}

TEST(WorkerNote, OnlyARegularFileOfRootsOwnThatOnlyRootWrites) {
    const struct {
        const char* what;
        mode_t mode;
        uid_t owner;
        nlink_t links;
        const char* refusal;
    } cases[] = {
        {"root's, 0600", S_IFREG | 0600, 0, 1, nullptr},
        {"root's, 0644", S_IFREG | 0644, 0, 1, nullptr},
        {"a user's", S_IFREG | 0600, 65534, 1, "not owned by root"},
        {"root's, group-writable", S_IFREG | 0660, 0, 1, "writable by others than root"},
        {"root's, writable by all", S_IFREG | 0666, 0, 1, "writable by others than root"},
        {"a hard link to a file of root's", S_IFREG | 0600, 0, 2, "a file with other names"},
        {"a FIFO", S_IFIFO | 0600, 0, 1, "not a regular file"},
        {"a directory", S_IFDIR | 0700, 0, 2, "not a regular file"},
        {"a character device", S_IFCHR | 0600, 0, 1, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat file {};
        file.st_mode = c.mode;
        file.st_uid = c.owner;
        file.st_nlink = c.links;
        const char* refusal = quorlink::supervisor::note_file_refusal(file);
        EXPECT_STREQ(refusal == nullptr ? "" : refusal, c.refusal == nullptr ? "" : c.refusal);
    }
}

TEST(ProcessIdentity, StartTimeIsField22AfterTheName) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...
    const std::string tail = " S 1 100 100 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654321 1000 200 ";
    const struct {
        const char* what;
        std::string line;
        bool read;
        std::uint64_t start;
        char state;
    } cases[] = {
        {"a plain name", "1234 (loadbalance)" + tail + "\n", true, 987654321, 'S'},
        {"a name with blanks and parentheses", "1234 (a) b (c))" + tail, true, 987654321, 'S'},
        {"a zombie", "1234 (lb) Z 1 100 100 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 42 0 0\n", true, 42, 'Z'},
        {"cut off before field 22", "1234 (lb) S 1 100 100 0 -1 4194560 100 0", false, 0, 0},
        {"no name", "1234 lb S 1", false, 0, 0},
        {"a start time past 64 bits",
         "1 (lb) S 1 100 100 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 184467440737095516160 0\n", false, 0, 0},
        {"the largest start time",
         "1 (lb) S 1 100 100 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 18446744073709551615 0\n", true, UINT64_MAX,
         'S'},
        {"empty (a process being taken down)", "", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t start = 0;
        char state = 0;
        EXPECT_EQ(quorlink::base::stat_start_time(c.line.data(), c.line.size(), start, state), c.read);
        if (c.read) {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(state, c.state);
        }
    }
}

TEST(LockHolder, NamedByDeviceAndInodeWhateverTheirSize) {
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 00:19:77 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 400 00:19:99999999999999999999999 0 EOF\n"
        "3: FLOCK  ADVISORY  WRITE 500 00:19:9223372036854775808 0 EOF\n"
        "4: FLOCK  ADVISORY  WRITE 600 fd:01:18446744073709551615 0 EOF\n"
        "5: -> FLOCK  ADVISORY  WRITE 700 00:19:1234 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 800 00:19:1234 0 EOF\n"
        "7: FLOCK  ADVISORY  WRITE 99999999999 00:19:4321 0 EOF\n";
    const struct {
        const char* what;
        std::uint64_t major_number, minor_number, inode;
        pid_t holder;
    } cases[] = {
        {"an inode of 2^63 (overlayfs)", 0, 0x19, 9223372036854775808ULL, 500},
        {"the largest inode", 0xfd, 1, UINT64_MAX, 600},
        {"a lock waited for is no holder's", 0, 0x19, 1234, 800},
        {"a POSIX lock is not the claim", 0, 0x19, 77, 0},
        {"another device", 0, 0x20, 1234, 0},
        {"a pid past any pid", 0, 0x19, 4321, 0},
        {"no such lock", 0, 0x19, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quorlink::base::lock_holder_in(locks.c_str(), c.major_number, c.minor_number, c.inode), c.holder);
    }
}

}  // namespace
