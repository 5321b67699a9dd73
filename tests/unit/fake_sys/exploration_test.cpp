// Every step tried: each scenario of the loop runs once over the fake system
// calls to count its seam calls N; then, for every k from 0 to N, it runs
// again with one event delivered right after call k (a stop signal, a second
// stop signal, the worker's end, a status command's end or hang, a failing
// call), and the whole run is checked against the loop's invariants. The
// fake delivers signals as the kernel does (held while blocked, taken at once
// when a mask or a wait's mask lets them in), so a window between two calls
// in which a stop or an end is handled wrongly shows as a broken invariant
// at some k. Fake time is exact: a pause is checked to the millisecond.
//
// The watcher's body is not run by the fake beside the main thread (the fake
// is one thread): the loop's scenarios check that it is created with the
// stop signals blocked, asked to end and joined, and the watcher's own
// scenarios run its body alone, as the thread would run it, with the same
// events.
//
// Each sweep prints one line: scenario, event, N, runs, runs the event
// changed, runs that broke an invariant, and its time.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/daemon_log.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "fake_sys/fake_world.h"
#include "links/link_watcher.h"
#include "settings/daemon_settings.h"
#include "supervisor/supervisor.h"

namespace {

using quorlink::fake::Event;
using quorlink::fake::Injection;
using quorlink::fake::WorkerLife;
using quorlink::fake::WorkerScript;
using quorlink::settings::DaemonSettings;
using Names = std::pair<std::string, std::string>;
using Problems = std::vector<std::string>;

constexpr long never = -1;

struct Scenario {
    const char* name;
    bool client;
    bool pidfds;
    std::vector<WorkerScript> workers;  // more that run until stopped follow
    std::vector<Names> passes;          // what each probe pass finds; the last one repeats
    long stop_at_ms;                    // the run's own stop (SIGTERM), which ends every run
};

const Scenario loop_scenarios[] = {
    {"slave start and run", false, true, {{false, never, 2500}}, {}, 3000},
    {"slave start and run, no pidfds", false, false, {{false, never, 2500}}, {}, 3000},
    // Link 2 comes on the third pass: two settling pauses of 5 s.
    {"client start, link wait and settling pauses", true, true, {{false, never, 1500}},
     {{"ppp0", ""}, {"ppp0", ""}, {"ppp0", "usb0"}}, 11500},
    // Both links down on the first pass: a one-second pause of the wait.
    {"client start, one-second link wait", true, true, {{false, never, 500}}, {{"", ""}, {"ppp0", "usb0"}},
     2000},
    {"running worker with its watcher", true, true, {{false, 1500, 500}, {false, never, 500}}, {{"ppp0", "usb0"}},
     6000},
    {"running worker with its watcher, no pidfds", true, false, {{false, 1500, 500}, {false, never, 500}},
     {{"ppp0", "usb0"}}, 7000},
    {"restart pause", false, true, {{false, 1000, 0}, {false, never, 2500}}, {}, 5000},
    {"failed-start pause", false, true, {{true, 0, 0}, {false, never, 0}}, {}, 2000},
};

const std::pair<Event, const char*> sweeps[] = {
    {Event::stop, "stop signal"},
    {Event::second_stop, "second stop signal 400 ms later"},
    {Event::worker_end, "worker's end"},
    {Event::command_end, "status command's end"},
    {Event::command_hang, "status command's hang"},
    {Event::call_fails, "failing call"},
};

struct Record {
    long ms;
    std::string what;
};

std::vector<Record> parse(const std::vector<std::string>& events) {
    std::vector<Record> records;
    for (const std::string& e : events) {
        const std::size_t space = e.find(' ');
        records.push_back({std::stol(e.substr(0, space)), e.substr(space + 1)});
    }
    return records;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// What the fake records only when something went wrong.
const char* const bad_records[] = {
    "killed by signal", "beyond the script", "ran past the script", "close of an unknown",
    " let in",          "start after the stop", "pass after the stop", "start while worker", "kill of the reaped",
    "waits for ever",   "read blocks",          "spawn of ",
};

void check_bad_records(const std::vector<Record>& records, Problems& problems) {
    for (const Record& r : records) {
        for (const char* bad : bad_records) {
            if (r.what.find(bad) != std::string::npos) problems.push_back(std::to_string(r.ms) + " " + r.what);
        }
    }
}

int count(const std::vector<Record>& records, const std::string& what) {
    int n = 0;
    for (const Record& r : records) n += r.what == what;
    return n;
}

// The log lines, with the starts, in the order of the loop: per pass
// "starting quorLink", "Starting loadbalance", in client mode "Waiting for
// interfaces" and "Found" lines, then the worker's start (or a failed one,
// or nothing after a stop), the SIGTERM lines of that worker each followed
// by its SIGTERM, and "loadbalance terminated".
void check_log_order(const std::vector<Record>& records, bool client, int first_signal, Problems& problems) {
    enum { idle, starting, launching, waiting, running } state = idle;
    std::string worker;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& w = records[i].what;
        const bool log = starts_with(w, "log ");
        const bool start = starts_with(w, "start ") && w != "start failed";
        if (!log && !start && w != "start failed") continue;
        const std::string text = log ? w.substr(4) : w;
        bool ok = false;
        if (state == idle) {
            ok = text == "starting quorLink";
            state = starting;
        } else if (state == starting) {
            ok = text == "Starting loadbalance";
            state = launching;
        } else if (state == launching || state == waiting) {
            if (client && state == launching && text == "Waiting for interfaces") {
                ok = true;
                state = waiting;
            } else if (state == waiting && starts_with(text, "Found ")) {
                ok = true;
            } else if (start && (!client || state == waiting)) {
                ok = true;
                worker = text.substr(6);
                state = running;
            } else if (text == "start failed") {
                ok = true;
                state = idle;
            } else if (text == "starting quorLink") {
                // A start given up without a child (a stop in the wait is
                // the only way, and it ends the loop): not a new pass.
                ok = false;
            }
        } else if (state == running) {
            const std::string line =
                "sending SIGTERM to loadbalance(" + worker + ") due to signal " + std::to_string(first_signal);
            if (text == line) {
                ok = i + 1 < records.size() && records[i + 1].what == "kill " + worker + " 15";
            } else if (text == "loadbalance terminated") {
                ok = true;
                state = idle;
            }
        }
        if (!ok) problems.push_back("log out of order: " + std::to_string(records[i].ms) + " " + w);
    }
}

struct RunResult {
    int status;
    long exit_ms;
    std::vector<Record> records;
    std::vector<WorkerLife> lives;
    int open_descriptors;
    int unreaped;
};

std::string answer(const std::string& name) { return name.empty() ? "" : name + "\n"; }

// The log socket, which the process keeps, opened ahead of every counted
// run, so that the runs' calls are numbered alike whichever runs first.
void open_log_once() {
    static const bool opened = [] {
        quorlink::fake::reset();
        quorlink::base::log_notice("exploration");
        return true;
    }();
    (void)opened;
}

RunResult run_loop(const Scenario& sc, const Injection& injection) {
    open_log_once();
    auto& world = quorlink::fake::reset();
    world.workers.assign(sc.workers.begin(), sc.workers.end());
    for (int extra = 0; extra < 4; ++extra) world.workers.push_back({false, never, 500});
    for (std::size_t pass = 0; pass < 12; ++pass) {
        const Names& n = sc.passes.empty() ? Names{"ppp0", "usb0"} : sc.passes[std::min(pass, sc.passes.size() - 1)];
        world.link1_answers.push_back(answer(n.first));
        world.link2_answers.push_back(answer(n.second));
    }
    world.pidfds = sc.pidfds;
    world.command_runs_ms = 20;
    world.signals = {{sc.stop_at_ms, SIGTERM}};
    world.injection = injection;
    // As the daemon begins: handed over with the stop signals blocked, then
    // its handlers installed and the signals let in.
    quorlink::fake::start_as_exec();
    if (injection.after_call == 0) quorlink::fake::deliver(injection.event);
    quorlink::supervisor::install_stop_handlers();
    DaemonSettings settings{};
    settings.mode = sc.client ? 2 : 0;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    RunResult result;
    result.status = quorlink::supervisor::supervise(settings);
    result.exit_ms = quorlink::fake::now_ms();
    result.records = parse(world.events);
    result.lives = quorlink::fake::worker_lives();
    result.open_descriptors = quorlink::fake::open_descriptors();
    result.unreaped = quorlink::fake::unreaped_children();
    return result;
}

Problems check_loop(const Scenario& sc, const RunResult& r) {
    Problems problems;
    check_bad_records(r.records, problems);
    if (r.status != 0) problems.push_back("returned " + std::to_string(r.status));

    long stop_ms = -1;
    int first_signal = 0;
    for (const Record& rec : r.records) {
        if (starts_with(rec.what, "signal ")) {
            stop_ms = rec.ms;
            first_signal = std::stoi(rec.what.substr(7));
            break;
        }
    }
    if (stop_ms < 0) problems.push_back("no stop was taken");

    // Without a pidfd (none at all, or its open failed) the end is found by
    // looking once a second.
    bool pidfd = sc.pidfds;
    for (const Record& rec : r.records) {
        if (rec.what.find("(pidfd_open) fails") != std::string::npos) pidfd = false;
    }
    const long look = pidfd ? 0 : 1000;

    // The exit: as soon as the last worker has ended (within a second
    // without pidfds), at once when none runs.
    if (!r.lives.empty()) {
        const WorkerLife& last = r.lives.back();
        if (last.reaped_ms < 0) problems.push_back("exited with worker " + std::to_string(last.pid) + " unreaped");
        const long latest = std::max(stop_ms, last.end_ms + look);
        if (stop_ms >= 0 && r.exit_ms > latest)
            problems.push_back("exit at " + std::to_string(r.exit_ms) + ", due by " + std::to_string(latest));
    } else if (stop_ms >= 0 && r.exit_ms != stop_ms) {
        problems.push_back("exit at " + std::to_string(r.exit_ms) + ", the stop at " + std::to_string(stop_ms));
    }

    // The SIGTERMs of the worker that ran at the stop: at the stop, at every
    // further stop signal, once a second in between, and no other.
    for (const WorkerLife& w : r.lives) {
        if (stop_ms < 0 || w.start_ms > stop_ms || (w.reaped_ms >= 0 && w.reaped_ms <= stop_ms)) continue;
        const std::string kill = "kill " + std::to_string(w.pid) + " 15";
        long previous = -1;
        bool signal_since = false;
        for (const Record& rec : r.records) {
            if (starts_with(rec.what, "signal ") && rec.ms >= w.start_ms && (w.reaped_ms < 0 || rec.ms < w.reaped_ms))
                signal_since = true;
            if (rec.what != kill) continue;
            const bool at_stop = previous < 0 && rec.ms == std::max(stop_ms, w.start_ms);
            const bool cadence = previous >= 0 && rec.ms - previous == 1000;
            if (!at_stop && !cadence && !signal_since)
                problems.push_back("SIGTERM at " + std::to_string(rec.ms) + " with none due");
            if (previous >= 0 && rec.ms - previous > 1000)
                problems.push_back("SIGTERMs " + std::to_string(rec.ms - previous) + " ms apart");
            if (previous < 0 && !at_stop) problems.push_back("first SIGTERM at " + std::to_string(rec.ms));
            previous = rec.ms;
            signal_since = false;
        }
        const long found = w.reaped_ms >= 0 ? w.reaped_ms : r.exit_ms;
        if (previous < 0 && found > stop_ms) problems.push_back("no SIGTERM at the stop");
        if (previous >= 0 && found - previous > 1000)
            problems.push_back("no SIGTERM in the last " + std::to_string(found - previous) + " ms");
        if (signal_since) problems.push_back("a stop signal with no SIGTERM after it");
    }

    // A look before a start (the claim, the leftovers) that finds the daemon
    // short of descriptors or memory is tried again a second later: that
    // pass comes a second late.
    long retry = 0;
    for (const Record& rec : r.records) {
        for (const char* look : {"(open) fails", "(flock) fails", "(find_program_runs) fails"}) {
            if (rec.what.find(look) != std::string::npos) retry = 1000;
        }
    }

    // The pauses: a restart exactly 3 s after the end, a new pass exactly
    // 1 s after a failed start; or the stop during the pause, and no pass.
    for (std::size_t i = 0; i < r.records.size(); ++i) {
        const Record& rec = r.records[i];
        long pause = 0;
        if (rec.what == "log loadbalance terminated") pause = 3000;
        if (rec.what == "start failed") pause = 1000;
        if (pause == 0) continue;
        long next = -1;
        for (std::size_t j = i + 1; j < r.records.size() && next < 0; ++j) {
            if (r.records[j].what == "log starting quorLink") next = r.records[j].ms;
        }
        if (next >= 0 && next - rec.ms != pause && next - rec.ms != pause + retry)
            problems.push_back("a " + std::to_string(pause) + " ms pause at " + std::to_string(rec.ms) + " lasted " +
                               std::to_string(next - rec.ms) + " ms");
        if (next < 0 && (stop_ms < 0 || stop_ms > rec.ms + pause + retry))
            problems.push_back("no new pass after the pause at " + std::to_string(rec.ms));
        if (next >= 0 && stop_ms >= 0 && stop_ms < next)
            problems.push_back("a new pass at " + std::to_string(next) + " after the stop at " +
                               std::to_string(stop_ms));
    }

    if (r.open_descriptors != 0) problems.push_back(std::to_string(r.open_descriptors) + " descriptors left open");
    if (r.unreaped != 0) problems.push_back(std::to_string(r.unreaped) + " children left unreaped");
    if (count(r.records, "watcher created") != count(r.records, "watcher joined"))
        problems.push_back("a watcher not joined");
    check_log_order(r.records, sc.client, first_signal, problems);
    return problems;
}

// One sweep: for k from 0 to n, the event after call k.
bool same(const std::vector<Record>& a, const std::vector<Record>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].ms != b[i].ms || a[i].what != b[i].what) return false;
    }
    return true;
}

// One sweep: for k from 0 to n, the event after call k. "changed" counts
// the runs whose record differs from the run without the event: the runs in
// which the event had something to act on.
template <typename Run, typename Check>
void sweep(const char* scenario, long n, Event event, const char* event_name, Run run, Check check,
           const std::vector<std::string>& base_calls, const std::vector<Record>& base_records) {
    const auto started = std::chrono::steady_clock::now();
    int broken = 0;
    int changed = 0;
    std::string first;
    for (long k = 0; k <= n; ++k) {
        const auto result = run(Injection{k, event});
        changed += !same(result.records, base_records);
        const Problems problems = check(result);
        if (problems.empty()) continue;
        if (++broken <= 3) {
            std::string all;
            for (const std::string& p : problems) all += "\n      " + p;
            first += "\n    after call " + std::to_string(k) + " (" + (k >= 1 ? base_calls[k - 1] : "start") + "):" + all;
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("exploration: %-46s %-32s N=%-4ld runs=%-4ld changed=%-4d broken=%-4d %.0f ms\n", scenario,
                event_name, n, n + 1, changed, broken, ms);
    if (broken != 0) ADD_FAILURE() << scenario << ", " << event_name << ": " << broken << " of " << n + 1 << " runs broke an invariant" << first;
}

std::vector<std::string> call_names(long n) {
    std::vector<std::string> names;
    for (long i = 1; i <= n; ++i) names.emplace_back(quorlink::fake::seam_call_name(i));
    return names;
}

class LoopExploration : public ::testing::TestWithParam<Scenario> {};

TEST_P(LoopExploration, EveryStepTried) {
    const Scenario& sc = GetParam();
    const RunResult base = run_loop(sc, Injection{});
    const long n = quorlink::fake::seam_calls();
    const std::vector<std::string> names = call_names(n);
    const Problems problems = check_loop(sc, base);
    for (const std::string& p : problems) ADD_FAILURE() << sc.name << ", the run itself: " << p;
    for (const auto& [event, event_name] : sweeps) {
        sweep(
            sc.name, n, event, event_name, [&](const Injection& i) { return run_loop(sc, i); },
            [&](const RunResult& r) { return check_loop(sc, r); }, names, base.records);
    }
}

void PrintTo(const Scenario& sc, std::ostream* out) { *out << sc.name; }

INSTANTIATE_TEST_SUITE_P(Loop, LoopExploration, ::testing::ValuesIn(loop_scenarios));

// The watcher's body alone, as its thread runs it: created with the stop
// signals blocked, it probes once a second until its end request, which the
// main thread writes as soon as the worker has ended (here: with the end).
struct WatchScenario {
    const char* name;
    bool pidfds;
    std::vector<Names> passes;  // the last one repeats
    WorkerScript worker;
};

const WatchScenario watch_scenarios[] = {
    {"watcher passes, no change", true, {{"ppp0", "usb2"}}, {false, 2500, 500}},
    {"watcher finds a rename, signals by pidfd", true, {{"ppp0", "usb2"}, {"ppp0", "usb3"}}, {false, never, 300}},
    {"watcher finds a rename, signals by pid", false, {{"ppp0", "usb2"}, {"ppp0", "usb3"}}, {false, never, 300}},
};

struct WatchResult {
    long calls;  // the watcher's own
    long exit_ms;
    std::vector<Record> records;
    WorkerLife worker;
    int open_descriptors;
    int unreaped;
};

WatchResult run_watcher(const WatchScenario& sc, const Injection& injection) {
    open_log_once();
    auto& world = quorlink::fake::reset();
    world.workers = {sc.worker};
    for (std::size_t pass = 0; pass < 16; ++pass) {
        const Names& n = sc.passes[std::min(pass, sc.passes.size() - 1)];
        world.link1_answers.push_back(answer(n.first));
        world.link2_answers.push_back(answer(n.second));
    }
    world.pidfds = sc.pidfds;
    world.command_runs_ms = 20;
    quorlink::fake::block_stop_signals();
    DaemonSettings settings{};
    settings.mode = 2;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    std::strcpy(settings.link_names.name[0], "ppp0");
    std::strcpy(settings.link_names.name[1], "usb2");
    const char* const worker_words[] = {"/opt/quorLink/bin/loadbalance", nullptr};
    const pid_t worker = quorlink::sys::start_child({worker_words[0], worker_words, -1, false, SIGTERM, false}).pid;
    world.cancel_on_worker_end = worker;
    const int worker_fd = quorlink::sys::pidfd_open(worker);
    quorlink::links::WatcherArgument argument{&settings, quorlink::sys::eventfd(0, 0), worker, worker_fd};
    world.events.clear();
    // Counted from the watcher's first call.
    world.injection = injection;
    const long before = quorlink::fake::seam_calls();
    world.injection.after_call = injection.after_call < 0 ? -1 : injection.after_call + before;
    if (injection.after_call == 0) quorlink::fake::deliver(injection.event);
    quorlink::links::watch_links(static_cast<void*>(&argument));
    WatchResult result;
    result.calls = quorlink::fake::seam_calls() - before;
    result.exit_ms = quorlink::fake::now_ms();
    result.records = parse(world.events);
    result.worker = quorlink::fake::worker_lives().front();
    quorlink::sys::close(argument.cancel_fd);
    if (worker_fd >= 0) quorlink::sys::close(worker_fd);
    result.open_descriptors = quorlink::fake::open_descriptors();
    result.unreaped = quorlink::fake::unreaped_children() - (result.worker.reaped_ms < 0 ? 1 : 0);
    return result;
}

Problems check_watcher(const WatchResult& r) {
    Problems problems;
    check_bad_records(r.records, problems);
    int signals_sent = 0;
    long signalled_ms = -1;
    for (const Record& rec : r.records) {
        // The watcher blocks the stop signals: it must never take one.
        if (starts_with(rec.what, "signal ")) problems.push_back("the watcher took " + rec.what);
        if (starts_with(rec.what, "kill ") || starts_with(rec.what, "pidfd signal ")) {
            ++signals_sent;
            signalled_ms = rec.ms;
        }
    }
    if (signals_sent > 1) problems.push_back(std::to_string(signals_sent) + " signals to the worker");
    // It ends at once on its end request, or right after signalling.
    const long end_ms = r.worker.end_ms;
    if (signalled_ms >= 0 && r.exit_ms != signalled_ms && (end_ms < 0 || r.exit_ms > end_ms))
        problems.push_back("ended at " + std::to_string(r.exit_ms) + ", signalled at " + std::to_string(signalled_ms));
    if (signalled_ms < 0 && end_ms >= 0 && r.exit_ms != end_ms)
        problems.push_back("ended at " + std::to_string(r.exit_ms) + ", the worker at " + std::to_string(end_ms));
    if (signalled_ms < 0 && end_ms < 0) problems.push_back("ended with neither a change nor an end request");
    if (signals_sent == 1 && (count(r.records, "log sending SIGKILL to loadbalance") != 1))
        problems.push_back("a signal without its log lines");
    if (r.open_descriptors != 0) problems.push_back(std::to_string(r.open_descriptors) + " descriptors left open");
    if (r.unreaped != 0) problems.push_back(std::to_string(r.unreaped) + " status commands left unreaped");
    return problems;
}

class WatcherExploration : public ::testing::TestWithParam<WatchScenario> {};

TEST_P(WatcherExploration, EveryStepTried) {
    const WatchScenario& sc = GetParam();
    const WatchResult base = run_watcher(sc, Injection{});
    // The calls made before the watcher's (the worker's start, its pidfd
    // and the end request's eventfd) are not the watcher's.
    const long n = base.calls;
    std::vector<std::string> names;
    for (long i = 1; i <= n; ++i) names.emplace_back(quorlink::fake::seam_call_name(i + 3));
    for (const std::string& p : check_watcher(base)) ADD_FAILURE() << sc.name << ", the run itself: " << p;
    for (const auto& [event, event_name] : sweeps) {
        sweep(
            sc.name, n, event, event_name, [&](const Injection& i) { return run_watcher(sc, i); },
            [&](const WatchResult& r) { return check_watcher(r); }, names, base.records);
    }
}

void PrintTo(const WatchScenario& sc, std::ostream* out) { *out << sc.name; }

INSTANTIATE_TEST_SUITE_P(Watcher, WatcherExploration, ::testing::ValuesIn(watch_scenarios));

}  // namespace

namespace {

// Without pidfds the watcher signals the worker by pid: once the end
// request is there, the worker has ended (and is about to be reaped), so a
// change found in the same pass must not be signalled. The request comes
// right before the watcher's last call ahead of its signal.
TEST(WatcherWithoutPidfds, LooksAtItsEndRequestBeforeSignalling) {
    const WatchScenario& sc = watch_scenarios[2];
    const WatchResult base = run_watcher(sc, Injection{});
    long kill_call = 0;
    for (long i = 1; i <= base.calls; ++i) {
        if (std::string(quorlink::fake::seam_call_name(i + 3)) == "kill") kill_call = i;
    }
    ASSERT_GT(kill_call, 1) << "the watcher signalled nothing";
    const WatchResult r = run_watcher(sc, Injection{kill_call - 2, Event::worker_end});
    for (const Record& rec : r.records) EXPECT_NE(rec.what, "kill 100 15") << "signalled after the end request";
}

}  // namespace
