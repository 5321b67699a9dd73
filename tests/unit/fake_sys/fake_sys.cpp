#include "fake_sys/fake_sys.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/file.h>

#include "base/child_end.h"
#include "base/stop_latch.h"
#include "supervisor/worker_note.h"
#include "fake_sys/fake_world.h"

namespace quorlink::fake {

namespace {

constexpr long long never = LLONG_MAX;
constexpr long long ns_per_ms = 1000000;
// A loop that outlives its script by this much is stopped (and its workers
// ended a minute later), so that a faulty loop fails its row instead of
// hanging the test.
constexpr long long give_up_ns = 3600LL * 1000 * ns_per_ms;
// No run of the loop makes this many calls (the longest few thousand): one
// that does goes round without waiting.
constexpr long spin_calls = 200000;
// The pid lock_holder names for another daemon's claim.
constexpr pid_t other_daemon_pid = 4242;
// This daemon as /proc names it, and the pid namespace of everything here.
constexpr pid_t own_pid = 50;
constexpr std::uint64_t own_start_ticks = 10;
constexpr std::uint64_t own_pid_namespace = 4026531836ULL;
// The second stop signal of Event::second_stop comes this long after the first.
constexpr long long second_stop_after_ns = 400 * ns_per_ms;
// What a pipe holds, and what one read of a flooding command takes.
constexpr std::size_t pipe_capacity = 65536;
constexpr long long flood_read_ns = ns_per_ms;

enum class Kind { pidfd, event, pipe_read, pipe_write, log_socket, claim, timer };

struct Descriptor {
    explicit Descriptor(Kind k = Kind::event) : kind(k) {}
    Kind kind;
    pid_t pid = 0;          // pidfd; pipe_read: the command writing to it
    bool written = false;   // event
    std::string data;       // pipe_read: what the command prints
    std::size_t taken = 0;  // pipe_read
    bool nonblocking = false;  // pipe_read: O_NONBLOCK
    long long expires = LLONG_MAX;  // timer: when it is due (never: not armed)
};

struct Process {
    bool shell = false;  // a status command
    long long started = 0;
    long long ends_at = never;
    long long term_delay = 0;  // -1: ignores SIGTERM
    bool floods = false;       // a status command that keeps its output full until it ends
    bool reaped = false;
    long long reaped_at = -1;
    // A worker a dead daemon left: not this daemon's child, so never reaped
    // by it; it is gone once it has ended.
    bool leftover = false;
    // No daemon noted it, or the note does not name it: any signal to it is
    // a fault.
    bool unnoted = false;
    std::uint64_t start_ticks = 0;  // its start time as /proc gives it
    int sigterms_to_end = 1;  // counted down by each SIGTERM
    bool child_signal_sent = false;  // its end has raised SIGCHLD (or found it not caught)
};

struct State {
    World world;
    long long now = 0;
    std::vector<bool> delivered;
    std::map<int, Descriptor> fds;
    std::map<pid_t, Process> processes;
    int next_fd = 1000;
    pid_t next_worker = 100;
    pid_t next_shell = 5000;
    int last_pipe_read = -1;
    bool gave_up = false;
    int sleeps = 0;
    int commands = 0;
    int spawn_attempts = 0;
    long calls = 0;
    // The fake thread's signal mask, the stop signals held pending, and the
    // handlers (null: the default action).
    sigset_t mask{};
    std::set<int> pending;
    std::map<int, sys::signal_handler> handlers;
    // SIGCHLD's disposition: the handler (null: not caught), and whether it
    // has been set since reset (before that, world.sigchld_ignored says).
    sys::signal_handler child_handler = nullptr;
    bool child_disposition_set = false;
    bool child_ignored_now = false;
    bool child_caught_ever = false;
    int in_child_handler = 0;
    bool killed = false;
    bool stop_after_this_call = false;
    std::vector<const char*> call_names;
    // This pass of the loop has waited for the links (client mode).
    bool pass_waited = false;
    int pipes = 0;
    bool leftovers_made = false;
    int settings_opens = 0;
    std::vector<long> claim_looks_ms;
    std::string note;
    int note_reads = 0;
    int identity_looks = 0;
};

State& state() {
    static State s;
    return s;
}

void record(const std::string& what) {
    State& s = state();
    s.world.events.push_back(std::to_string(s.now / ns_per_ms) + " " + what);
    if (!s.world.stop_after.empty() && what == s.world.stop_after) {
        s.world.stop_after.clear();
        s.stop_after_this_call = true;
    }
}

// The kernel's delivery: the handler runs (or the default action ends the
// process). Returns true when a handler ran.
bool child_signal_ignored() {
    const State& s = state();
    return s.child_disposition_set ? s.child_ignored_now : s.world.sigchld_ignored;
}

bool take_pending(const sigset_t& mask);

bool take_signal(int signal_number) {
    State& s = state();
    if (signal_number == SIGCHLD) {
        // Caught, or discarded (its default is to be ignored). The handler
        // runs with SIGCHLD blocked, as the kernel runs it.
        if (s.child_handler == nullptr) return false;
        ++s.in_child_handler;
        const sigset_t before = s.mask;
        sigaddset(&s.mask, SIGCHLD);
        s.child_handler(SIGCHLD);
        s.mask = before;
        --s.in_child_handler;
        // One that came during it is taken as it returns.
        take_pending(s.mask);
        return true;
    }
    const auto handler = s.handlers.find(signal_number);
    if (handler == s.handlers.end() || handler->second == nullptr) {
        if (!s.killed) record("killed by signal " + std::to_string(signal_number));
        s.killed = true;
        return false;
    }
    record("signal " + std::to_string(signal_number));
    handler->second(signal_number);
    return true;
}

// Takes every pending signal that mask lets in, the highest number first
// (the kernel stacks their frames lowest first, so the highest handler runs
// first). Returns true when a handler ran.
bool take_pending(const sigset_t& mask) {
    State& s = state();
    bool any = false;
    for (;;) {
        int next = 0;
        for (int signal_number : s.pending)
            if (!sigismember(&mask, signal_number)) next = signal_number;
        if (next == 0) return any;
        s.pending.erase(next);
        any = take_signal(next) || any;
    }
}

// A signal arrives while mask is the fake thread's: held, or taken at once.
bool arrive(int signal_number, const sigset_t& mask) {
    // A SIGCHLD that is not caught is discarded (ignored, or its default).
    if (signal_number == SIGCHLD && state().child_handler == nullptr) return false;
    state().pending.insert(signal_number);
    return take_pending(mask);
}

// Scripted signals that are due by now arrive under mask.
bool deliver_child_signals(const sigset_t& mask);
bool child_signal_ignored();

bool deliver_due(const sigset_t& mask) {
    State& s = state();
    s.delivered.resize(s.world.signals.size(), false);
    bool any = deliver_child_signals(mask);
    for (std::size_t i = 0; i < s.world.signals.size(); ++i) {
        if (s.delivered[i] || s.world.signals[i].first * ns_per_ms > s.now) continue;
        s.delivered[i] = true;
        any = arrive(s.world.signals[i].second, mask) || any;
    }
    return any;
}

// The ends of the daemon's children by now each raise SIGCHLD once; those
// that come while one is pending are one (the kernel holds each kind once).
// With SIGCHLD ignored at that moment, the kernel reaps the child instead,
// at its end; one that ended before SIGCHLD came to be ignored stays.
bool deliver_child_signals(const sigset_t& mask) {
    State& s = state();
    bool raised = false;
    for (auto& [pid, p] : s.processes) {
        if (p.leftover || p.child_signal_sent || p.ends_at > s.now) continue;
        p.child_signal_sent = true;
        if (child_signal_ignored() && !p.reaped) {
            p.reaped = true;
            p.reaped_at = p.ends_at;
        }
        raised = raised || s.child_handler != nullptr;
    }
    return raised && arrive(SIGCHLD, mask);
}

bool deliver_due() { return deliver_due(state().mask); }

long long next_signal_at() {
    State& s = state();
    s.delivered.resize(s.world.signals.size(), false);
    long long at = never;
    // A child's end raises SIGCHLD, which wakes a wait that lets it in.
    if (s.child_handler != nullptr) {
        for (const auto& [pid, p] : s.processes) {
            if (!p.leftover && !p.child_signal_sent) at = std::min(at, std::max(s.now, p.ends_at));
        }
    }
    for (std::size_t i = 0; i < s.world.signals.size(); ++i) {
        if (!s.delivered[i]) at = std::min(at, s.world.signals[i].first * ns_per_ms);
    }
    return at;
}

// The ends up to now have had their effect: SIGCHLD, or with SIGCHLD
// ignored the kernel's reaping.
void kernel_reaps() { deliver_child_signals(state().mask); }

Process* process(pid_t pid) {
    auto it = state().processes.find(pid);
    return it == state().processes.end() ? nullptr : &it->second;
}

// A status command that still keeps its output full.
bool floods_now(const Process* writer) { return writer != nullptr && writer->floods && writer->ends_at > state().now; }

long long ready_at(int fd);

// When a ppoll entry is ready: asked for no events, a pipe counts only once
// it has hung up (its writer has ended), whatever it still holds.
long long ready_at(const pollfd& entry) {
    if (entry.events == 0) {
        auto it = state().fds.find(entry.fd);
        if (it == state().fds.end() || it->second.kind != Kind::pipe_read) return never;
        const Process* p = process(it->second.pid);
        return p == nullptr ? state().now : std::max(state().now, p->ends_at);
    }
    return ready_at(entry.fd);
}

long long ready_at(int fd) {
    State& s = state();
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return never;
    const Descriptor& d = it->second;
    switch (d.kind) {
    case Kind::pidfd: {
        const Process* p = process(d.pid);
        return p == nullptr ? s.now : std::max(s.now, p->ends_at);
    }
    case Kind::timer:
        return d.expires == never ? never : std::max(s.now, d.expires);
    case Kind::event: {
        if (d.written) return s.now;
        // An end descriptor is readable only once the handler has written it.
        if (base::is_child_end_fd(fd)) return never;
        long long at = s.world.cancel_at_ms >= 0 ? std::max(s.now, s.world.cancel_at_ms * ns_per_ms) : never;
        // Without a main thread, the request comes with the worker's end
        // (the main thread writes it as soon as it has seen the end).
        if (const Process* p = process(s.world.cancel_on_worker_end)) at = std::min(at, std::max(s.now, p->ends_at));
        return at;
    }
    case Kind::pipe_read: {
        // Readable while output is left, and at its end once the command
        // has ended.
        if (d.taken < d.data.size()) return s.now;
        const Process* p = process(d.pid);
        if (floods_now(p)) return s.now;
        return p == nullptr ? s.now : std::max(s.now, p->ends_at);
    }
    default:
        return never;
    }
}

int new_fd(Descriptor d) {
    const int fd = state().next_fd++;
    state().fds[fd] = std::move(d);
    return fd;
}

void give_up_if_lost() {
    State& s = state();
    if (s.now < give_up_ns) return;
    if (!s.gave_up) {
        s.gave_up = true;
        record("ran past the script");
        base::on_stop_signal(SIGTERM);
    }
    if (s.now >= give_up_ns + 60 * 1000 * ns_per_ms) {
        for (auto& p : s.processes) p.second.ends_at = std::min(p.second.ends_at, s.now);
    }
}

// The leftover and the strangers of the script, made the first time
// anything looks for them: they run from the start, pids 7000 and 8000 on;
// and the note the dead daemon left.
void make_leftovers() {
    State& s = state();
    if (s.leftovers_made) return;
    s.leftovers_made = true;
    const NoteFault fault = s.world.note_fault;
    const auto make = [&s](const WorkerScript& script, pid_t pid, bool unnoted) {
        Process p;
        p.leftover = true;
        p.unnoted = unnoted;
        p.start_ticks = 100 + static_cast<std::uint64_t>(pid);
        p.ends_at = script.runs_ms >= 0 ? script.runs_ms * ns_per_ms : never;
        p.term_delay = script.ends_after_term_ms >= 0 ? script.ends_after_term_ms * ns_per_ms : -1;
        p.sigterms_to_end = script.sigterms_to_end;
        s.processes[pid] = p;
    };
    pid_t pid = 7000;
    for (const WorkerScript& script : s.world.leftovers) {
        // The note names one worker: a second is no daemon's noted one.
        make(script, pid, fault != NoteFault::none || pid > 7000);
        ++pid;
    }
    pid = 8000;
    for (const WorkerScript& script : s.world.strangers) make(script, pid++, true);
    supervisor::WorkerNote note{};
    note.daemon = base::ProcessIdentity{other_daemon_pid, 20, own_pid_namespace};
    if (!s.world.leftovers.empty()) {
        note.worker = base::ProcessIdentity{7000, s.processes[7000].start_ticks, own_pid_namespace};
        if (fault == NoteFault::stale) note.worker.pid = 6999;
        // The pid's process now started later than the one noted.
        if (fault == NoteFault::reused) note.worker.start_time -= 1;
        if (fault == NoteFault::other_namespace) note.worker.pid_namespace += 1;
    }
    char text[supervisor::note_size];
    supervisor::format_note(note, text);
    s.note.assign(text, sizeof text);
    if (fault == NoteFault::unreadable) s.note = "#!/bin/sh\necho not a note\n";
}

bool other_daemon_lives() {
    const long ends = state().world.other_daemon_ends_ms;
    return ends < 0 || state().now < ends * ns_per_ms;
}

// The watcher's end request, as the main thread writes it.
void write_cancel_requests() {
    for (auto& entry : state().fds)
        if (entry.second.kind == Kind::event && !base::is_child_end_fd(entry.first)) entry.second.written = true;
}

void end_process(Process& p, long long at) { p.ends_at = std::min(p.ends_at, at); }

void signal_process(pid_t pid, int signal_number) {
    State& s = state();
    Process* p = process(pid);
    if (p == nullptr || p->reaped) return;
    if (p->unnoted) record("signal to a process no daemon noted " + std::to_string(pid));
    if (signal_number == SIGKILL) end_process(*p, s.now);
    if (signal_number == SIGTERM && --p->sigterms_to_end <= 0 && p->term_delay >= 0)
        end_process(*p, s.now + p->term_delay);
}

// The newest process of the kind that has not ended yet, or null.
std::pair<pid_t, Process*> running(bool shell) {
    State& s = state();
    for (auto it = s.processes.rbegin(); it != s.processes.rend(); ++it) {
        if (it->second.shell == shell && it->second.ends_at > s.now && !it->second.reaped && !it->second.leftover)
            return {it->first, &it->second};
    }
    return {0, nullptr};
}

}  // namespace

void deliver(Event event) {
    State& s = state();
    switch (event) {
    case Event::stop:
        arrive(SIGTERM, s.mask);
        break;
    case Event::second_stop:
        arrive(SIGTERM, s.mask);
        s.world.signals.emplace_back(static_cast<long>((s.now + second_stop_after_ns) / ns_per_ms), SIGINT);
        break;
    case Event::worker_end:
        if (auto [pid, p] = running(false); p != nullptr) end_process(*p, s.now);
        break;
    case Event::command_end:
        if (auto [pid, p] = running(true); p != nullptr) end_process(*p, s.now);
        break;
    case Event::child_signal:
        arrive(SIGCHLD, s.mask);
        break;
    case Event::command_hang:
        // What it printed is in the pipe already; the pipe's end never comes.
        if (auto [pid, p] = running(true); p != nullptr) p->ends_at = never;
        break;
    default:
        break;
    }
}

// The per-call hook, one line at the top of every fake call: it numbers the
// call, lets due signals arrive, decides whether the call is the one to
// fail, and, once the call has had its effect, delivers the injected event.
const char* strerrorname(int error) {
    switch (error) {
    case EINTR: return "EINTR";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EMFILE: return "EMFILE";
    default: return "an error";
    }
}

class Call {
public:
    // name: the call's; can_fail_with: the errno it may fail with (0: none).
    Call(const char* name, int can_fail_with) : number_(++state().calls) {
        state().call_names.push_back(name);
        if (number_ == spin_calls) {
            // A loop that goes round without a wait never moves the fake
            // clock, and no stop may end it: the test ends here, saying so,
            // instead of hanging.
            std::fprintf(stderr, "fake: %ld calls by %ld fake ms, the last %s: the loop spins\n", number_,
                         static_cast<long>(state().now / ns_per_ms), name);
            std::abort();
        }
        for (const Injection* i : {&state().world.injection, &state().world.second_injection}) {
            if (i->event == Event::call_fails && number_ == i->after_call + 1 && can_fail_with != 0 && error_ == 0) {
                error_ = can_fail_with;
                record("call " + std::to_string(number_) + " (" + name + ") fails with " +
                       strerrorname(can_fail_with));
            }
        }
        deliver_due();
        kernel_reaps();
    }
    ~Call() {
        if (state().stop_after_this_call) {
            state().stop_after_this_call = false;
            arrive(SIGTERM, state().mask);
        }
        for (const Injection* i : {&state().world.injection, &state().world.second_injection}) {
            if (number_ == i->after_call && i->event != Event::call_fails) deliver(i->event);
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool fails() const { return error_ != 0; }
    int error() const { return error_; }
    // Sets errno and gives the call's failure value.
    template <typename T>
    T fail(T value) const {
        errno = error_;
        return value;
    }

private:
    long number_;
    int error_ = 0;
};

World& reset() {
    State& s = state();
    // The log socket lives as long as the process, as the daemon's does.
    std::map<int, Descriptor> kept;
    for (auto& [fd, d] : s.fds) {
        if (d.kind == Kind::log_socket) kept[fd] = d;
    }
    s.world = World{};
    s.now = 0;
    s.delivered.clear();
    s.fds = kept;
    s.processes.clear();
    s.next_worker = 100;
    s.next_shell = 5000;
    s.last_pipe_read = -1;
    s.gave_up = false;
    s.sleeps = 0;
    s.commands = 0;
    s.spawn_attempts = 0;
    s.calls = 0;
    s.call_names.clear();
    sigemptyset(&s.mask);
    s.pending.clear();
    s.handlers = {{SIGINT, base::on_stop_signal}, {SIGTERM, base::on_stop_signal}, {SIGQUIT, base::on_stop_signal}};
    s.child_handler = nullptr;
    s.child_disposition_set = false;
    s.child_ignored_now = false;
    s.child_caught_ever = false;
    s.in_child_handler = 0;
    s.killed = false;
    s.stop_after_this_call = false;
    s.pass_waited = false;
    s.pipes = 0;
    s.leftovers_made = false;
    s.settings_opens = 0;
    s.claim_looks_ms.clear();
    s.note.clear();
    s.note_reads = 0;
    s.identity_looks = 0;
    base::stop_latch.store(0);
    base::stop_signals_taken.store(0);
    return s.world;
}

void start_as_exec() {
    state().handlers.clear();
    block_stop_signals();
}

void block_stop_signals() {
    sigaddset(&state().mask, SIGINT);
    sigaddset(&state().mask, SIGTERM);
    sigaddset(&state().mask, SIGQUIT);
}

void send_signal(int signal_number) { arrive(signal_number, state().mask); }

long seam_calls() { return state().calls; }

const char* seam_call_name(long number) {
    const auto& names = state().call_names;
    return number >= 1 && number <= static_cast<long>(names.size()) ? names[number - 1] : "none";
}

std::vector<WorkerLife> worker_lives() {
    make_leftovers();
    std::vector<WorkerLife> lives;
    for (const auto& [pid, p] : state().processes) {
        if (p.shell) continue;
        const auto ms = [](long long at) { return at == never || at < 0 ? -1L : static_cast<long>(at / ns_per_ms); };
        lives.push_back(
            {pid, ms(p.started), p.ends_at <= state().now ? ms(p.ends_at) : -1, ms(p.reaped_at), p.leftover,
             p.unnoted});
    }
    return lives;
}

World& world() { return state().world; }

long now_ms() { return static_cast<long>(state().now / ns_per_ms); }

int open_descriptors() {
    int count = 0;
    for (auto& [fd, d] : state().fds) {
        if (d.kind != Kind::log_socket) ++count;
    }
    return count;
}

int unreaped_children() {
    kernel_reaps();
    int count = 0;
    for (auto& [pid, p] : state().processes) {
        if (!p.reaped && !p.leftover) ++count;
    }
    return count;
}

std::vector<long> claim_looks_ms() { return state().claim_looks_ms; }

std::string note_text() {
    make_leftovers();
    return state().note;
}

bool child_signal_caught() { return state().child_caught_ever; }

}  // namespace quorlink::fake

namespace quorlink::sys {

using fake::Call;
using fake::Descriptor;
using fake::Kind;
using fake::never;
using fake::ns_per_ms;
using fake::record;
using fake::state;

int close(int fd) {
    const Call call(__func__, 0);
    if (state().fds.erase(fd) == 0) {
        record("close of an unknown descriptor " + std::to_string(fd));
        errno = EBADF;
        return -1;
    }
    return 0;
}

int fcntl(int fd, int command, int flags) {
    const Call call(__func__, 0);
    const auto it = state().fds.find(fd);
    if (it == state().fds.end() || command != F_SETFL) {
        record("fcntl of an unknown descriptor or command " + std::to_string(fd));
        errno = EBADF;
        return -1;
    }
    it->second.nonblocking = (flags & O_NONBLOCK) != 0;
    return 0;
}

int socket(int, int, int) {
    const Call call(__func__, 0);
    return fake::new_fd(Descriptor(Kind::log_socket));
}

int connect(int, const sockaddr*, socklen_t) {
    const Call call(__func__, 0);
    return 0;
}

ssize_t send(int, const void* data, size_t size, int) {
    // The latch as the loop saw it at its last look: a pass's first line is
    // its first system call.
    const bool stop_before = base::stop_requested();
    const Call call(__func__, 0);
    std::string datagram(static_cast<const char*>(data), size);
    const std::size_t at = datagram.find("]: ");
    const std::string text = at == std::string::npos ? datagram : datagram.substr(at + 3);
    record("log " + text);
    if (text == "starting quorLink") {
        if (stop_before) record("pass after the stop");
        state().pass_waited = false;
    }
    if (text == "Waiting for interfaces") state().pass_waited = true;
    return static_cast<ssize_t>(size);
}

int eventfd(unsigned, int) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    if (state().now < state().world.eventfd_fails_until_ms * ns_per_ms) {
        record("no eventfd");
        errno = EMFILE;
        return -1;
    }
    return fake::new_fd(Descriptor(Kind::event));
}

ssize_t write(int fd, const void*, size_t size) {
    const Call call(__func__, 0);
    auto it = state().fds.find(fd);
    if (it == state().fds.end() || it->second.kind != Kind::event) {
        errno = EBADF;
        return -1;
    }
    it->second.written = true;
    if (!base::is_child_end_fd(fd)) record("watcher cancel");
    return static_cast<ssize_t>(size);
}

int kill(pid_t pid, int signal_number) {
    const Call call(__func__, 0);
    const fake::Process* p = fake::process(pid);
    // The probe's commands and their groups are not this test's business.
    if (pid > 0 && p != nullptr && !p->shell)
        record("kill " + std::to_string(pid) + " " + std::to_string(signal_number));
    // Its pid may belong to another process by now.
    if (pid > 0 && p != nullptr && p->reaped) record("kill of the reaped " + std::to_string(pid));
    // Not this daemon's child: once ended, init reaps it at once.
    if (pid > 0 && p != nullptr && p->leftover && p->ends_at <= state().now)
        record("kill of the ended leftover " + std::to_string(pid));
    if (pid == fake::other_daemon_pid) record("kill of the other daemon");
    if (pid > 0) fake::signal_process(pid, signal_number);
    // A status command leads a group of its own, and is all of it.
    if (pid < -1 && p == nullptr) {
        const fake::Process* leader = fake::process(-pid);
        if (leader == nullptr || !leader->shell || leader->reaped || !state().world.command_groups) {
            errno = ESRCH;
            return -1;
        }
        fake::signal_process(-pid, signal_number);
    }
    return 0;
}

int pidfd_open(pid_t pid) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    if (!state().world.pidfds) {
        errno = ENOSYS;
        return -1;
    }
    if (const fake::Process* p = fake::process(pid); p != nullptr && p->reaped) {
        errno = ESRCH;
        return -1;
    }
    Descriptor d(Kind::pidfd);
    d.pid = pid;
    return fake::new_fd(d);
}

int pidfd_send_signal(int pidfd, int signal_number) {
    const Call call(__func__, 0);
    auto it = state().fds.find(pidfd);
    if (it == state().fds.end() || it->second.kind != Kind::pidfd) {
        errno = EBADF;
        return -1;
    }
    record("pidfd signal " + std::to_string(it->second.pid) + " " + std::to_string(signal_number));
    fake::signal_process(it->second.pid, signal_number);
    return 0;
}

int open(const char* path, int flags) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    if (++state().settings_opens <= state().world.settings_open_fails) {
        record(std::string("no descriptor for ") + path);
        errno = EMFILE;
        return -1;
    }
    // Any other file (the settings) is a real one of the test's.
    return ::open(path, flags);
}

int flock(int fd, int operation) {
    const Call call(__func__, ENOLCK);
    state().claim_looks_ms.push_back(static_cast<long>(state().now / ns_per_ms));
    if (call.fails()) return call.fail(-1);
    auto it = state().fds.find(fd);
    if (it == state().fds.end() || it->second.kind != Kind::claim) {
        errno = EBADF;
        return -1;
    }
    if ((operation & LOCK_EX) != 0 && fake::other_daemon_lives()) {
        errno = EWOULDBLOCK;
        return -1;
    }
    return 0;
}

pid_t lock_holder(int) {
    const Call call(__func__, 0);
    return fake::other_daemon_lives() ? fake::other_daemon_pid : 0;
}

int open_note(const char*, struct stat& file) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    fake::make_leftovers();
    file = {};
    file.st_mode = S_IFREG | 0600;
    file.st_nlink = 1;
    file.st_uid = state().world.note_fault == fake::NoteFault::refused ? 65534 : 0;
    return fake::new_fd(Descriptor(Kind::claim));
}

namespace {

bool is_note(int fd) {
    auto it = state().fds.find(fd);
    return it != state().fds.end() && it->second.kind == Kind::claim;
}

}  // namespace

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    const Call call(__func__, ENOMEM);
    if (call.fails()) return call.fail(-1);
    if (!is_note(fd) || offset != 0) {
        errno = EBADF;
        return -1;
    }
    fake::make_leftovers();
    if (++state().note_reads <= state().world.note_read_shortages) {
        record("no memory to read the note");
        errno = ENOMEM;
        return -1;
    }
    const std::size_t n = std::min(size, state().note.size());
    std::memcpy(buffer, state().note.data(), n);
    return static_cast<ssize_t>(n);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    const Call call(__func__, ENOMEM);
    if (call.fails()) return call.fail(-1);
    if (!is_note(fd) || offset != 0) {
        errno = EBADF;
        return -1;
    }
    fake::make_leftovers();
    state().note.assign(static_cast<const char*>(data), size);
    supervisor::WorkerNote note{};
    if (state().world.record_notes && supervisor::parse_note(state().note.data(), state().note.size(), note))
        record("note " + std::to_string(note.daemon.pid) + " " + std::to_string(note.worker.pid));
    return static_cast<ssize_t>(size);
}

int process_identity(pid_t pid, base::ProcessIdentity& out) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    fake::make_leftovers();
    if (++state().identity_looks <= state().world.identity_shortages) {
        record("no descriptor to look at " + std::to_string(pid));
        errno = EMFILE;
        return -1;
    }
    const fake::Process* p = fake::process(pid);
    if (state().world.no_proc || p == nullptr || p->shell || p->reaped || p->ends_at <= state().now) {
        errno = state().world.no_proc ? ENOENT : ESRCH;
        return -1;
    }
    out = base::ProcessIdentity{pid, p->start_ticks, fake::own_pid_namespace};
    return 0;
}

int own_identity(base::ProcessIdentity& out) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    if (state().world.no_proc) {
        errno = ENOENT;
        return -1;
    }
    if (state().world.note_fault == fake::NoteFault::foreign_proc) {
        errno = EXDEV;
        return -1;
    }
    out = base::ProcessIdentity{fake::own_pid, fake::own_start_ticks, fake::own_pid_namespace};
    return 0;
}

long find_program_runs(const char*, const char* const*, pid_t only, base::ProcessSeen* out, std::size_t most) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1L);
    if (state().world.no_proc) {
        errno = ENOENT;
        return -1;
    }
    fake::make_leftovers();
    std::size_t found = 0;
    for (const auto& [pid, p] : state().processes) {
        if (!p.leftover || p.ends_at <= state().now || (only > 0 && pid != only)) continue;
        if (found < most) out[found++] = base::ProcessSeen{pid, 1};
    }
    return static_cast<long>(found);
}

namespace {

pid_t start_worker() {
    auto& workers = state().world.workers;
    if (workers.empty()) {
        record("start beyond the script");
        base::on_stop_signal(SIGTERM);
        errno = EAGAIN;
        return -1;
    }
    const fake::WorkerScript script = workers.front();
    workers.pop_front();
    if (script.start_fails) {
        record("start failed");
        errno = EAGAIN;
        return -1;
    }
    const pid_t pid = state().next_worker++;
    fake::Process p;
    p.started = state().now;
    p.ends_at = script.runs_ms >= 0 ? state().now + script.runs_ms * ns_per_ms : never;
    p.term_delay = script.ends_after_term_ms >= 0 ? script.ends_after_term_ms * ns_per_ms : -1;
    p.sigterms_to_end = script.sigterms_to_end;
    p.start_ticks = 1000 + static_cast<std::uint64_t>(state().now / (10 * ns_per_ms));
    state().processes[pid] = p;
    record("start " + std::to_string(pid));
    return pid;
}

}  // namespace

pid_t waitpid(pid_t pid, int* status, int options) {
    const bool blocking = (options & WNOHANG) == 0;
    const Call call(__func__, blocking ? EINTR : 0);
    if (call.fails()) return call.fail(-1);
    fake::Process* p = fake::process(pid);
    if (p == nullptr || p->reaped) {
        errno = ECHILD;
        return -1;
    }
    if (p->ends_at > state().now) {
        if (!blocking) return 0;
        if (p->ends_at == never) record("waits for ever for " + std::to_string(pid));
        state().now = std::min(p->ends_at, fake::give_up_ns);  // a blocking wait: only shells, which end at once
        if (fake::child_signal_ignored()) {
            // The kernel reaps it as it ends; the wait finds no child then.
            fake::kernel_reaps();
            errno = ECHILD;
            return -1;
        }
    }
    p->reaped = true;
    p->reaped_at = state().now;
    if (!p->shell) record("reap " + std::to_string(pid));
    if (status != nullptr) *status = 0;
    return pid;
}

int waitid(idtype_t, id_t id, siginfo_t* info, int options) {
    const Call call(__func__, 0);
    fake::Process* p = fake::process(static_cast<pid_t>(id));
    if (p == nullptr || p->reaped) {
        errno = ECHILD;
        return -1;
    }
    if (p->ends_at > state().now) return 0;
    info->si_pid = static_cast<pid_t>(id);
    if ((options & WNOWAIT) == 0) {
        p->reaped = true;
        p->reaped_at = state().now;
    }
    return 0;
}

int pipe2(int fds[2], int flags) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    const int nth = ++state().pipes;
    for (const auto& [pipe, error] : state().world.pipe_fails) {
        if (pipe != nth) continue;
        record("no pipe " + std::to_string(error));
        errno = error;
        return -1;
    }
    Descriptor read_end(Kind::pipe_read);
    read_end.nonblocking = (flags & O_NONBLOCK) != 0;
    fds[0] = fake::new_fd(read_end);
    fds[1] = fake::new_fd(Descriptor(Kind::pipe_write));
    state().last_pipe_read = fds[0];
    return 0;
}

namespace {

std::string join_words(char* const argv[]) {
    std::string words;
    for (int i = 0; argv[i] != nullptr; ++i) words += (i == 0 ? "" : " ") + std::string(argv[i]);
    return words;
}

// Only the status tool, asked exactly as the router's takes it, answers.
int start_status_tool(pid_t* pid, const char* path, char* const argv[], const Call& call) {
    const std::string words = std::string(path) + " " + join_words(argv);
    const bool link1 = words == "/usr/bin/status /usr/bin/status -v ppp";
    const bool link2 = words == "/usr/bin/status /usr/bin/status -v ppp 2";
    if (!link1 && !link2) {
        record("spawn of " + words);
        return ENOENT;
    }
    const auto& fails = state().world.spawn_fails;
    if (call.fails() || std::find(fails.begin(), fails.end(), ++state().spawn_attempts) != fails.end()) {
        record(link2 ? "probe link2 cannot be started" : "probe link1 cannot be started");
        return call.fails() ? call.error() : EAGAIN;
    }
    record(link2 ? "probe link2" : "probe link1");
    auto& answers = link2 ? state().world.link2_answers : state().world.link1_answers;
    std::string answer;
    if (answers.empty()) {
        record("probe beyond the script");
        base::on_stop_signal(SIGTERM);
    } else {
        answer = answers.front();
        answers.pop_front();
    }
    *pid = state().next_shell++;
    // The scripted answer is the third field of the tool's "Interface" line.
    auto it = state().fds.find(state().last_pipe_read);
    if (it != state().fds.end()) {
        it->second.pid = *pid;
        if (!answer.empty())
            it->second.data = "PPP connection\n  State     : up\n  Interface : " + answer + "  Uptime : 0 s\n";
    }
    if (++state().commands == state().world.stop_in_command) fake::arrive(SIGTERM, state().mask);
    if (state().commands == state().world.cancel_in_command) {
        // The supervisor writes the watcher's end request while this
        // command runs.
        record("cancel");
        fake::write_cancel_requests();
    }
    fake::Process shell;
    shell.shell = true;
    shell.started = state().now;
    // The command prints at once and ends after its run time, or floods its
    // output until it ends.
    shell.floods = state().world.command_floods_ms > 0;
    const long runs_ms = shell.floods ? state().world.command_floods_ms : state().world.command_runs_ms;
    shell.ends_at = state().now + runs_ms * ns_per_ms;
    state().processes[*pid] = shell;
    return 0;
}

}  // namespace

base::ChildStarted start_child(const base::ChildStart& child) {
    // A slave-mode launch does not look at the latch: a stop that comes once
    // its pass has begun is taken by the poll, which stops the new worker.
    // The link wait gives up on a stop, and its caller starts nothing after
    // one.
    const bool stop_before = base::stop_requested();
    const bool worker = std::string(child.path) == "/opt/quorLink/bin/loadbalance";
    // No process (EAGAIN) for the worker; no memory (ENOMEM) for a status
    // tool, which leaves its slot as it was either way.
    const Call call(__func__, worker ? EAGAIN : ENOMEM);
    if (worker) {
        if (call.fails()) {
            record("start failed");
            return {call.fail(-1), 0};
        }
        if (stop_before && state().pass_waited) record("start after the stop");
        // The leftovers run from time 0, whether or not the loop has looked.
        fake::make_leftovers();
        for (const auto& [pid, p] : state().processes) {
            const bool there = p.leftover ? p.ends_at > state().now : !p.reaped;
            // One no daemon noted cannot be known; the check tool shows it.
            if (!p.shell && there && !p.unnoted) record("start while worker " + std::to_string(pid) + " is there");
        }
        if (fake::other_daemon_lives()) record("start while another daemon lives");
        if (state().child_handler != nullptr) state().child_caught_ever = true;
        return {start_worker(), 0};
    }
    pid_t pid = -1;
    const int failed = start_status_tool(&pid, child.path, const_cast<char* const*>(child.arguments), call);
    if (failed != 0) {
        errno = failed;
        return {-1, 0};
    }
    return {pid, 0};
}

ssize_t read(int fd, void* buffer, size_t size) {
    const Call call(__func__, EINTR);
    if (call.fails()) return call.fail(-1);
    auto it = state().fds.find(fd);
    if (it != state().fds.end() && it->second.kind == Kind::event) {
        // An eventfd: its count, or nothing yet.
        if (!it->second.written || size < 8) {
            errno = EAGAIN;
            return -1;
        }
        it->second.written = false;
        const std::uint64_t one = 1;
        std::memcpy(buffer, &one, sizeof one);
        return 8;
    }
    if (it == state().fds.end() || it->second.kind != Kind::pipe_read) {
        errno = EBADF;
        return -1;
    }
    Descriptor& d = it->second;
    if (d.taken == d.data.size() && fake::floods_now(fake::process(d.pid))) {
        const std::size_t flood = std::min(size, fake::pipe_capacity);
        for (std::size_t i = 0; i < flood; ++i) static_cast<char*>(buffer)[i] = i % 2 == 0 ? 'y' : '\n';
        state().now += fake::flood_read_ns;
        return static_cast<ssize_t>(flood);
    }
    const std::size_t n = std::min(size, d.data.size() - d.taken);
    if (n == 0 && fake::ready_at(fd) > state().now) {
        // Nothing there yet and the writer still runs: a non-blocking read
        // end says so, a blocking one would hang the thread.
        if (d.nonblocking) {
            errno = EAGAIN;
            return -1;
        }
        record("read blocks on " + std::to_string(fd));
    }
    std::memcpy(buffer, d.data.data() + d.taken, n);
    d.taken += n;
    return static_cast<ssize_t>(n);
}

namespace {

int mark_ready(pollfd* fds, nfds_t count) {
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (fds[i].fd >= 0 && fake::ready_at(fds[i]) <= state().now) {
            fds[i].revents = POLLIN;
            ++ready;
        }
    }
    return ready;
}

// ppoll's body, with wait_mask the fake thread's mask for the wait.
int wait_with_mask(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t& wait_mask) {
    // Signals held pending that the wait lets in are taken at once.
    if (fake::take_pending(wait_mask) || fake::deliver_due(wait_mask)) {
        errno = EINTR;
        return -1;
    }
    if (const int ready = mark_ready(fds, count)) return ready;
    long long wake = timeout != nullptr ? state().now + timeout->tv_sec * 1000000000LL + timeout->tv_nsec : never;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].fd >= 0) wake = std::min(wake, fake::ready_at(fds[i]));
    }
    wake = std::min(wake, fake::next_signal_at());
    // A wait with no timeout that nothing can end would never return: the
    // loop has outlived its script.
    if (wake == never) wake = std::max(state().now, fake::give_up_ns);
    const int sleep = ++state().sleeps;
    if (state().world.record_sleeps) {
        // A wait's deadline is its timeout, or a timer it watches.
        long long sleep_ns = timeout != nullptr ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
        for (nfds_t i = 0; i < count && sleep_ns < 0; ++i) {
            auto it = state().fds.find(fds[i].fd);
            if (it != state().fds.end() && it->second.kind == Kind::timer && it->second.expires != never)
                sleep_ns = it->second.expires - state().now;
        }
        record(sleep_ns >= 0 ? "sleep " + std::to_string(sleep_ns / ns_per_ms) : std::string("sleep without timeout"));
    }
    for (const auto& [nth, signal_number] : state().world.signals_in_sleep) {
        if (nth != sleep) continue;
        state().now += (wake - state().now) / 2;
        if (fake::arrive(signal_number, wait_mask)) {
            errno = EINTR;
            return -1;
        }
    }
    state().now = std::max(state().now, wake);
    fake::give_up_if_lost();
    if (fake::deliver_due(wait_mask)) {
        errno = EINTR;
        return -1;
    }
    return mark_ready(fds, count);
}

}  // namespace

int poll(pollfd* fds, nfds_t count, int) {
    const Call call(__func__, 0);
    return mark_ready(fds, count);
}

int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    const Call call(__func__, EINTR);
    if (call.fails()) return call.fail(-1);
    // The mask is swapped in and out with the wait, atomically: a signal
    // can come in only during it.
    return wait_with_mask(fds, count, timeout, mask != nullptr ? *mask : state().mask);
}

int nanosleep(const timespec* duration, timespec*) {
    const Call call(__func__, EINTR);
    if (call.fails()) return call.fail(-1);
    pollfd none{-1, 0, 0};
    return wait_with_mask(&none, 1, duration, state().mask) < 0 ? -1 : 0;
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    const Call call(__func__, 0);
    sigset_t& mask = state().mask;
    if (old != nullptr) *old = mask;
    if (set != nullptr) {
        for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) {
            const bool member = sigismember(set, signal_number) == 1;
            if (how == SIG_SETMASK ? member : (member && how == SIG_BLOCK)) sigaddset(&mask, signal_number);
            if (how == SIG_SETMASK ? !member : (member && how == SIG_UNBLOCK)) sigdelset(&mask, signal_number);
        }
    }
    // Pending signals the new mask lets in are taken before the call returns.
    fake::take_pending(mask);
    return 0;
}

signal_handler signal(int signal_number, signal_handler handler) {
    const Call call(__func__, 0);
    if (signal_number == SIGCHLD) {
        const signal_handler before =
            state().child_handler != nullptr ? state().child_handler : fake::child_signal_ignored() ? SIG_IGN : SIG_DFL;
        state().child_disposition_set = true;
        state().child_ignored_now = handler == SIG_IGN;
        state().child_handler = handler == SIG_IGN || handler == SIG_DFL ? nullptr : handler;
        return before;
    }
    signal_handler& installed = state().handlers[signal_number];
    const signal_handler before = installed;
    installed = handler == SIG_DFL ? nullptr : handler;
    return before == nullptr ? SIG_DFL : before;
}

int pthread_create(pthread_t* thread, const pthread_attr_t*, void* (*body)(void*), void* argument) {
    const Call call(__func__, EAGAIN);
    if (call.fails() || state().world.thread_fails || state().now < state().world.thread_fails_until_ms * ns_per_ms) {
        record("watcher not created");
        return EAGAIN;
    }
    // The new thread starts with its creator's mask: one that let a stop
    // signal in could take it instead of the main thread's wait.
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT}) {
        if (!sigismember(&state().mask, signal_number)) {
            record("watcher created with signal " + std::to_string(signal_number) + " let in");
            break;
        }
    }
    state().world.watcher_body = body;
    state().world.watcher_argument = argument;
    *thread = pthread_t{};
    record("watcher created");
    return 0;
}

int pthread_join(pthread_t, void**) {
    const Call call(__func__, 0);
    record("watcher joined");
    return 0;
}

int timerfd_create(int, int) {
    const Call call(__func__, EMFILE);
    if (call.fails()) return call.fail(-1);
    return fake::new_fd(Descriptor(Kind::timer));
}

int timerfd_settime(int fd, int, const itimerspec* value, itimerspec*) {
    const Call call(__func__, 0);
    auto it = state().fds.find(fd);
    if (it == state().fds.end() || it->second.kind != Kind::timer) {
        errno = EBADF;
        return -1;
    }
    // Always absolute, on the fake monotonic clock; zero disarms it.
    const long long at = value->it_value.tv_sec * 1000000000LL + value->it_value.tv_nsec;
    it->second.expires = at == 0 ? never : at;
    return 0;
}

void set_exact_timer_slack() { const Call call(__func__, 0); }

timespec monotonic_now() {
    const Call call(__func__, 0);
    const long long now = state().now;
    return timespec{static_cast<time_t>(now / 1000000000LL), static_cast<long>(now % 1000000000LL)};
}

}  // namespace quorlink::sys
