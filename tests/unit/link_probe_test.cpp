// The link name probe: how a status command's answer becomes a slot, and how
// a command is run and read without leaving anything behind.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/child_start.h"
#include "base/sys.h"
#include "base/link_names.h"
#include "base/stop_latch.h"
#include "base/waiting.h"
#include "links/link_probe.h"
#include "unit_test_support.h"

namespace {

using quorlink::links::apply_probe_line;
using quorlink::links::link_name_size;
using quorlink::links::probe_line_size;
using quorlink::links::read_status_answer;

// Runs a shell script as the status tool.
bool read_script_answer(const std::string& script, char (&answer)[probe_line_size], unsigned time_limit_seconds,
                        int cancel_fd = -1,
                        quorlink::base::StopRule rule = quorlink::base::StopRule::any_stop_ends) {
    const char* const words[] = {"sh", "-c", script.c_str(), nullptr};
    return read_status_answer("/bin/sh", words, answer, time_limit_seconds, cancel_fd, rule);
}

// ---------------------------------------------------------------------------
// A command's output → the slot.

TEST(ProbeLine, DecidesSlot) {
    const std::string x127(127, 'x');
    const std::string x300(300, 'x');
    const struct {
        const char* slot_before;
        std::string line;
        const char* slot_after;
    } cases[] = {
        {"", "ppp0\n", "ppp0"},
        {"", "ppp0", "ppp0"},  // no line end
        {"", "ppp0\r\n", "ppp0"},
        {"", "ppp0\nppp1\n", "ppp0"},
        {"", "ppp0\nN/A\n", "ppp0"},   // "N/A" on a later line is not this line's
        {"", "ppp0\rN/A\n", "ppp0"},   // nor behind a CR
        {"", " ppp0 \n", " ppp0 "},    // taken as it is, not trimmed
        {"ppp0", "N/A\n", ""},
        {"ppp0", "xN/Ay\n", ""},
        {"ppp0", "N/A", ""},
        {"ppp0", "", ""},
        {"ppp0", "\n", ""},
        {"ppp0", "\r\n", ""},
        {"ppp0", "ppp1\n", "ppp1"},
        {"abcdefghijklmno", "ppp1\n", "ppp1"},  // a long name is fully replaced
        {"", "abcdefghi\n", "abcdefghi"},       // 9 characters
        {"", "abcdefghijklmno\n", "abcdefghijklmno"},  // 15, the longest interface name
        {"", "abcdefghijklmno\r\n", "abcdefghijklmno"},
        {"ppp0", "abcdefghijklmnop\n", ""},  // 16 cannot be an interface name
        {"ppp0", x127, ""},
        {"ppp0", x300, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("slot \"" + std::string(c.slot_before) + "\", line \"" + c.line.substr(0, 40) + "\"");
        char slot[link_name_size];
        std::memset(slot, '#', sizeof slot);
        std::strcpy(slot, c.slot_before);
        apply_probe_line(slot, c.line.c_str());
        EXPECT_STREQ(slot, c.slot_after);
    }
}

// ---------------------------------------------------------------------------
// Running the status tool (here a shell script standing in for it) and
// filtering its output. Every row also checks that the call leaves no child
// (not even a zombie) and no descriptor behind.

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string first_line_of(const char* buffer) {
    const char* lf = std::strchr(buffer, '\n');
    return lf != nullptr ? std::string(buffer, lf) : std::string(buffer);
}

class ProbeCommandTest : public ::testing::Test {
protected:
    // Runs command as the status tool and returns its answer.
    std::string run(const std::string& command, unsigned time_limit_seconds) {
        const int descriptors_before = quorlink::unit_test::count_open_descriptors();
        char line[probe_line_size];
        std::memset(line, '#', sizeof line);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(read_script_answer(command, line, time_limit_seconds));
        elapsed = seconds_since(start);
        EXPECT_NE(std::memchr(line, '\0', sizeof line), nullptr) << "line not terminated";
        line[sizeof line - 1] = '\0';

        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of the probe is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "a descriptor is left open";
        return first_line_of(line);
    }

    double elapsed = 0;
};

struct CommandCase {
    const char* name;
    const char* command;
    unsigned time_limit_seconds;
    std::string expected_first_line;
    double returns_within_seconds;  // generous: only shows what was not waited for
};

const CommandCase command_cases[] = {
    {"two_lines", "printf ' Interface : ppp0\\n Interface : ppp1\\n'", 10, "ppp0", 8},
    {"no_line_end", "printf 'Interface : ppp0'", 10, "ppp0", 8},
    {"crlf", "printf 'Interface : ppp0\\r\\n'", 10, "ppp0", 8},
    {"no_output", "true", 10, "", 8},
    {"no_interface_line", "echo 'State : up'", 10, "", 8},
    {"stderr_is_not_read", "echo 'Interface : oops' >&2; echo 'Interface : ppp0'", 10, "ppp0", 8},
    {"exit_status_ignored", "echo 'Interface : ppp0'; exit 3", 10, "ppp0", 8},
    {"line_in_pieces", "printf Inter; sleep 0.2; printf 'face : pp'; sleep 0.2; printf 'p0\\nnext\\n'", 10, "ppp0",
     8},
    {"long_field_cut", "printf 'Interface : '; head -c 10000 /dev/zero | tr '\\0' x", 10,
     std::string(probe_line_size - 1, 'x'), 8},
    // Read to the end, as awk read it: the tool is never cut off by a closed
    // pipe. One that never ends is ended at the time limit; an Interface
    // line it had finished counts, one it had not does not.
    {"answer_then_keeps_writing", "echo 'Interface : ppp0'; yes x", 1, "ppp0", 15},
    // The tool ends at once; a child it left in its group answers later.
    {"answer_after_the_tool_has_ended", "(sleep 0.4; echo 'Interface : ppp0') &", 10, "ppp0", 8},
    {"answer_after_the_tool_and_a_silent_child_have_ended",
     "(sleep 0.2; exec >&-; sleep 0.3) & (sleep 0.4; echo 'Interface : ppp0') &", 10, "ppp0", 8},
    {"endless_interface_line", "printf 'Interface : '; yes x | tr -d '\\n'", 1, "", 15},
    // Hung tools are ended at the time limit: the full 30 s is never waited.
    {"silent_until_time_limit", "sleep 30", 1, "", 15},
    {"line_then_hangs", "echo 'Interface : ppp0'; sleep 30", 1, "ppp0", 15},
    {"half_a_line_then_hangs", "printf 'Interface : ppp'; sleep 30", 1, "", 15},
    {"ignores_polite_signals", "trap '' TERM INT HUP PIPE; sleep 30", 1, "", 15},
};

class ProbeCommandCase : public ProbeCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ProbeCommandCase, ReadsFirstLine) {
    const CommandCase& c = GetParam();
    EXPECT_EQ(run(c.command, c.time_limit_seconds), c.expected_first_line);
    EXPECT_LT(elapsed, c.returns_within_seconds);
}

// CTest names each row after what this prints.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Probe, ProbeCommandCase, ::testing::ValuesIn(command_cases));

// True once pid has ended: gone, or a zombie waiting for whoever inherited it
// (it is not ours to reap). Waits up to five seconds.
bool process_ended(pid_t pid) {
    for (int i = 0; i < 50; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!stat || !std::getline(stat, text)) return true;
        const std::string::size_type paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A command that leaves a process running in the background: the probe ends
// it too, whether it still holds the output pipe after the line or keeps the
// pipe open without ever writing.
TEST_F(ProbeCommandTest, BackgroundProcessHoldingOutputAfterLine) {
    const std::string line = run("sleep 30 & echo \"Interface : $!\"", 10);
    EXPECT_LT(elapsed, 8);
    const pid_t background = static_cast<pid_t>(std::stol(line));
    ASSERT_GT(background, 0);
    EXPECT_TRUE(process_ended(background)) << "background sleep " << background << " still runs";
    if (!process_ended(background)) kill(background, SIGKILL);
}

TEST_F(ProbeCommandTest, BackgroundProcessHoldingOutputSilently) {
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string pid_file = dir.file("pid");
    EXPECT_EQ(run("sleep 30 & echo $! >" + pid_file, 1), "");
    EXPECT_LT(elapsed, 15);
    std::ifstream in(pid_file);
    pid_t background = 0;
    ASSERT_TRUE(in >> background);
    EXPECT_TRUE(process_ended(background)) << "background sleep " << background << " still runs";
    if (!process_ended(background)) kill(background, SIGKILL);
}

// The watcher's cancel request abandons a probe: whether it is already there
// when the command starts or comes while the command hangs, the probe gives
// up at once (not at its time limit), reports no answer, and leaves nothing.
TEST_F(ProbeCommandTest, CancelRequestAbandonsHungCommand) {
    for (const bool cancel_before_start : {true, false}) {
        SCOPED_TRACE(cancel_before_start ? "cancel before start" : "cancel while hung");
        const int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(cancel_fd, 0);
        const std::uint64_t one = 1;
        if (cancel_before_start) {
            ASSERT_EQ(write(cancel_fd, &one, sizeof one), 8);
        }
        std::thread canceller([&] {
            if (cancel_before_start) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(write(cancel_fd, &one, sizeof one), 8);
        });
        const int descriptors_before = quorlink::unit_test::count_open_descriptors();
        char line[probe_line_size];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(read_script_answer("sleep 30", line, 10, cancel_fd));
        EXPECT_LT(seconds_since(start), 8) << "waited for the time limit";
        canceller.join();
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of the probe is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "a descriptor is left open";
        close(cancel_fd);
    }
}

// The run without pidfds (the no_pidfd preload library, see the CMake list)
// must really have none, or its rows below would prove nothing.
TEST(PidfdAvailability, AsThisRunExpects) {
    const int fd = quorlink::base::open_pidfd(getpid());
    if (getenv("QUORLINK_TEST_EXPECT_NO_PIDFDS") != nullptr) {
        EXPECT_LT(fd, 0) << "the preload library did not take pidfds away";
    } else {
        EXPECT_GE(fd, 0) << "this kernel has no pidfds: only the paths without them are tested";
    }
    if (fd >= 0) close(fd);
}

// A stop and a probe. The main thread's probes (any_stop_ends) give up on a
// stop latched at any moment: before the first wait (it lands while the shell
// is being spawned: the latch is set before the call), in the wait for the
// output, or in the wait for the shell's end after the line (which, without
// pidfds, is the 10 ms naps). They end the command at once, not at its time
// limit, and report no answer. The watcher's (stop_ignored) go on to their
// answer. This file runs again without pidfds.
TEST(ProbeStop, EndsMainThreadProbeAtOnceAndLeavesWatcherProbe) {
    using quorlink::base::StopRule;
    const struct {
        const char* what;
        const char* command;
        bool stop_before_call;  // otherwise sent 200 ms in, as a real SIGTERM
        StopRule rule;
        bool answered;
        const char* line;
    } cases[] = {
        {"spawn window, command silent", "sleep 30", true, StopRule::any_stop_ends, false, ""},
        {"spawn window, line then lingers", "echo 'Interface : ppp0'; sleep 30", true, StopRule::any_stop_ends, false,
         ""},
        {"in the output wait", "sleep 30", false, StopRule::any_stop_ends, false, ""},
        {"in the end wait, after the output", "echo 'Interface : ppp0'; exec sleep 30 >&-", false,
         StopRule::any_stop_ends, false, ""},
        {"watcher, stop already latched", "echo 'Interface : ppp0'", true, StopRule::stop_ignored, true, "ppp0"},
        {"watcher, stop in the end wait", "echo 'Interface : ppp0'; exec sleep 0.5 >&-", false,
         StopRule::stop_ignored, true, "ppp0"},
    };
    const pthread_t self = pthread_self();
    std::signal(SIGTERM, quorlink::base::on_stop_signal);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        quorlink::base::stop_latch.store(c.stop_before_call ? SIGTERM : 0);
        const int descriptors_before = quorlink::unit_test::count_open_descriptors();
        std::thread stopper([&] {
            if (c.stop_before_call) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // At this thread, which is the one waiting: a real stop signal
            // is what ends a wait.
            pthread_kill(self, SIGTERM);
        });
        char line[probe_line_size];
        const auto start = std::chrono::steady_clock::now();
        const bool answered = read_script_answer(c.command, line, 10, -1, c.rule);
        const double elapsed = seconds_since(start);
        stopper.join();
        EXPECT_EQ(answered, c.answered);
        if (c.answered) {
            EXPECT_EQ(first_line_of(line), c.line);
        }
        EXPECT_LT(elapsed, 8) << "waited for the time limit";
        EXPECT_EQ(quorlink::base::stop_latch.load(), SIGTERM);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of the probe is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "a descriptor is left open";
    }
    std::signal(SIGTERM, SIG_DFL);
    quorlink::base::stop_latch.store(0);
}

// Without the router's status tool the shell reports the missing command on
// its standard error, prints nothing, and both links have no name.
TEST(ProbeLinkNames, MissingStatusToolClearsBothSlots) {
    struct stat info;
    if (stat("/usr/bin/status", &info) == 0) GTEST_SKIP() << "/usr/bin/status exists on this machine";
    quorlink::links::LinkNames names;
    std::strcpy(names.name[0], "ppp0");
    std::strcpy(names.name[1], "usb0");
    quorlink::links::probe_link_names(names);
    EXPECT_STREQ(names.name[0], "");
    EXPECT_STREQ(names.name[1], "");
}

// A helper that the tool started in a session of its own (out of reach of
// the group kill) and that still holds the pipe: once the tool itself has
// ended and its output has been read, the answer is there, not at the time
// limit.
TEST_F(ProbeCommandTest, HelperOutsideTheGroupHoldingTheOutput) {
    const std::string line = run("setsid sleep 30 & echo \"Interface : $!\"", 10);
    EXPECT_LT(elapsed, 8) << "waited for the time limit";
    const pid_t helper = static_cast<pid_t>(std::stol(line));
    ASSERT_GT(helper, 0);
    kill(helper, SIGKILL);
}

// Started with SIGCHLD ignored (which the daemon keeps, for its children to
// inherit), the kernel reaps the tool the moment it ends: that is its end,
// with or without pidfds (this file runs again without them), not a tool
// that runs into the time limit.
TEST_F(ProbeCommandTest, ToolReapedByTheKernel) {
    std::signal(SIGCHLD, SIG_IGN);
    for (const char* command : {"echo 'Interface : ppp0'", "echo 'Interface : ppp0'; exec sleep 0.3 >&-"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run(command, 10), "ppp0");
        EXPECT_LT(elapsed, 8) << "waited for the time limit";
    }
    std::signal(SIGCHLD, SIG_DFL);
}

// The tool's output is read to its end: a tool that writes far more than a
// pipe holds after its answer is not cut off by a closed pipe.
TEST_F(ProbeCommandTest, ToolWritesToItsEnd) {
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string done = dir.file("done");
    EXPECT_EQ(run("echo 'Interface : ppp0'; head -c 1000000 /dev/zero && echo ok >" + done, 10), "ppp0");
    std::ifstream in(done);
    std::string text;
    EXPECT_TRUE(std::getline(in, text) && text == "ok") << "the tool did not write to its end";
}

// How the tool is started: directly, with exactly its words, and with the
// answers a shell's pipeline gave when it could not be run.
TEST(StatusToolSpawn, AnswersAsThePipelineDid) {
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const struct {
        const char* what;
        const char* content;  // nullptr: no file; "/": a directory
        mode_t mode;
        std::string answer;
    } cases[] = {
        {"a program with #! gets its words", "#!/bin/sh\necho \"Interface : $0,$1,$2,$3,$#\"\n", 0755, ""},
        {"a script without #! runs through /bin/sh", "echo \"Interface : [$1$2$3]\"\n", 0755, "[-vppp2]"},
        {"missing", nullptr, 0, ""},
        {"a directory", "/", 0755, ""},
        {"not executable", "#!/bin/sh\necho 'Interface : ppp0'\n", 0644, ""},
        {"empty executable file", "", 0755, ""},
    };
    // Under qemu-user (the cross stage sets QUORLINK_TEST_EMULATOR) vfork
    // runs as a plain fork, so the child's exec error never reaches the
    // parent's memory; the retry through /bin/sh is the child's own, but it
    // has not been shown there, so the row is left out.
    const bool emulated = std::getenv("QUORLINK_TEST_EMULATOR") != nullptr;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (emulated && c.answer == "[-vppp2]") {
            std::printf("not shown under %s: %s\n", std::getenv("QUORLINK_TEST_EMULATOR"), c.what);
            continue;
        }
        const std::string path = dir.file("status" + std::to_string(n++));
        if (c.content != nullptr && std::string(c.content) == "/") {
            ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
        } else if (c.content != nullptr) {
            std::ofstream(path) << c.content;
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        }
        const char* const words[] = {path.c_str(), "-v", "ppp", "2", nullptr};
        const int descriptors_before = quorlink::unit_test::count_open_descriptors();
        char answer[probe_line_size];
        std::memset(answer, '#', sizeof answer);
        EXPECT_TRUE(read_status_answer(path.c_str(), words, answer, 10));
        const std::string expected =
            std::string(c.what).rfind("a program", 0) == 0 ? path + ",-v,ppp,2,3" : c.answer;
        EXPECT_EQ(std::string(answer), expected);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child of the probe is left";
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(quorlink::unit_test::count_open_descriptors(), descriptors_before) << "a descriptor is left open";
        rmdir(path.c_str());  // the directory row's; TempDir removes files only
    }
}

// A script without "#!" gets every argument through /bin/sh, up to the most
// a child's command line may have; one with more is not run at all rather
// than run with words missing. The script answers with its argument count
// and its last argument.
TEST(StatusToolSpawn, ScriptWithoutHashBangGetsEveryArgument) {
    if (const char* emulator = std::getenv("QUORLINK_TEST_EMULATOR")) {
        std::printf("not shown under %s: the retry through /bin/sh\n", emulator);
        return;
    }
    quorlink::unit_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("status");
    std::ofstream(path) << "for last; do :; done\necho \"Interface : $#:$last\"\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    constexpr std::size_t most = quorlink::base::most_script_arguments;
    const struct {
        std::size_t entries;  // arguments[0] included
        std::string answer;
    } cases[] = {
        {1, "0:"},
        {10, "9:w9"},
        {36, "35:w35"},  // the worker's longest command line
        {most, std::to_string(most - 1) + ":w" + std::to_string(most - 1)},
        {most + 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        std::vector<std::string> texts;
        for (std::size_t i = 1; i < c.entries; ++i) texts.push_back("w" + std::to_string(i));
        std::vector<const char*> words{path.c_str()};
        for (const std::string& text : texts) words.push_back(text.c_str());
        words.push_back(nullptr);
        char answer[probe_line_size];
        EXPECT_TRUE(read_status_answer(path.c_str(), words.data(), answer, 10));
        EXPECT_EQ(std::string(answer), c.answer);
    }
}

// A stop signal that reaches a child after its start and before its exec
// is the child's: the child ends by it, and the daemon's latch (the child
// runs in the daemon's memory until its exec) stays as it was. A helper
// process of its own group starts short-lived children in that group while
// a thread of it sends SIGTERM to the whole group all the time, so that
// most children have it pending when they let the stop signals in; every
// thread of the helper blocks SIGTERM, so any handler that runs does so in
// a child. (The build that forks gives each child memory of its own, where
// this holds anyway.)
std::atomic<bool> spamming{true};

void* send_sigterm_to_group(void*) {
    while (spamming.load()) {
        kill(0, SIGTERM);
        usleep(20);
    }
    return nullptr;
}

TEST(ChildStart, StopSignalBeforeExecIsTheChilds) {
    const pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        setpgid(0, 0);
        std::signal(SIGTERM, quorlink::base::on_stop_signal);
        quorlink::base::stop_latch.store(0);
        quorlink::base::remember_child_signal_mask();
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        pthread_t spammer;
        if (pthread_create(&spammer, nullptr, send_sigterm_to_group, nullptr) != 0) _exit(3);
        const char* const words[] = {"/bin/true", nullptr};
        int signalled = 0;
        for (int i = 0; i < 300; ++i) {
            const quorlink::base::ChildStarted started =
                quorlink::sys::start_child({words[0], words, -1, false, SIGKILL, true, true});
            if (started.pid <= 0) _exit(4);
            if (started.pidfd >= 0) close(started.pidfd);
            int status = 0;
            while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) ++signalled;
        }
        spamming.store(false);
        pthread_join(spammer, nullptr);
        if (quorlink::base::stop_latch.load() != 0) _exit(1);
        _exit(signalled > 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status)) << "the helper was killed by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 1) << "a child's stop signal was latched in the parent's memory";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no child was reached by the signals: the test proved nothing";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
