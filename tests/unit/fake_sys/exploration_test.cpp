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
// The waits before a start are scenarios of their own: a worker a dead
// daemon left (it must have its SIGTERM at once and each second, and no
// start may come while it runs), another daemon's claim (no start and no
// probe while it lives, one look a second, the take-over within a second of
// its end), settings that cannot be opened for want of descriptors (one
// line, one try a second), and a watcher that cannot be made for a while
// (tried again each second while its worker runs). A stop during any of
// them is an exit at once.
//
// Then every pair of events: the first after call k, the second within the
// next few calls of that run, which is where a handler, a retry or an end
// meets the window the first left open.
//
// Each sweep prints one line: scenario, event, N, runs, runs the event
// changed, runs that broke an invariant, and its time; the pair sweep one
// line per scenario.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/daemon_log.h"
#include "base/child_end.h"
#include "base/stop_latch.h"
#include "base/sys.h"
#include "fake_sys/fake_world.h"
#include "links/link_watcher.h"
#include "settings/daemon_settings.h"
#include "supervisor/supervisor.h"

namespace {

using quorlink::fake::Event;
using quorlink::fake::Injection;
using quorlink::fake::NoteFault;
using quorlink::fake::WorkerLife;
using quorlink::fake::WorkerScript;
using quorlink::settings::DaemonSettings;
using Names = std::pair<std::string, std::string>;
using Problems = std::vector<std::string>;

constexpr long never = -1;

struct Scenario {
    const char* name;
    bool client;
    std::vector<WorkerScript> workers;  // more that run until stopped follow
    std::vector<Names> passes;          // what each probe pass finds; the last one repeats
    long stop_at_ms;                    // the run's own stop (SIGTERM), which ends every run
    // The waits before a start (see fake_world.h): workers a dead daemon
    // left; another daemon's claim until this fake ms; opens of the settings
    // that fail for want of descriptors (the run then loads the settings
    // first, as the daemon does: no file, so slave mode); a watcher that
    // cannot be made until this fake ms (no eventfd, no thread).
    std::vector<WorkerScript> leftovers = {};
    long other_daemon_ends_ms = 0;
    int settings_open_fails = 0;
    long eventfd_fails_until_ms = 0;
    long thread_fails_until_ms = 0;
    // Processes that run the worker's command line that no daemon noted;
    // what is wrong with the dead daemon's note; reads of the note and looks
    // at a process that fail for a shortage first.
    std::vector<WorkerScript> strangers = {};
    NoteFault note_fault = NoteFault::none;
    int note_read_shortages = 0;
    int identity_shortages = 0;
    // The kernel and the starter, set for each run of the table (see
    // on_every_kernel): pidfds or none (SIGCHLD then tells of the ends),
    // SIGCHLD left ignored by the starter or not.
    bool pidfds = true;
    bool sigchld_ignored = false;
};

const Scenario loop_scenarios[] = {
    {"slave start and run", false, {{false, never, 2500}}, {}, 3000},
    // Link 2 comes on the third pass: two settling pauses of 5 s.
    {"client start, link wait and settling pauses", true, {{false, never, 1500}},
     {{"ppp0", ""}, {"ppp0", ""}, {"ppp0", "usb0"}}, 11500},
    // Both links down on the first pass: a one-second pause of the wait.
    {"client start, one-second link wait", true, {{false, never, 500}}, {{"", ""}, {"ppp0", "usb0"}},
     2000},
    {"running worker with its watcher", true, {{false, 1500, 500}, {false, never, 500}}, {{"ppp0", "usb0"}},
     6000},
    {"restart pause", false, {{false, 1000, 0}, {false, never, 2500}}, {}, 5000},
    {"failed-start pause", false, {{true, 0, 0}, {false, never, 0}}, {}, 2000},
    // A worker a dead daemon left: SIGTERM at once and each second until it
    // has ended, then the first start.
    {"leftover worker ends 2.5 s after SIGTERM", false, {{false, never, 500}}, {}, 4000, {{false, never, 2500}}},
    {"leftover worker ends after its third SIGTERM", false, {{false, never, 500}}, {}, 3500,
     {{false, never, 300, 3}}},
    {"leftover worker ends 1.5 s after SIGTERM", false, {{false, never, 500}}, {}, 3000, {{false, never, 1500}}},
    // The leftover, and a process that merely names the worker's path
    // (a user's, one started by hand), which ignores SIGTERM: it is no
    // daemon's noted worker, and gets nothing.
    {"a leftover and a stranger, client mode", true, {{false, never, 500}}, {{"ppp0", "usb0"}}, 3500,
     {{false, never, 1200, 2}}, 0, 0, 0, 0, {{false, never, -1}}},
    // What is wrong with the note: nothing the note names runs, so the
    // process there (or any) is never signalled, and the start comes at once.
    {"a stale note", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}}, 0, 0, 0, 0, {},
     NoteFault::stale},
    {"a reused pid in the note", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}}, 0, 0, 0, 0, {},
     NoteFault::reused},
    {"a pid of another namespace in the note", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}},
     0, 0, 0, 0, {}, NoteFault::other_namespace},
    {"an unreadable note", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}}, 0, 0, 0, 0, {},
     NoteFault::unreadable},
    {"a note file not root's", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}}, 0, 0, 0, 0, {},
     NoteFault::refused},
    {"a /proc of another pid namespace", false, {{false, never, 500}}, {}, 2500, {{false, never, -1}}, 0, 0,
     0, 0, {}, NoteFault::foreign_proc},
    // Short of memory or descriptors: the note and the leftover are looked
    // at again a second later, never taken as "no leftover".
    {"the note unreadable for a shortage twice", false, {{false, never, 500}}, {}, 5000,
     {{false, never, 1500}}, 0, 0, 0, 0, {}, NoteFault::none, 2},
    {"the leftover not to be looked at for a shortage twice", false, {{false, never, 500}}, {}, 5000,
     {{false, never, 1500}}, 0, 0, 0, 0, {}, NoteFault::none, 0, 2},
    // Another daemon holds the claim: one look a second, then the take-over.
    {"another daemon for 2.5 s", false, {{false, never, 500}}, {}, 4000, {}, 2500},
    {"another daemon for 2.5 s, client mode", true, {{false, never, 500}}, {{"ppp0", "usb0"}}, 4000, {},
     2500},
    // The other daemon was killed, and its worker is still ending.
    {"another daemon for 1.5 s, its worker left", false, {{false, never, 500}}, {}, 4000,
     {{false, never, 1000}}, 1500},
    // The settings cannot be opened for want of descriptors, three times.
    {"settings open fails 3 times", false, {{false, never, 500}}, {}, 4500, {}, 0, 3},
    // The watcher cannot be made for 2.5 s: tried again each second.
    {"no eventfd for the watcher for 2.5 s", true, {{false, never, 500}}, {{"ppp0", "usb0"}}, 4000, {}, 0, 0,
     2500},
    {"no thread for the watcher for 2.5 s", true, {{false, never, 500}}, {{"ppp0", "usb0"}}, 4000, {}, 0, 0, 0,
     2500},
    {"no thread for the watcher for 1.5 s", true, {{false, never, 500}}, {{"ppp0", "usb0"}}, 3000,
     {}, 0, 0, 0, 1500},
};

// Every scenario on every kind of kernel and starter.
template <typename T, std::size_t n>
std::vector<T> on_every_kernel(const T (&table)[n]) {
    static std::vector<std::string> names;
    names.reserve(4 * n);
    std::vector<T> all;
    for (const T& row : table) {
        for (const bool pidfds : {true, false}) {
            for (const bool ignored : {false, true}) {
                T copy = row;
                copy.pidfds = pidfds;
                copy.sigchld_ignored = ignored;
                names.push_back(std::string(row.name) + (pidfds ? "" : ", no pidfds") +
                                (ignored ? ", SIGCHLD ignored" : ""));
                copy.name = names.back().c_str();
                all.push_back(copy);
            }
        }
    }
    return all;
}

const std::pair<Event, const char*> sweeps[] = {
    {Event::stop, "stop signal"},
    {Event::second_stop, "second stop signal 400 ms later"},
    {Event::worker_end, "worker's end"},
    {Event::command_end, "status command's end"},
    {Event::command_hang, "status command's hang"},
    {Event::call_fails, "failing call"},
    {Event::child_signal, "SIGCHLD"},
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
    "waits for ever",   "read blocks",          "spawn of ",          "start while another daemon",
    "kill of the ended leftover", "kill of the other daemon", "signal to a process no daemon noted",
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
// Before a pass, the waits' lines: the settings retry's and the wait for
// another daemon's once each, before the first pass (the take-over's after
// the other's), and each leftover's SIGTERM line followed by that SIGTERM.
const char settings_retry_line[] = "cannot read the settings for now (out of descriptors): trying again each second";
const char other_daemon_line[] = "another quorLinkd (4242) runs here: waiting for it to end";
const char take_over_line[] = "the other quorLinkd has ended: taking over";

std::string leftover_line(const std::string& pid) {
    return "sending SIGTERM to loadbalance(" + pid + ") left by an ended quorLinkd";
}

// The pid of a leftover's SIGTERM line, or "".
std::string leftover_of(const std::string& text) {
    const std::string head = "sending SIGTERM to loadbalance(";
    if (!starts_with(text, head.c_str())) return "";
    const std::size_t close = text.find(')', head.size());
    if (close == std::string::npos) return "";
    const std::string pid = text.substr(head.size(), close - head.size());
    return text == leftover_line(pid) ? pid : "";
}

bool is_leftover_signal(const std::string& what, const std::string& pid) {
    for (const char* head : {"kill ", "pidfd signal "}) {
        const std::size_t n = std::strlen(head);
        if (what.size() == n + pid.size() + 3 && what.compare(0, n, head) == 0 &&
            what.compare(n, pid.size(), pid) == 0 && what.compare(n + pid.size(), 3, " 15") == 0)
            return true;
    }
    return false;
}

// The record that comes of a call made right after record i: a stop
// signal's handler or an injected failure may come between.
std::size_t next_effect(const std::vector<Record>& records, std::size_t i) {
    std::size_t j = i + 1;
    while (j < records.size() && (starts_with(records[j].what, "signal ") || starts_with(records[j].what, "call ")))
        ++j;
    return j;
}

void check_log_order(const std::vector<Record>& records, bool client, int first_signal, Problems& problems) {
    enum { idle, starting, launching, waiting, running } state = idle;
    std::string worker;
    int passes = 0;
    bool settings_told = false;
    bool other_told = false;
    bool taken_over = false;
    bool claim_told = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& w = records[i].what;
        const bool log = starts_with(w, "log ");
        // "start <pid>": not "start failed", nor what the fake records of a
        // start that should not have been ("start while ...").
        const bool start = starts_with(w, "start ") && w.size() > 6 && std::isdigit(static_cast<unsigned char>(w[6]));
        if (!log && !start && w != "start failed") continue;
        const std::string text = log ? w.substr(4) : w;
        bool ok = false;
        const std::string leftover = leftover_of(text);
        if (state == idle && text == settings_retry_line) {
            ok = !settings_told && passes == 0 && !other_told;
            settings_told = true;
        } else if (state == idle && text == other_daemon_line) {
            ok = !other_told && passes == 0;
            other_told = true;
        } else if (state == idle && text == take_over_line) {
            ok = other_told && !taken_over && passes == 0;
            taken_over = true;
        } else if (state == idle && starts_with(text, "still sending SIGTERM to loadbalance(")) {
            ok = true;
        } else if (state == idle && (starts_with(text, "cannot claim the worker with ") ||
                                     starts_with(text, "cannot name processes by /proc"))) {
            // Said once, before the first pass.
            ok = passes == 0 && !claim_told;
            claim_told = true;
        } else if (state == idle && !leftover.empty()) {
            const std::size_t next = next_effect(records, i);
            ok = next < records.size() && is_leftover_signal(records[next].what, leftover) &&
                 (!other_told || taken_over);
        } else if (state == idle) {
            ok = text == "starting quorLink";
            state = starting;
            ++passes;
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
    std::vector<WorkerLife> lives;  // the daemon's own workers
    std::vector<WorkerLife> leftovers;
    std::vector<long> claim_looks_ms;
    long calls;
    int open_descriptors;
    int unreaped;
    bool child_signals;  // SIGCHLD was caught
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

RunResult run_loop(const Scenario& sc, const Injection& injection, const Injection& second = Injection{}) {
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
    world.sigchld_ignored = sc.sigchld_ignored;
    world.command_runs_ms = 20;
    world.signals = {{sc.stop_at_ms, SIGTERM}};
    world.injection = injection;
    world.second_injection = second;
    world.leftovers = sc.leftovers;
    world.strangers = sc.strangers;
    world.note_fault = sc.note_fault;
    world.note_read_shortages = sc.note_read_shortages;
    world.identity_shortages = sc.identity_shortages;
    world.other_daemon_ends_ms = sc.other_daemon_ends_ms;
    world.settings_open_fails = sc.settings_open_fails;
    world.eventfd_fails_until_ms = sc.eventfd_fails_until_ms;
    world.thread_fails_until_ms = sc.thread_fails_until_ms;
    // As the daemon begins: handed over with the stop signals blocked, then
    // its handlers installed and the signals let in.
    quorlink::fake::start_as_exec();
    if (injection.after_call == 0) quorlink::fake::deliver(injection.event);
    if (second.after_call == 0) quorlink::fake::deliver(second.event);
    quorlink::supervisor::install_stop_handlers();
    DaemonSettings settings{};
    settings.mode = sc.client ? 2 : 0;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    RunResult result;
    if (sc.settings_open_fails == 0) {
        result.status = quorlink::supervisor::supervise(settings);
    } else {
        // As run_supervisor: a stop while the settings cannot be read is
        // an orderly end.
        const bool loaded = quorlink::supervisor::load_settings_once_possible(settings);
        result.status = loaded ? quorlink::supervisor::supervise(settings) : 0;
        if (loaded) {
            for (char* text : {settings.server_ip, settings.username, settings.password}) std::free(text);
        }
    }
    result.exit_ms = quorlink::fake::now_ms();
    result.records = parse(world.events);
    for (const WorkerLife& life : quorlink::fake::worker_lives())
        (life.leftover ? result.leftovers : result.lives).push_back(life);
    result.claim_looks_ms = quorlink::fake::claim_looks_ms();
    result.calls = quorlink::fake::seam_calls();
    result.child_signals = quorlink::fake::child_signal_caught();
    result.open_descriptors = quorlink::fake::open_descriptors();
    result.unreaped = quorlink::fake::unreaped_children();
    return result;
}

int count_containing(const std::vector<Record>& records, std::initializer_list<const char*> parts) {
    int n = 0;
    for (const Record& r : records) {
        for (const char* part : parts) n += r.what.find(part) != std::string::npos;
    }
    return n;
}

long first_ms(const std::vector<Record>& records, const std::string& what) {
    for (const Record& r : records) {
        if (r.what == what) return r.ms;
    }
    return -1;
}

std::vector<long> times_of(const std::vector<Record>& records, const std::string& what) {
    std::vector<long> times;
    for (const Record& r : records) {
        if (r.what == what) times.push_back(r.ms);
    }
    return times;
}

// The waits before a start. retry: the time the injected failures of the
// looks (the claim, the leftovers) may add, a second each.
void check_waits(const Scenario& sc, const RunResult& r, long stop_ms, long retry, Problems& problems) {
    const long first_pass = first_ms(r.records, "log starting quorLink");
    const auto stopped_by = [&](long ms) { return stop_ms >= 0 && stop_ms <= ms; };
    const auto at = [](long ms) { return " at " + std::to_string(ms); };

    // The settings: tried once a second while they cannot be opened, the
    // line logged once, the first pass once they are read.
    const std::vector<long> no_settings = times_of(r.records, "no descriptor for /opt/quorLink/etc/settings");
    if (sc.settings_open_fails > 0) {
        const int told = count(r.records, std::string("log ") + settings_retry_line);
        if (told != 1) problems.push_back("the settings retry logged " + std::to_string(told) + " times");
        for (std::size_t i = 1; i < no_settings.size(); ++i) {
            const long gap = no_settings[i] - no_settings[i - 1];
            // A second apart; two when an injected failure came between.
            if (gap != 1000 && gap != 2000)
                problems.push_back("settings tried again after " + std::to_string(gap) + " ms");
        }
        const long read_by = 1000L * sc.settings_open_fails;
        if (first_pass >= 0 && first_pass < read_by)
            problems.push_back("a pass before the settings were read" + at(first_pass));
        if (first_pass < 0 && !stopped_by(read_by + retry)) problems.push_back("no pass after the settings retry");
        if (first_pass > read_by + retry)
            problems.push_back("the first pass" + at(first_pass) + ", due at " + std::to_string(read_by));
    }

    // Another daemon: no pass, no probe and no signal while it lives; one
    // look a second; its line once; the take-over within a second of its end.
    const long other_end = sc.other_daemon_ends_ms;
    for (std::size_t i = 1; i < r.claim_looks_ms.size(); ++i) {
        const long gap = r.claim_looks_ms[i] - r.claim_looks_ms[i - 1];
        if (gap < 1000) problems.push_back("two looks at the claim " + std::to_string(gap) + " ms apart");
    }
    if (other_end > 0) {
        for (const Record& rec : r.records) {
            if (rec.ms >= other_end) break;
            if (rec.what == "log starting quorLink" || starts_with(rec.what, "probe ") ||
                starts_with(rec.what, "kill ") || starts_with(rec.what, "pidfd signal "))
                problems.push_back("while the other daemon lives: " + std::to_string(rec.ms) + " " + rec.what);
        }
        int looks_before = 0;
        for (long look : r.claim_looks_ms) looks_before += look < other_end;
        const int told = count(r.records, std::string("log ") + other_daemon_line);
        const int refused = looks_before - count_containing(r.records, {"(flock) fails"});
        if (told > 1 || (refused > 0 && told != 1))
            problems.push_back("the other daemon's line logged " + std::to_string(told) + " times");
        const long taken = first_ms(r.records, std::string("log ") + take_over_line);
        const long due = other_end + 1000 + retry;
        if (taken >= 0 && (taken < other_end || taken > due)) problems.push_back("taken over" + at(taken));
        if (taken < 0 && !stopped_by(due)) problems.push_back("not taken over by " + std::to_string(due));
        if (first_pass >= 0 && taken < 0) problems.push_back("a pass with no take-over");
    }

    // The leftovers: each one's SIGTERM at the first look, then each second
    // until it has ended, none after its end or the stop; the first pass
    // once the last has ended.
    // The first look for leftovers: once the claim is taken (-1: never,
    // the stop came while the other daemon lived).
    long claimed = first_ms(r.records, std::string("log ") + take_over_line);
    if (claimed < 0 && other_end <= 0) claimed = no_settings.empty() ? 0 : no_settings.back() + 1000;
    long last_end = 0;
    bool all_ended = true;
    for (const WorkerLife& l : r.leftovers) {
        if (l.unnoted) continue;  // never signalled: a bad record if it is
        const std::string pid = std::to_string(l.pid);
        std::vector<long> sent;
        for (const Record& rec : r.records) {
            if (is_leftover_signal(rec.what, pid)) sent.push_back(rec.ms);
        }
        const std::string who = "leftover " + pid + ": ";
        // Its first SIGTERM said, the ones after it not each (a router's
        // log ring is small).
        const int lines = count(r.records, "log " + leftover_line(pid));
        if (lines > 1) problems.push_back(who + std::to_string(lines) + " SIGTERM lines");
        for (long ms : sent) {
            if (stop_ms >= 0 && ms > stop_ms) problems.push_back(who + "SIGTERM" + at(ms) + " after the stop");
            if (l.end_ms >= 0 && ms >= l.end_ms) problems.push_back(who + "SIGTERM" + at(ms) + " after its end");
        }
        for (std::size_t i = 1; i < sent.size(); ++i) {
            const long gap = sent[i] - sent[i - 1];
            if (gap < 1000 || gap > 1000 + retry)
                problems.push_back(who + "SIGTERMs " + std::to_string(gap) + " ms apart");
        }
        const bool ran_at_claim = claimed >= 0 && (l.end_ms < 0 || l.end_ms > claimed);
        if (ran_at_claim && !stopped_by(claimed + retry)) {
            if (sent.empty()) {
                problems.push_back(who + "no SIGTERM");
            } else if (sent[0] < claimed || sent[0] > claimed + retry) {
                problems.push_back(who + "first SIGTERM" + at(sent[0]) + ", the claim" + at(claimed));
            }
        }
        long until = r.exit_ms;
        if (l.end_ms >= 0) until = std::min(until, l.end_ms);
        if (stop_ms >= 0) until = std::min(until, stop_ms);
        if (!sent.empty() && until - sent.back() > 1000 + retry)
            problems.push_back(who + "no SIGTERM in the last " + std::to_string(until - sent.back()) + " ms");
        if (l.end_ms < 0) all_ended = false;
        last_end = std::max(last_end, l.end_ms);
    }
    if (std::any_of(r.leftovers.begin(), r.leftovers.end(), [](const WorkerLife& l) { return !l.unnoted; })) {
        if (first_pass >= 0 && (!all_ended || first_pass < last_end))
            problems.push_back("a pass while a leftover runs" + at(first_pass));
        // Woken by the leftover's pidfd; without one, at the next SIGTERM due.
        const long late = (sc.pidfds && count_containing(r.records, {"(pidfd_open) fails"}) == 0 ? 0 : 1000) + retry;
        if (all_ended && first_pass < 0 && !stopped_by(last_end + late))
            problems.push_back("no pass after the leftovers ended" + at(last_end));
        if (all_ended && first_pass > last_end + late)
            problems.push_back("the first pass" + at(first_pass) + ", the leftovers ended" + at(last_end));
    }

    // The watcher (client mode): made at the start and, while it cannot
    // be, tried again each second while its worker runs, never after a
    // stop; made within a second once the machine has what it takes.
    if (!sc.client) return;
    const long back = std::max(sc.eventfd_fails_until_ms, sc.thread_fails_until_ms);
    const int injected = count_containing(r.records, {"(eventfd) fails", "(pthread_create) fails"});
    for (const WorkerLife& w : r.lives) {
        const std::string who = "worker " + std::to_string(w.pid) + ": ";
        std::vector<long> tries;
        long created = -1;
        bool running = false;
        const std::string start = "start " + std::to_string(w.pid);
        const std::string reap = "reap " + std::to_string(w.pid);
        for (const Record& rec : r.records) {
            if (rec.what == start) running = true;
            if (rec.what == reap) running = false;
            // Reaped by the kernel (SIGCHLD ignored): until the next start.
            if (rec.what != start && starts_with(rec.what, "start ") && rec.what.size() > 6 &&
                std::isdigit(static_cast<unsigned char>(rec.what[6])))
                running = false;
            if (!running) continue;
            const bool made = rec.what == "watcher created";
            if (made || rec.what == "no eventfd" || rec.what == "watcher not created" ||
                rec.what.find("(eventfd) fails") != std::string::npos) {
                if (created >= 0) problems.push_back(who + "a watcher tried after one was made" + at(rec.ms));
                if (stop_ms >= 0 && rec.ms > stop_ms)
                    problems.push_back(who + "a watcher tried after the stop" + at(rec.ms));
                // An injected eventfd failure is recorded with its call,
                // before the call itself.
                if (tries.empty() || rec.ms != tries.back() || made) tries.push_back(rec.ms);
                if (made) created = rec.ms;
            }
        }
        if (tries.empty() || tries[0] != w.start_ms) {
            problems.push_back(who + "no watcher tried at its start");
            continue;
        }
        for (std::size_t i = 1; i < tries.size(); ++i) {
            const long gap = tries[i] - tries[i - 1];
            if (gap != 1000 && !(gap == 0 && created == tries[i]))
                problems.push_back(who + "watcher tried again after " + std::to_string(gap) + " ms");
        }
        const long due = std::max(back, w.start_ms) + 1000L * (1 + injected);
        const bool runs_past = (w.end_ms < 0 || w.end_ms > due) && !stopped_by(due);
        if (runs_past && (created < 0 || created > due))
            problems.push_back(who + "no watcher by " + std::to_string(due));
    }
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

    // The end is seen at once on the worker's pidfd, or without pidfds by
    // SIGCHLD; only without either (the pidfd's open failed where pidfds
    // work, or the descriptors SIGCHLD needs could not be made) is it found
    // by looking once a second.
    bool pidfd = sc.pidfds;
    bool end_descriptors = r.child_signals;
    bool started = false;
    for (const Record& rec : r.records) {
        if (rec.what.find("(pidfd_open) fails") != std::string::npos) pidfd = false;
        // The descriptors SIGCHLD makes readable are made before the first start.
        if (starts_with(rec.what, "start ")) started = true;
        if (!started && (rec.what == "no eventfd" || rec.what.find("(eventfd) fails") != std::string::npos))
            end_descriptors = false;
    }
    const long look = pidfd || end_descriptors ? 0 : 1000;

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
        // A stop signal in the very ms of the worker's end may still come
        // before the loop has seen the end: the SIGTERM it gives is due.
        bool signal_since_any = false;
        for (const Record& rec : r.records) {
            if (starts_with(rec.what, "signal ") && rec.ms >= w.start_ms && (w.reaped_ms < 0 || rec.ms < w.reaped_ms))
                signal_since = true;
            if (starts_with(rec.what, "signal ") && rec.ms >= w.start_ms) signal_since_any = true;
            if (rec.what != kill) continue;
            const bool at_stop = previous < 0 && rec.ms == std::max(stop_ms, w.start_ms);
            const bool cadence = previous >= 0 && rec.ms - previous == 1000;
            if (!at_stop && !cadence && !signal_since_any)
                problems.push_back("SIGTERM at " + std::to_string(rec.ms) + " with none due");
            if (previous >= 0 && rec.ms - previous > 1000)
                problems.push_back("SIGTERMs " + std::to_string(rec.ms - previous) + " ms apart");
            if (previous < 0 && !at_stop) problems.push_back("first SIGTERM at " + std::to_string(rec.ms));
            previous = rec.ms;
            signal_since = false;
            signal_since_any = false;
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
    const long retry =
        1000L * count_containing(r.records, {"(open) fails", "(open_note) fails", "(flock) fails", "(pread) fails",
                                             "(own_identity) fails", "(process_identity) fails",
                                             "no memory to read the note", "no descriptor to look at "});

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
    check_waits(sc, r, stop_ms, retry, problems);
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
int sweep(const char* scenario, long n, Event event, const char* event_name, Run run, Check check,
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
    return changed;
}

// Every pair of events: for each two kinds (the same one twice too), the
// first after call k, the second within the next pair_window calls of that
// run: a stop's handler and the wait it must end, a failure and its retry,
// an end and the look that finds it lie that close. A kind that changed no
// run of the scenario on its own (a status command's end where none runs)
// is left out, and so is a second event beyond the run's last call: those
// runs are the single-event ones again.
constexpr long pair_window = 3;

template <typename Run, typename Check>
void pair_sweep(const char* scenario, long n, const std::vector<Event>& kinds, Run run, Check check,
                const std::vector<std::string>& base_calls, const std::vector<Record>& base_records) {
    const auto started = std::chrono::steady_clock::now();
    const auto name = [](Event e) {
        for (const auto& [event, event_name] : sweeps) {
            if (event == e) return event_name;
        }
        return "";
    };
    long runs = 0;
    int broken = 0;
    int changed = 0;
    std::string first;
    for (const Event event : kinds) {
        for (const Event second : kinds) {
            for (long k = 0; k <= n; ++k) {
                for (long d = 1; d <= pair_window; ++d) {
                    const auto result = run(Injection{k, event}, Injection{k + d, second});
                    ++runs;
                    changed += !same(result.records, base_records);
                    const Problems problems = check(result);
                    if (!problems.empty() && ++broken <= 3) {
                        std::string all;
                        for (const std::string& p : problems) all += "\n      " + p;
                        first += "\n    " + std::string(name(event)) + " after call " + std::to_string(k) + " (" +
                                 (k >= 1 ? base_calls[k - 1] : "start") + "), " + name(second) + " " +
                                 std::to_string(d) + " calls later:" + all;
                    }
                    if (result.calls <= k + d) break;
                }
            }
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("exploration: %-46s %-32s N=%-4ld runs=%-6ld changed=%-6d broken=%-4d %.0f ms\n", scenario,
                "every pair, 2nd within 3 calls", n, runs, changed, broken, ms);
    if (broken != 0)
        ADD_FAILURE() << scenario << ", pairs of events: " << broken << " of " << runs << " runs broke an invariant"
                      << first;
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
    if (getenv("EXPLORATION_DUMP") != nullptr)
        for (const Record& r : base.records) std::printf("  %ld %s\n", r.ms, r.what.c_str());
    std::vector<Event> kinds;
    for (const auto& [event, event_name] : sweeps) {
        const int changed = sweep(
            sc.name, n, event, event_name, [&](const Injection& i) { return run_loop(sc, i); },
            [&](const RunResult& r) { return check_loop(sc, r); }, names, base.records);
        if (changed != 0) kinds.push_back(event);
    }
    pair_sweep(
        sc.name, n, kinds, [&](const Injection& i, const Injection& j) { return run_loop(sc, i, j); },
        [&](const RunResult& r) { return check_loop(sc, r); }, names, base.records);
}

void PrintTo(const Scenario& sc, std::ostream* out) { *out << sc.name; }

INSTANTIATE_TEST_SUITE_P(Loop, LoopExploration, ::testing::ValuesIn(on_every_kernel(loop_scenarios)));

// The watcher's body alone, as its thread runs it: created with the stop
// signals blocked, it probes once a second until its end request, which the
// main thread writes as soon as the worker has ended (here: with the end).
struct WatchScenario {
    const char* name;
    std::vector<Names> passes;  // the last one repeats
    WorkerScript worker;
    // As in Scenario: set for each run (on_every_kernel). Without pidfds the
    // watcher signals the worker by pid.
    bool pidfds = true;
    bool sigchld_ignored = false;
};

const WatchScenario watch_scenarios[] = {
    {"watcher passes, no change", {{"ppp0", "usb2"}}, {false, 2500, 500}},
    {"watcher finds a rename", {{"ppp0", "usb2"}, {"ppp0", "usb3"}}, {false, never, 300}},
};

struct WatchResult {
    long calls;  // the watcher's own
    long first_call;  // the number of the call before the watcher's first
    long exit_ms;
    std::vector<Record> records;
    WorkerLife worker;
    int open_descriptors;
    int unreaped;
};

WatchResult run_watcher(const WatchScenario& sc, const Injection& injection, const Injection& second = Injection{}) {
    open_log_once();
    auto& world = quorlink::fake::reset();
    world.workers = {sc.worker};
    for (std::size_t pass = 0; pass < 16; ++pass) {
        const Names& n = sc.passes[std::min(pass, sc.passes.size() - 1)];
        world.link1_answers.push_back(answer(n.first));
        world.link2_answers.push_back(answer(n.second));
    }
    world.pidfds = sc.pidfds;
    world.sigchld_ignored = sc.sigchld_ignored;
    world.command_runs_ms = 20;
    quorlink::fake::block_stop_signals();
    // As the main thread sets it up before any child.
    quorlink::base::start_child_end_signals();
    DaemonSettings settings{};
    settings.mode = 2;
    settings.use_link1 = 1;
    settings.use_link2 = 1;
    std::strcpy(settings.link_names.name[0], "ppp0");
    std::strcpy(settings.link_names.name[1], "usb2");
    const char* const worker_words[] = {"/opt/quorLink/bin/loadbalance", nullptr};
    const pid_t worker = quorlink::sys::start_child({worker_words[0], worker_words, -1, false, SIGTERM, false, false}).pid;
    world.cancel_on_worker_end = worker;
    const int worker_fd = quorlink::sys::pidfd_open(worker);
    quorlink::links::WatcherArgument argument{&settings, quorlink::sys::eventfd(0, 0), worker, worker_fd};
    world.events.clear();
    // Counted from the watcher's first call.
    world.injection = injection;
    const long before = quorlink::fake::seam_calls();
    world.injection.after_call = injection.after_call < 0 ? -1 : injection.after_call + before;
    world.second_injection = second;
    world.second_injection.after_call = second.after_call < 0 ? -1 : second.after_call + before;
    if (injection.after_call == 0) quorlink::fake::deliver(injection.event);
    quorlink::links::watch_links(static_cast<void*>(&argument));
    WatchResult result;
    result.calls = quorlink::fake::seam_calls() - before;
    result.first_call = before;
    result.exit_ms = quorlink::fake::now_ms();
    result.records = parse(world.events);
    result.worker = quorlink::fake::worker_lives().front();
    quorlink::sys::close(argument.cancel_fd);
    if (worker_fd >= 0) quorlink::sys::close(worker_fd);
    quorlink::base::stop_child_end_signals();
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
    for (long i = 1; i <= n; ++i) names.emplace_back(quorlink::fake::seam_call_name(i + base.first_call));
    for (const std::string& p : check_watcher(base)) ADD_FAILURE() << sc.name << ", the run itself: " << p;
    std::vector<Event> kinds;
    for (const auto& [event, event_name] : sweeps) {
        const int changed = sweep(
            sc.name, n, event, event_name, [&](const Injection& i) { return run_watcher(sc, i); },
            [&](const WatchResult& r) { return check_watcher(r); }, names, base.records);
        if (changed != 0) kinds.push_back(event);
    }
    // The watcher's calls are counted from its first (see run_watcher).
    pair_sweep(
        sc.name, n, kinds,
        [&](const Injection& i, const Injection& j) { return run_watcher(sc, i, j); },
        [&](const WatchResult& r) { return check_watcher(r); }, names, base.records);
}

void PrintTo(const WatchScenario& sc, std::ostream* out) { *out << sc.name; }

INSTANTIATE_TEST_SUITE_P(Watcher, WatcherExploration, ::testing::ValuesIn(on_every_kernel(watch_scenarios)));

}  // namespace

namespace {

// Without pidfds the watcher signals the worker by pid: once the end
// request is there, the worker has ended (and is about to be reaped), so a
// change found in the same pass must not be signalled. The request comes
// right before the watcher's last call ahead of its signal.
TEST(WatcherWithoutPidfds, LooksAtItsEndRequestBeforeSignalling) {
    WatchScenario sc = watch_scenarios[1];
    sc.pidfds = false;
    const WatchResult base = run_watcher(sc, Injection{});
    long kill_call = 0;
    for (long i = 1; i <= base.calls; ++i) {
        if (std::string(quorlink::fake::seam_call_name(i + base.first_call)) == "kill") kill_call = i;
    }
    ASSERT_GT(kill_call, 1) << "the watcher signalled nothing";
    const WatchResult r = run_watcher(sc, Injection{kill_call - 2, Event::worker_end});
    for (const Record& rec : r.records) EXPECT_NE(rec.what, "kill 100 15") << "signalled after the end request";
}

}  // namespace
