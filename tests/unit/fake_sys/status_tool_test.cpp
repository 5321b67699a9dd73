// One status tool asked over the fake system calls, where the fake can do
// what a real tool or kernel does only now and then: keep the output full
// without end, reap the tool the moment it ends (the daemon started with
// SIGCHLD ignored), or have no process group for it yet (the build that
// forks, an emulator). Fake time is exact: the moment the probe ends is
// checked to a few milliseconds, and nothing here takes real time.

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sys.h"
#include "base/waiting.h"
#include "fake_sys/fake_world.h"
#include "links/link_probe.h"

namespace {

using quorlink::base::StopRule;
using quorlink::links::link1_status_arguments;
using quorlink::links::probe_line_size;
using quorlink::links::read_status_answer;
using quorlink::links::status_tool_path;

// How long the probes below may run.
constexpr unsigned time_limit_seconds = 1;
// The probe ends within this many fake ms of what ends it: a few reads.
constexpr long slack_ms = 10;

struct Ask {
    long cancel_at_ms = -1;  // the cancel request is written then; -1: never
    long stop_at_ms = -1;    // a SIGTERM arrives then; -1: never
    bool watcher = false;    // asked as the watcher asks: stops ignored, the stop signals blocked
};

struct Asked {
    bool answered;
    std::string answer;
    long ended_ms;
    std::vector<std::string> faults;  // events that only a fault brings
};

// Asks the status tool about link 1 in the world the caller has set up, and
// checks that nothing is left of it.
Asked ask(const Ask& how) {
    auto& world = quorlink::fake::world();
    world.cancel_at_ms = how.cancel_at_ms;
    if (how.stop_at_ms >= 0) world.signals = {{how.stop_at_ms, SIGTERM}};
    if (how.watcher) quorlink::fake::block_stop_signals();
    const int cancel_fd = how.cancel_at_ms >= 0 ? quorlink::sys::eventfd(0, 0) : -1;
    char answer[probe_line_size];
    const bool answered = read_status_answer(status_tool_path, link1_status_arguments, answer, time_limit_seconds,
                                             cancel_fd, how.watcher ? StopRule::stop_ignored : StopRule::any_stop_ends);
    const long ended_ms = quorlink::fake::now_ms();
    if (cancel_fd >= 0) quorlink::sys::close(cancel_fd);
    EXPECT_EQ(quorlink::fake::open_descriptors(), 0) << "a descriptor is left open";
    EXPECT_EQ(quorlink::fake::unreaped_children(), 0) << "the tool is left unreaped";
    std::vector<std::string> faults;
    for (const std::string& e : world.events) {
        for (const char* fault : {"kill of the reaped", "waits for ever", "beyond the script", "close of an unknown"})
            if (e.find(fault) != std::string::npos) faults.push_back(e);
    }
    return {answered, answer, ended_ms, faults};
}

std::string describe(const std::vector<std::string>& events) {
    std::string text;
    for (const std::string& e : events) text += "\n  " + e;
    return text;
}

// A tool that keeps its output full (five seconds of it, far past the time
// limit) holds nothing up: the reading looks at the time limit, the cancel
// request and a stop between every few reads, and ends as soon as one of
// them is due.
TEST(FloodedProbe, EndsAtItsTimeLimitCancelOrStop) {
    const struct {
        const char* what;
        std::string printed;  // before the flood
        Ask how;
        bool answered;
        std::string answer;
        long ends_at_ms;
    } cases[] = {
        {"the time limit", "", {}, true, "", 1000},
        {"the time limit, an answer before the flood", "ppp0", {}, true, "ppp0", 1000},
        {"the cancel request", "", {300, -1, false}, false, "", 300},
        {"a stop", "", {-1, 300, false}, false, "", 300},
        {"the watcher's cancel request", "", {300, -1, true}, false, "", 300},
        {"the watcher's probe goes on through a stop", "ppp0", {-1, 300, true}, true, "ppp0", 1000},
    };
    for (const bool pidfds : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pidfds ? "" : ", no pidfds"));
            auto& world = quorlink::fake::reset();
            world.pidfds = pidfds;
            world.command_floods_ms = 5000;
            world.link1_answers = {c.printed};
            const Asked asked = ask(c.how);
            EXPECT_EQ(asked.answered, c.answered);
            EXPECT_EQ(asked.answer, c.answer);
            EXPECT_GE(asked.ended_ms, c.ends_at_ms) << describe(world.events);
            EXPECT_LE(asked.ended_ms, c.ends_at_ms + slack_ms) << "held by the output" << describe(world.events);
            EXPECT_EQ(asked.faults, std::vector<std::string>{});
        }
    }
}

// The tool is ended with its group; should no group be found while the tool
// is unreaped, the tool alone is killed by its pid. That pid is the tool's
// only until it is reaped, and with SIGCHLD ignored the kernel reaps it the
// moment it ends: a probe given up just as the tool ends must then send
// nothing by pid.
TEST(ToolRelease, KillsByPidOnlyWhatIsUnreaped) {
    const struct {
        const char* what;
        bool sigchld_ignored;
        bool groups;
        long runs_ms;
        Ask how;
        bool answered;
        long ends_at_ms;
    } cases[] = {
        {"cancel request as the tool ends, SIGCHLD ignored", true, true, 50, {50, -1, false}, false, 50},
        {"stop as the tool ends, SIGCHLD ignored", true, true, 50, {-1, 50, false}, false, 50},
        {"watcher's cancel request as the tool ends, SIGCHLD ignored", true, true, 50, {50, -1, true}, false, 50},
        {"no group, cancel request as the tool ends, SIGCHLD ignored", true, false, 50, {50, -1, false}, false, 50},
        // The kill by pid is still made where it is needed.
        {"no group: the hung tool is killed by pid at the time limit", false, false, 100000, {}, true, 1000},
        {"no group, SIGCHLD ignored: the same", true, false, 100000, {}, true, 1000},
        {"no group: the cancel request ends the running tool", false, false, 100000, {300, -1, false}, false, 300},
    };
    for (const bool pidfds : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pidfds ? "" : ", no pidfds"));
            auto& world = quorlink::fake::reset();
            world.pidfds = pidfds;
            world.sigchld_ignored = c.sigchld_ignored;
            world.command_groups = c.groups;
            world.command_runs_ms = c.runs_ms;
            world.link1_answers = {""};
            const Asked asked = ask(c.how);
            EXPECT_EQ(asked.answered, c.answered);
            EXPECT_GE(asked.ended_ms, c.ends_at_ms) << describe(world.events);
            EXPECT_LE(asked.ended_ms, c.ends_at_ms + slack_ms) << "the tool was not ended" << describe(world.events);
            EXPECT_EQ(asked.faults, std::vector<std::string>{});
        }
    }
}

}  // namespace
