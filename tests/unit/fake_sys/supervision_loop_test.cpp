// The supervision loop over the fake system calls: the worker's starts and
// ends, the stop signals and the watcher's life, on the fake clock. Each row
// compares the whole timed record of what the loop did ("<ms> <what>", see
// fake_world.h) with the table, and checks that no fake descriptor or child
// is left. The end-to-end suites prove the same behaviours once each with
// the real calls.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/stop_latch.h"
#include "fake_sys/fake_world.h"
#include "settings/daemon_settings.h"
#include "supervisor/supervisor.h"

namespace {

using quorlink::fake::WorkerScript;
using quorlink::settings::DaemonSettings;
using Events = std::vector<std::string>;

constexpr long never = -1;
// A signal time: latched before the loop begins.
constexpr long latched_before = -1;

// Two runs, each worker's end seen as it comes and the second ended by a
// stop: what the main thread does when it waits with no timer, whichever
// descriptor tells it of the end.
const Events worker_end_seen_at_once = {
    "0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "0 sleep without timeout",
    "3500 reap 100", "3500 log loadbalance terminated", "3500 sleep 3000", "6500 log starting quorLink",
    "6500 log Starting loadbalance", "6500 start 101", "6500 sleep without timeout", "8200 signal 15",
    "8200 log sending SIGTERM to loadbalance(101) due to signal 15", "8200 kill 101 15", "8200 sleep 1000",
    "8700 reap 101", "8700 log loadbalance terminated"};

struct LoopCase {
    const char* name;
    bool client;
    std::vector<WorkerScript> workers;
    std::vector<std::pair<long, int>> signals;  // (fake ms, signal)
    Events expected;
    bool links_never_come = false;  // client mode: both status commands print nothing
    bool pidfds = true;
    bool record_sleeps = false;  // the record also has every wait ("sleep <ms>", "sleep without timeout")
    // A SIGTERM that arrives just as the call that records this returns.
    const char* stop_after = nullptr;
    // Handed over by a starter that blocked the stop signals and had a
    // SIGTERM pending: the loop starts with install_stop_handlers.
    bool stop_pending_at_exec = false;
    long exit_ms = -1;  // when the loop must have returned; -1: not checked
    bool sigchld_ignored = false;  // the starter left SIGCHLD ignored
    long eventfd_fails_until_ms = 0;  // no eventfd can be made until then
};

// Slave mode unless client: client mode probes both links once per start
// (both answer at once) and runs a watcher beside each worker.
const LoopCase loop_cases[] = {
    {"restart_3s_after_the_end",
     false,
     {{false, 2500, 0}, {false, never, 0}},
     {{7000, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "2500 reap 100",
      "2500 log loadbalance terminated", "5500 log starting quorLink", "5500 log Starting loadbalance",
      "5500 start 101", "7000 signal 15", "7000 log sending SIGTERM to loadbalance(101) due to signal 15",
      "7000 kill 101 15", "7000 reap 101", "7000 log loadbalance terminated"}},
    // SIGTERM at once, then once a second while the worker lives; then the
    // daemon ends without another start.
    {"sigterm_each_second_until_the_worker_ends",
     false,
     {{false, never, 2500}},
     {{1200, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1200 signal 15",
      "1200 log sending SIGTERM to loadbalance(100) due to signal 15", "1200 kill 100 15",
      "2200 log sending SIGTERM to loadbalance(100) due to signal 15", "2200 kill 100 15",
      "3200 log sending SIGTERM to loadbalance(100) due to signal 15", "3200 kill 100 15", "3700 reap 100",
      "3700 log loadbalance terminated"}},
    // The first stop signal is named; each further one cuts the wait short
    // and has its SIGTERM at once, and the cadence goes on from there.
    {"first_stop_signal_wins_each_one_has_its_sigterm", false, {{false, never, 1500}}, {{300, 2}, {800, 15}, {1500, 3}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "300 signal 2",
      "300 log sending SIGTERM to loadbalance(100) due to signal 2", "300 kill 100 15", "800 signal 15",
      "800 log sending SIGTERM to loadbalance(100) due to signal 2", "800 kill 100 15", "1500 signal 3",
      "1500 log sending SIGTERM to loadbalance(100) due to signal 2", "1500 kill 100 15", "1800 reap 100",
      "1800 log loadbalance terminated"}},
    {"stop_during_the_restart_pause", false, {{false, 1000, 0}}, {{2000, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1000 reap 100",
      "1000 log loadbalance terminated", "2000 signal 15"}},
    // A failed start pauses 1 s, logging both lines again each time.
    {"failed_start_pauses_1s", false, {{true, 0, 0}, {true, 0, 0}, {false, never, 0}}, {{2500, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start failed", "1000 log starting quorLink",
      "1000 log Starting loadbalance", "1000 start failed", "2000 log starting quorLink",
      "2000 log Starting loadbalance", "2000 start 100", "2500 signal 15",
      "2500 log sending SIGTERM to loadbalance(100) due to signal 15", "2500 kill 100 15", "2500 reap 100",
      "2500 log loadbalance terminated"}},
    {"stop_during_the_failed_start_pause", false, {{true, 0, 0}}, {{400, 3}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start failed", "400 signal 3"}},
    // Latched while the settings were loaded: nothing is started.
    {"stop_before_the_first_start", false, {}, {{latched_before, 15}}, {}},
    // A stop that comes just before a pause ends it at once: right after
    // "loadbalance terminated" is sent, right after the failed start. (The
    // exploration tries it after every call up to the pause's own wait.)
    {"stop_just_before_the_restart_pause", false, {{false, 1000, 0}}, {},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1000 reap 100",
      "1000 log loadbalance terminated", "1000 signal 15"},
     false, true, false, "log loadbalance terminated", false, 1000},
    {"stop_just_before_the_failed_start_pause", false, {{true, 0, 0}}, {},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start failed", "0 signal 15"},
     false, true, false, "start failed", false, 0},
    // A SIGTERM the starter had received while it blocked the stop signals
    // is taken as a stop once the handlers are there: nothing is started.
    {"stop_pending_when_handed_over", false, {}, {}, {"0 signal 15"}, false, true, false, nullptr, true, 0},
    // Client mode: the watcher is created after the start, and asked to end
    // and joined after the worker's end, before "loadbalance terminated";
    // the worker is reaped only then, so its pid stays its own while the
    // watcher may still signal it.
    {"watcher_around_each_run",
     true,
     {{false, 1500, 0}, {false, never, 0}},
     {{5000, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 log Waiting for interfaces", "0 probe link1",
      "0 probe link2", "0 log Found ppp0", "0 log Found usb0", "0 start 100", "0 watcher created",
      "1500 watcher cancel", "1500 watcher joined", "1500 reap 100", "1500 log loadbalance terminated",
      "4500 log starting quorLink", "4500 log Starting loadbalance", "4500 log Waiting for interfaces",
      "4500 probe link1", "4500 probe link2", "4500 log Found ppp0", "4500 log Found usb0", "4500 start 101",
      "4500 watcher created", "5000 signal 15",
      "5000 log sending SIGTERM to loadbalance(101) due to signal 15", "5000 kill 101 15", "5000 watcher cancel",
      "5000 watcher joined", "5000 reap 101", "5000 log loadbalance terminated"}},
    // A stop during the startup wait: no worker is started, and the daemon
    // ends at the loop's next check.
    {"stop_during_the_startup_wait",
     true,
     {},
     {{1500, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 log Waiting for interfaces", "0 probe link1",
      "0 probe link2", "1000 probe link1", "1000 probe link2", "1500 signal 15"},
     true},
    // With pidfds the main thread waits for the worker with no timer: one
    // wait per run while the worker lives, ended by its end or by a stop;
    // the SIGTERM cadence and the restart pause keep their timers.
    {"pidfd_wait_without_timeout",
     false,
     {{false, 3500, 0}, {false, never, 500}},
     {{8200, 15}},
     worker_end_seen_at_once,
     false,
     true,
     true},
    // Without pidfds SIGCHLD tells of the end, just as soon, whether or not
    // the starter left it ignored.
    {"sigchld_wait_without_pidfds",
     false,
     {{false, 3500, 0}, {false, never, 500}},
     {{8200, 15}},
     worker_end_seen_at_once,
     false,
     false,
     true},
    {"sigchld_wait_without_pidfds_sigchld_ignored",
     false,
     {{false, 3500, 0}, {false, never, 500}},
     {{8200, 15}},
     worker_end_seen_at_once,
     false,
     false,
     true,
     nullptr,
     false,
     -1,
     true},
    // Without pidfds and without the descriptors SIGCHLD needs (none could
    // be made at the start), the end is found by looking once a second.
    {"one_second_poll_without_pidfds",
     false,
     {{false, 3500, 0}, {false, never, 500}},
     {{8200, 15}},
     {"0 no eventfd", "0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "0 sleep 1000", "1000 sleep 1000",
      "2000 sleep 1000", "3000 sleep 1000", "4000 reap 100", "4000 log loadbalance terminated", "4000 sleep 3000",
      "7000 log starting quorLink", "7000 log Starting loadbalance", "7000 start 101", "7000 sleep 1000",
      "8000 sleep 1000", "8200 signal 15", "8200 log sending SIGTERM to loadbalance(101) due to signal 15",
      "8200 kill 101 15", "8200 sleep 1000", "9200 reap 101", "9200 log loadbalance terminated"},
     false,
     false,
     true,
     nullptr,
     false,
     -1,
     false,
     1},
};

class SupervisionLoopCase : public ::testing::TestWithParam<LoopCase> {};

TEST_P(SupervisionLoopCase, TimedRecord) {
    const LoopCase& c = GetParam();
    auto& world = quorlink::fake::reset();
    world.workers.assign(c.workers.begin(), c.workers.end());
    world.pidfds = c.pidfds;
    world.record_sleeps = c.record_sleeps;
    world.sigchld_ignored = c.sigchld_ignored;
    world.eventfd_fails_until_ms = c.eventfd_fails_until_ms;
    for (const auto& [at, signal_number] : c.signals) {
        if (at == latched_before) {
            quorlink::base::on_stop_signal(signal_number);
        } else {
            world.signals.emplace_back(at, signal_number);
        }
    }
    for (int start = 0; start < 4; ++start) {
        world.link1_answers.push_back(c.links_never_come ? "" : "ppp0\n");
        world.link2_answers.push_back(c.links_never_come ? "" : "usb0\n");
    }
    DaemonSettings settings{};
    settings.mode = c.client ? 2 : 0;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    if (c.stop_after != nullptr) world.stop_after = c.stop_after;
    if (c.stop_pending_at_exec) {
        quorlink::fake::start_as_exec();
        quorlink::fake::send_signal(SIGTERM);
        quorlink::supervisor::install_stop_handlers();
    }
    EXPECT_EQ(quorlink::supervisor::supervise(settings), 0);
    EXPECT_EQ(world.events, c.expected);
    if (c.exit_ms >= 0) {
        EXPECT_EQ(quorlink::fake::now_ms(), c.exit_ms) << "the loop ended late";
    }
    EXPECT_EQ(quorlink::fake::open_descriptors(), 0) << "a descriptor is left open";
    EXPECT_EQ(quorlink::fake::unreaped_children(), 0) << "a child is left unreaped";
}

// CTest names each row after what this prints.
void PrintTo(const LoopCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Loop, SupervisionLoopCase, ::testing::ValuesIn(loop_cases));

// The waits before a start, and the watcher's retry: the exact lines and
// their order, which the exploration checks only by kind. Slave mode unless
// client; the loop runs over the fixed settings unless the settings' opens
// fail, when it loads them first, as the daemon does (no file: slave mode).
struct WaitCase {
    const char* name;
    bool client;
    std::vector<WorkerScript> leftovers;  // workers a dead daemon left, pids 7000 on
    long other_daemon_ends_ms;            // another daemon's claim until then (-1: for ever)
    int settings_open_fails;
    long thread_fails_until_ms;
    long eventfd_fails_until_ms;
    std::vector<WorkerScript> workers;
    std::vector<std::pair<long, int>> signals;
    Events expected;
    long exit_ms;
    bool pidfds = true;
    bool record_sleeps = false;
    std::vector<WorkerScript> strangers = {};
    quorlink::fake::NoteFault note_fault = quorlink::fake::NoteFault::none;
};

const WaitCase wait_cases[] = {
    // A process that merely runs the worker's command line (a user's, or
    // one started by hand) is no daemon's noted worker: never signalled,
    // and the start comes at once.
    {"a_process_no_daemon_noted_is_left_alone",
     false,
     {},
     0,
     0,
     0,
     0,
     {{false, never, 0}},
     {{1000, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1000 signal 15",
      "1000 log sending SIGTERM to loadbalance(100) due to signal 15", "1000 kill 100 15", "1000 reap 100",
      "1000 log loadbalance terminated"},
     1000,
     true,
     false,
     {{false, never, -1}}},
    // A file there that is not root's own: said once, and the daemon goes
    // on as it would alone.
    {"a_note_file_not_roots_is_refused",
     false,
     {{false, never, -1}},
     0,
     0,
     0,
     0,
     {{false, never, 0}},
     {{1000, 15}},
     {"0 log cannot claim the worker with /var/run/quorLinkd.worker (not owned by root): going on alone",
      "0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1000 signal 15",
      "1000 log sending SIGTERM to loadbalance(100) due to signal 15", "1000 kill 100 15", "1000 reap 100",
      "1000 log loadbalance terminated"},
     1000,
     true,
     false,
     {},
     quorlink::fake::NoteFault::refused},
    // /proc of another pid namespace: its numbers name nothing here, so the
    // note's pid gets no signal.
    {"a_proc_of_another_pid_namespace_names_nothing",
     false,
     {{false, never, -1}},
     0,
     0,
     0,
     0,
     {{false, never, 0}},
     {{1000, 15}},
     {"0 log cannot name processes by /proc (it is another pid namespace's): workers of an ended quorLinkd are "
      "not looked for",
      "0 log starting quorLink", "0 log Starting loadbalance", "0 start 100", "1000 signal 15",
      "1000 log sending SIGTERM to loadbalance(100) due to signal 15", "1000 kill 100 15", "1000 reap 100",
      "1000 log loadbalance terminated"},
     1000,
     true,
     false,
     {},
     quorlink::fake::NoteFault::foreign_proc},
    // SIGTERM at once and each second, the first after its line, until the
    // leftover has ended; the start at its end (its pidfd wakes the loop).
    {"leftover_ended_before_the_first_start",
     false,
     {{false, never, 2500}},
     0,
     0,
     0,
     0,
     {{false, never, 0}},
     {{4000, 15}},
     {"0 log sending SIGTERM to loadbalance(7000) left by an ended quorLinkd", "0 pidfd signal 7000 15",
      "1000 pidfd signal 7000 15",
      "2000 pidfd signal 7000 15",
      "2500 log starting quorLink", "2500 log Starting loadbalance", "2500 start 100", "4000 signal 15",
      "4000 log sending SIGTERM to loadbalance(100) due to signal 15", "4000 kill 100 15", "4000 reap 100",
      "4000 log loadbalance terminated"},
     4000},
    // Without pidfds the leftover is signalled by pid, and its end is found
    // at the next look a second later; it lets go only at its third SIGTERM.
    {"leftover_needing_three_sigterms_no_pidfds",
     false,
     {{false, never, 300, 3}},
     0,
     0,
     0,
     0,
     {{false, never, 0}},
     {{4000, 15}},
     {"0 log sending SIGTERM to loadbalance(7000) left by an ended quorLinkd", "0 kill 7000 15",
      "1000 kill 7000 15",
      "2000 kill 7000 15",
      "3000 log starting quorLink", "3000 log Starting loadbalance", "3000 start 100", "4000 signal 15",
      "4000 log sending SIGTERM to loadbalance(100) due to signal 15", "4000 kill 100 15", "4000 reap 100",
      "4000 log loadbalance terminated"},
     4000,
     false},
    // A stop while a leftover that ignores SIGTERM is waited for: the exit
    // at once, and no further signal to it.
    {"stop_while_a_leftover_is_ended",
     false,
     {{false, never, -1}},
     0,
     0,
     0,
     0,
     {},
     {{1500, 15}},
     {"0 log sending SIGTERM to loadbalance(7000) left by an ended quorLinkd", "0 pidfd signal 7000 15",
      "1000 pidfd signal 7000 15",
      "1500 signal 15"},
     1500},
    // Another daemon: its line once, one look a second, the take-over at
    // the first look after its end.
    {"another_daemon_then_the_take_over",
     false,
     {},
     2500,
     0,
     0,
     0,
     {{false, never, 0}},
     {{4000, 15}},
     {"0 log another quorLinkd (4242) runs here: waiting for it to end", "0 sleep 1000", "1000 sleep 1000",
      "2000 sleep 1000", "3000 log the other quorLinkd has ended: taking over", "3000 log starting quorLink",
      "3000 log Starting loadbalance", "3000 start 100", "3000 sleep without timeout", "4000 signal 15",
      "4000 log sending SIGTERM to loadbalance(100) due to signal 15", "4000 kill 100 15", "4000 reap 100",
      "4000 log loadbalance terminated"},
     4000,
     true,
     true},
    // In client mode too, nothing is probed while the other one lives.
    {"stop_while_another_daemon_runs",
     true,
     {},
     -1,
     0,
     0,
     0,
     {},
     {{1500, 2}},
     {"0 log another quorLinkd (4242) runs here: waiting for it to end", "1500 signal 2"},
     1500},
    // The settings' open fails twice for want of descriptors: one line, a
    // try each second, then the start over what was read.
    {"settings_tried_again_each_second",
     false,
     {},
     0,
     2,
     0,
     0,
     {{false, never, 0}},
     {{2500, 15}},
     {"0 no descriptor for /opt/quorLink/etc/settings",
      "0 log cannot read the settings for now (out of descriptors): trying again each second",
      "1000 no descriptor for /opt/quorLink/etc/settings", "2000 log starting quorLink",
      "2000 log Starting loadbalance", "2000 start 100", "2500 signal 15",
      "2500 log sending SIGTERM to loadbalance(100) due to signal 15", "2500 kill 100 15", "2500 reap 100",
      "2500 log loadbalance terminated"},
     2500},
    {"stop_while_the_settings_are_tried_again",
     false,
     {},
     0,
     5,
     0,
     0,
     {},
     {{1500, 3}},
     {"0 no descriptor for /opt/quorLink/etc/settings",
      "0 log cannot read the settings for now (out of descriptors): trying again each second",
      "1000 no descriptor for /opt/quorLink/etc/settings", "1500 signal 3"},
     1500},
    // No thread, then no eventfd, for the watcher: tried again each second
    // while the worker runs, then made.
    {"watcher_made_once_a_thread_can_be",
     true,
     {},
     0,
     0,
     2500,
     0,
     {{false, never, 0}},
     {{4000, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 log Waiting for interfaces", "0 probe link1",
      "0 probe link2", "0 log Found ppp0", "0 log Found usb0", "0 start 100", "0 watcher not created",
      "1000 watcher not created", "2000 watcher not created", "3000 watcher created", "4000 signal 15",
      "4000 log sending SIGTERM to loadbalance(100) due to signal 15", "4000 kill 100 15", "4000 watcher cancel",
      "4000 watcher joined", "4000 reap 100", "4000 log loadbalance terminated"},
     4000},
    {"watcher_made_once_an_eventfd_can_be",
     true,
     {},
     0,
     0,
     0,
     1500,
     {{false, never, 0}},
     {{2500, 15}},
     {"0 log starting quorLink", "0 log Starting loadbalance", "0 log Waiting for interfaces", "0 probe link1",
      "0 probe link2", "0 log Found ppp0", "0 log Found usb0", "0 start 100", "0 no eventfd", "1000 no eventfd",
      "2000 watcher created", "2500 signal 15", "2500 log sending SIGTERM to loadbalance(100) due to signal 15",
      "2500 kill 100 15", "2500 watcher cancel", "2500 watcher joined", "2500 reap 100",
      "2500 log loadbalance terminated"},
     2500},
};

class SupervisionWaitCase : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SupervisionWaitCase, TimedRecord) {
    const WaitCase& c = GetParam();
    auto& world = quorlink::fake::reset();
    world.workers.assign(c.workers.begin(), c.workers.end());
    world.leftovers = c.leftovers;
    world.strangers = c.strangers;
    world.note_fault = c.note_fault;
    world.other_daemon_ends_ms = c.other_daemon_ends_ms;
    world.settings_open_fails = c.settings_open_fails;
    world.thread_fails_until_ms = c.thread_fails_until_ms;
    world.eventfd_fails_until_ms = c.eventfd_fails_until_ms;
    world.pidfds = c.pidfds;
    world.record_sleeps = c.record_sleeps;
    world.signals = c.signals;
    for (int start = 0; start < 4; ++start) {
        world.link1_answers.push_back("ppp0\n");
        world.link2_answers.push_back("usb0\n");
    }
    DaemonSettings settings{};
    settings.mode = c.client ? 2 : 0;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    if (c.settings_open_fails == 0) {
        EXPECT_EQ(quorlink::supervisor::supervise(settings), 0);
    } else if (quorlink::supervisor::load_settings_once_possible(settings)) {
        EXPECT_EQ(quorlink::supervisor::supervise(settings), 0);
        for (char* text : {settings.server_ip, settings.username, settings.password}) std::free(text);
    }
    EXPECT_EQ(world.events, c.expected);
    EXPECT_EQ(quorlink::fake::now_ms(), c.exit_ms) << "the loop ended late";
    EXPECT_EQ(quorlink::fake::open_descriptors(), 0) << "a descriptor is left open";
    EXPECT_EQ(quorlink::fake::unreaped_children(), 0) << "a child is left unreaped";
}

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Waits, SupervisionWaitCase, ::testing::ValuesIn(wait_cases));

// A leftover that never lets go: its SIGTERM each second for as long as it
// lives, but one line a minute, with the count so far, into a router's small
// log ring.
TEST(LeftoverLog, OneLineAMinuteWhileTheSigtermsGoOn) {
    auto& world = quorlink::fake::reset();
    world.leftovers = {{false, never, -1}};
    world.signals = {{130500, SIGTERM}};
    DaemonSettings settings{};
    EXPECT_EQ(quorlink::supervisor::supervise(settings), 0);
    std::vector<std::string> lines;
    int signals = 0;
    for (const std::string& e : world.events) {
        if (e.find(" log ") != std::string::npos) lines.push_back(e);
        signals += e.find(" pidfd signal 7000 15") != std::string::npos;
    }
    const Events expected = {
        "0 log sending SIGTERM to loadbalance(7000) left by an ended quorLinkd",
        "60000 log still sending SIGTERM to loadbalance(7000) left by an ended quorLinkd: 61 so far",
        "120000 log still sending SIGTERM to loadbalance(7000) left by an ended quorLinkd: 121 so far",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(signals, 131);
    EXPECT_EQ(quorlink::fake::now_ms(), 130500);
    EXPECT_EQ(quorlink::fake::open_descriptors(), 0);
}

// What the note holds as the daemon goes: the dead daemon's worker until it
// has ended, then this daemon's own while it runs, and no one at the end.
TEST(WorkerNoteFile, NamesExactlyTheWorkerThatRuns) {
    auto& world = quorlink::fake::reset();
    world.leftovers = {{false, never, 1500}};
    world.workers = {{false, never, 0}};
    world.signals = {{2500, SIGTERM}};
    world.record_notes = true;
    DaemonSettings settings{};
    quorlink::supervisor::WorkerNote note{};
    const std::string before = quorlink::fake::note_text();
    ASSERT_TRUE(quorlink::supervisor::parse_note(before.data(), before.size(), note));
    EXPECT_EQ(note.worker.pid, 7000);
    EXPECT_EQ(quorlink::supervisor::supervise(settings), 0);
    const std::string after = quorlink::fake::note_text();
    ASSERT_TRUE(quorlink::supervisor::parse_note(after.data(), after.size(), note));
    EXPECT_EQ(note.worker.pid, 0);
    EXPECT_EQ(note.daemon.pid, 0);
    std::vector<std::string> notes;
    for (const std::string& e : world.events)
        if (e.find(" note ") != std::string::npos) notes.push_back(e);
    // This daemon is pid 50 to the fake /proc.
    const Events expected = {"0 note 50 7000", "1500 note 50 0", "1500 note 50 100", "2500 note 50 0",
                             "2500 note 0 0"};
    EXPECT_EQ(notes, expected);
}

}  // namespace
